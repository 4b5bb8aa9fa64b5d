// A storm of user events on the real program: a seeded random stream of
// menu commands, drags in and out of the image at several zooms, middle
// clicks, slider drags and keys, for about 20 s. Afterwards the program
// still runs, saves a valid file, and quits with status 0, which under the
// sanitizers also means that no memory error and no leak happened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gui.h"
#include "image.h"
#include "operations.h"
#include "support.h"

namespace {

using gui::Rect;

class Tempete : public gui::Session {
protected:
    std::mt19937 alea{20261221};

    int tirage(int n) { return (int)(alea() % (unsigned)n); }

    // A point of the main window or a little beside it.
    std::pair<int, int> point_pres()
    {
        return {geo.x - 10 + tirage(geo.largeur + 20), geo.y - 10 + tirage(geo.hauteur + 20)};
    }

    void commande_au_hasard()
    {
        int entree;
        do
            entree = tirage(gui::NB_ENTREES_MENU);
        while (entree == gui::QUITTER);
        const int n = MENU_PRINCIPAL[entree].nb_sous_entrees;
        commande(entree, n > 0 ? tirage(n) : -1);
    }

    void glisser_au_hasard(int bouton)
    {
        auto [x0, y0] = point_pres();
        x.appuyer(x0, y0, bouton);
        for (int i = tirage(6); i >= 0; i--) {
            auto [px, py] = point_pres();
            x.deplacer(px, py);
        }
        auto [x1, y1] = point_pres();
        x.relacher(x1, y1, bouton);
    }

    void curseur_au_hasard()
    {
        const std::vector<unsigned long> f = x.fenetres("seuil d'hysteresis");
        Rect g;
        if (f.size() != 1 || !x.geometrie(f[0], &g))
            return;
        x.appuyer(g.x + 20 + tirage(270), g.y + 10 + tirage(40), 1);
        x.deplacer(g.x + tirage(g.largeur + 40), g.y + tirage(g.hauteur));
        x.relacher(g.x + tirage(g.largeur), g.y + tirage(g.hauteur), 1);
    }

    void touche_au_hasard()
    {
        static const char *const touches[] = {"ctrl+z", "ctrl+y", "ctrl+shift+z", "plus", "minus", "r", "x"};
        taper(touches[tirage(7)]);
    }
};

TEST_F(Tempete, VingtSecondesDEvenements)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", image_aleatoire(64, 48, 21)));
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int evenements = 0;
    while (std::chrono::steady_clock::now() < fin) {
        switch (tirage(5)) {
        case 0:
            commande_au_hasard();
            break;
        case 1:
            glisser_au_hasard(1);
            break;
        case 2: {
            auto [px, py] = point_pres();
            x.cliquer(px, py, 2);
            break;
        }
        case 3:
            curseur_au_hasard();
            break;
        case 4:
            touche_au_hasard();
            break;
        }
        evenements++;
        ASSERT_TRUE(prog->en_cours()) << "after " << evenements << " events\n" << prog->erreurs();
    }
    RecordProperty("evenements", evenements);

    // Whatever the image became, the save is a valid file of its size.
    std::remove(rep.chemin_de("depart.pgm.pgm").c_str());
    ASSERT_TRUE(taper("ctrl+s"));
    ASSERT_TRUE(gui::attendre([&] { return gui::fichier_existe(rep.chemin_de("depart.pgm.pgm")); }));
    Image sauve = {0, 0, 0, nullptr};
    {
        CaptureMessages silence;
        EXPECT_EQ(LireImage(rep.chemin_de("depart.pgm.pgm").c_str(), &sauve), 0);
    }
    EXPECT_GT(sauve.size, 0);
    LibererImage(&sauve);
    quitter();
}

} // namespace
