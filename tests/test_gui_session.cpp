// The keyboard of the main window, for real: undo and redo, the save key,
// the zoom keys, and the recipe, replayed through the real batch tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "filtre.h"
#include "gui.h"
#include "image.h"
#include "support.h"

namespace {

using gui::fichier_de;
using gui::Rect;

class Clavier : public gui::Session {
protected:
    void ouvrir(Image im)
    {
        ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", im));
        attendre_affichage(depart);
    }
};

// Ctrl+Z after "Inverser" shows the start image again, and Ctrl+S then
// saves it; Ctrl+Y and Ctrl+Shift+Z redo, and "tmp.pgm" follows every
// undo and redo.
TEST_F(Clavier, DefaireRefaireEnregistrer)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(61, 47, 3)));
    Image inverse = copie_image(depart);
    inverser(&inverse);
    ASSERT_TRUE(commande(gui::INVERSER));
    attendre_affichage(inverse);

    ASSERT_TRUE(taper("ctrl+z"));
    attendre_affichage(depart);
    attendre_fichier("tmp.pgm", fichier_de(rep, depart));
    ASSERT_TRUE(taper("ctrl+s"));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, depart));

    ASSERT_TRUE(taper("ctrl+y"));
    attendre_affichage(inverse);
    attendre_fichier("tmp.pgm", fichier_de(rep, inverse));
    ASSERT_TRUE(taper("ctrl+z"));
    attendre_affichage(depart);
    ASSERT_TRUE(taper("ctrl+shift+z"));
    attendre_affichage(inverse);
    // Nothing more to redo; a key the program does not use does nothing.
    ASSERT_TRUE(taper("ctrl+y"));
    ASSERT_TRUE(taper("q"));
    ASSERT_TRUE(taper("ctrl+s"));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, inverse));
    attendre_affichage(inverse);
    EXPECT_EQ(prog->sortie(), "");
    LibererImage(&inverse);
    quitter();
}

// "+" is the next entry up the zoom sub-menu (2:1), "-" the next one down.
TEST_F(Clavier, ZoomPlusPuisMoins)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(64, 48, 4)));
    ASSERT_TRUE(taper("plus"));
    attendre_affichage(depart, 2);
    ASSERT_TRUE(taper("minus"));
    attendre_affichage(depart, 1);
    quitter();
}

// The threshold window's high cursor, dragged from its start mark (50) to
// the end of its track (255).
void seuil_haut_au_maximum(const gui::ServeurX &x)
{
    const unsigned long slide = x.attendre_fenetre("seuil d'hysteresis");
    ASSERT_NE(slide, 0u);
    Rect g;
    ASSERT_TRUE(x.geometrie(slide, &g));
    // Drawing coordinates (74, 110) of a 130-pixel-high window.
    ASSERT_TRUE(x.appuyer(g.x + 74, g.y + 20, 1));
    for (int px = 100; px < 279; px += 40)
        ASSERT_TRUE(x.deplacer(g.x + px, g.y + 20));
    ASSERT_TRUE(x.relacher(g.x + 279, g.y + 20, 1));
}

// The last whole line of the output that starts as a recipe ("" if none).
std::string derniere_recette(const std::string &sortie)
{
    std::string r;
    for (size_t d = 0, f; (f = sortie.find('\n', d)) != std::string::npos; d = f + 1)
        if (sortie.compare(d, 14, "atelier-batch ") == 0)
            r = sortie.substr(d, f - d);
    return r;
}

class Recettes : public Clavier {
protected:
    // Drags with the left button through window points.
    bool glisser(const std::vector<std::pair<int, int>> &chemin) const
    {
        if (!x.appuyer(geo.x + chemin[0].first, geo.y + chemin[0].second, 1))
            return false;
        for (auto [px, py] : chemin)
            if (!x.deplacer(geo.x + px, geo.y + py))
                return false;
        return x.relacher(geo.x + chemin.back().first, geo.y + chemin.back().second, 1);
    }

    // After the session's actions: "r", then Ctrl+S; the printed line, run
    // by a shell in the session's folder with the real batch tool, must
    // write exactly the saved file.
    void verifier_recette()
    {
        ASSERT_TRUE(taper("r"));
        ASSERT_TRUE(gui::attendre([&] { return !derniere_recette(prog->sortie()).empty(); })) << prog->sortie();
        const std::string ligne = derniere_recette(prog->sortie());
        ASSERT_TRUE(taper("ctrl+s"));
        ASSERT_TRUE(gui::attendre([&] { return gui::fichier_existe(rep.chemin_de("depart.pgm.pgm")); }));
        const std::string attendu = fichier("depart.pgm.pgm");
        ASSERT_EQ(unlink(rep.chemin_de("depart.pgm.pgm").c_str()), 0);

        const char *batch = getenv("ATELIER_BATCH_BIN");
        ASSERT_NE(batch, nullptr);
        const std::string commande = "cd '" + rep.chemin() + "' && '" + batch + "'" +
                                     ligne.substr(std::string("atelier-batch").size()) + " >/dev/null";
        EXPECT_EQ(std::system(commande.c_str()), 0) << ligne;
        EXPECT_EQ(fichier("depart.pgm.pgm"), attendu) << ligne;
        quitter();
    }
};

// "r" after two menu commands.
TEST_F(Recettes, DeuxCommandes)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(61, 47, 5)));
    ASSERT_TRUE(commande(gui::FILTRE_MEDIAN, 1));
    ASSERT_TRUE(commande(gui::FILTRE_LINEAIRE, 2));
    verifier_recette();
    EXPECT_NE(prog->sortie().find("atelier-batch depart.pgm depart.pgm.pgm median=3 mean=9\n"), std::string::npos)
        << prog->sortie();
}

// Eraser strokes at 1:1, 2:1 and 1:2, an undo of the last stroke and a
// redo of it, then Nagao and the expansion.
TEST_F(Recettes, GommeAPlusieursZooms)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(64, 48, 6)));
    ASSERT_TRUE(glisser({{5, 5}, {12, 9}, {30, 20}}));
    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_2_1));
    ASSERT_TRUE(glisser({{40, 30}, {50, 33}}));
    ASSERT_TRUE(commande(gui::ZOOM, 5));
    ASSERT_TRUE(glisser({{20, 15}, {30, 20}}));
    ASSERT_TRUE(glisser({{40, 25}, {44, 30}}));
    ASSERT_TRUE(taper("ctrl+z"));
    ASSERT_TRUE(taper("ctrl+z"));
    ASSERT_TRUE(taper("ctrl+y"));
    ASSERT_TRUE(commande(gui::FILTRE_NAGAO));
    ASSERT_TRUE(commande(gui::EXPANSION_DYNAMIQUE));
    verifier_recette();
}

// "Image Contour", then a re-thresholding from the threshold window, then
// an undo in the middle of more commands.
TEST_F(Recettes, ContourSeuillageEtDefaire)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(64, 48, 7)));
    ASSERT_TRUE(commande(gui::FILTRE_MEDIAN, 1));
    ASSERT_TRUE(commande(gui::IMAGE_CONTOUR));
    ASSERT_NO_FATAL_FAILURE(seuil_haut_au_maximum(x));
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_TRUE(commande(gui::FILTRE_SOBEL));
    ASSERT_TRUE(taper("ctrl+z"));
    verifier_recette();
    EXPECT_NE(prog->sortie().find(" median=3 contour=50,255 invert\n"), std::string::npos) << prog->sortie();
}

// "Annuler" empties the recipe; after the start file changed on disk, "r"
// explains that it has no recipe instead of printing a wrong one.
TEST_F(Recettes, AnnulerPuisFichierChange)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(40, 30, 8)));
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_TRUE(commande(gui::ANNULER));
    ASSERT_TRUE(taper("r"));
    ASSERT_TRUE(prog->attendre_sortie("atelier-batch depart.pgm depart.pgm.pgm\n"));
    Image autre = image_aleatoire(40, 30, 9);
    ASSERT_EQ(EcrireImage(rep.chemin_de("depart.pgm").c_str(), &autre), 0);
    ASSERT_TRUE(taper("r"));
    ASSERT_TRUE(prog->attendre_sortie("Pas de recette: le fichier de depart a change"));
    LibererImage(&autre);
    quitter();
}

} // namespace
