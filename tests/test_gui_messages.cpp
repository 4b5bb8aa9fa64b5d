// The messages window, for real: hidden at start, shown by a failed save
// with the writer's line, shown and hidden by "m"; its status line under
// the pointer at two zooms, with the eraser's side and the unsaved changes;
// the notes it shows that standard output does not get.
//
// The window's picture is compared, pixel for pixel, with the same lines
// and status line drawn by the program's own drawing in a window of the
// test tool rendu_messages ($ATELIER_RENDU_MESSAGES) on the same display:
// the text on the screen is exactly the text expected.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gui.h"
#include "image.h"
#include "support.h"

namespace {

using gui::Rect;

class Messages : public gui::Session {
protected:
    // The picture of the messages window `w` showing `lignes` over `etat`.
    gui::Capture rendu(const Rect &w, const std::string &etat, const std::vector<std::string> &lignes) const
    {
        const char *outil = getenv("ATELIER_RENDU_MESSAGES");
        EXPECT_TRUE(outil != nullptr && *outil != '\0') << "ATELIER_RENDU_MESSAGES is not set";
        if (outil == nullptr)
            return gui::Capture();
        // At the screen's bottom-right corner, clear of the program's windows.
        std::vector<std::string> argv = {outil,
                                         std::to_string(w.largeur),
                                         std::to_string(w.hauteur),
                                         std::to_string(1280 - w.largeur),
                                         std::to_string(1024 - w.hauteur),
                                         etat};
        argv.insert(argv.end(), lignes.begin(), lignes.end());
        std::string ppm;
        gui::Capture c;
        EXPECT_EQ(x.executer(argv, &ppm), 0);
        EXPECT_TRUE(gui::lire_ppm(ppm, &c)) << "rendu_messages gave no picture";
        return c;
    }

    // The messages window, once it is shown.
    unsigned long messages()
    {
        const unsigned long w = x.attendre_fenetre("Messages");
        EXPECT_NE(w, 0u) << "the messages window is not shown";
        return w;
    }

    // Waits until the messages window shows exactly `lignes` and `etat`.
    void attendre_messages(unsigned long w, const std::string &etat, const std::vector<std::string> &lignes)
    {
        Rect g;
        ASSERT_TRUE(x.geometrie(w, &g));
        const gui::Capture attendu = rendu(g, etat, lignes);
        ASSERT_FALSE(attendu.vide());
        std::string ecart;
        EXPECT_TRUE(x.attendre_image(w, attendu, &ecart)) << "status \"" << etat << "\": " << ecart;
    }

    // The pointer on window pixel (px, py) of the main window.
    void pointer(int px, int py) const { ASSERT_TRUE(x.deplacer(geo.x + px, geo.y + py)); }

    int niveau(int colonne, int ligne) const { return depart.data[(size_t)ligne * depart.width + colonne] & 0xFF; }
};

// A folder standing at the save name: the save fails with the writer's
// line, which shows the hidden window; standard output has the line as
// before.
TEST_F(Messages, EnregistrementRateMontreLaFenetre)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("a.pgm", image_aleatoire(40, 30, 5)));
    ASSERT_EQ(mkdir(rep.chemin_de("a.pgm.pgm").c_str(), 0755), 0);
    EXPECT_TRUE(x.fenetres("Messages").empty());
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    ASSERT_TRUE(prog->attendre_sortie("ERREUR fopen(a.pgm.pgm)\n"));
    const unsigned long w = messages();
    ASSERT_NE(w, 0u);
    pointer(7, 11);
    attendre_messages(w, "40 x 30   zoom 1:1   gomme 5   x 7 y 11: " + std::to_string(niveau(7, 11)),
                      {"ERREUR fopen(a.pgm.pgm)"});
    EXPECT_EQ(prog->sortie(), "ERREUR fopen(a.pgm.pgm)\n");
    quitter();
}

// "m" shows the window; the status line follows the pointer at 1:1 and,
// after "=" (as "+"), at 2:1, and the eraser's side; the pointer off the
// image shows no pixel. "m" hides the window again.
TEST_F(Messages, LigneDEtatSousLePointeur)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("a.pgm", image_aleatoire(60, 40, 9)));
    ASSERT_TRUE(taper("m"));
    const unsigned long w = messages();
    ASSERT_NE(w, 0u);
    pointer(13, 7);
    attendre_messages(w, "60 x 40   zoom 1:1   gomme 5   x 13 y 7: " + std::to_string(niveau(13, 7)), {});
    pointer(59, 39);
    attendre_messages(w, "60 x 40   zoom 1:1   gomme 5   x 59 y 39: " + std::to_string(niveau(59, 39)), {});

    // 2:1: the 120 x 80 image from the window's lower-left corner, its top
    // 40 pixels above the window's top: window pixel (13, 7) shows
    // column 6, row 23.
    ASSERT_TRUE(taper("equal"));
    ASSERT_TRUE(commande(gui::GOMME, 2));
    pointer(13, 7);
    attendre_messages(w, "60 x 40   zoom 2:1   gomme 3   x 6 y 23: " + std::to_string(niveau(6, 23)), {});
    ASSERT_TRUE(x.deplacer(geo.x + geo.largeur + 100, geo.y + 5));
    attendre_messages(w, "60 x 40   zoom 2:1   gomme 3", {});

    ASSERT_TRUE(taper("m"));
    EXPECT_TRUE(gui::attendre([&] { return x.fenetres("Messages").empty(); })) << "the window stays shown";
    EXPECT_EQ(prog->sortie(), "");
    quitter();
}

// A change shows "modifiee" until a save, which the window confirms; the
// recipe of "r" is shown once, as printed; standard output gets the
// recipe alone.
TEST_F(Messages, NotesEtModifications)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("a.pgm", image_aleatoire(50, 20, 3)));
    ASSERT_TRUE(taper("m"));
    const unsigned long w = messages();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_TRUE(x.deplacer(geo.x + geo.largeur + 100, geo.y + 5));
    attendre_messages(w, "50 x 20   zoom 1:1   gomme 5   modifiee", {});

    ASSERT_TRUE(taper("ctrl+s"));
    ASSERT_TRUE(taper("r"));
    ASSERT_TRUE(prog->attendre_sortie("\n"));
    std::string recette = prog->sortie();
    recette.pop_back();
    EXPECT_NE(recette.find("atelier-batch a.pgm a.pgm.pgm invert"), std::string::npos) << recette;
    ASSERT_TRUE(x.deplacer(geo.x + geo.largeur + 100, geo.y + 5));
    attendre_messages(w, "50 x 20   zoom 1:1   gomme 5", {"Enregistre: a.pgm.pgm", recette});

    // Inverted twice: the image saved, though changed twice since.
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_TRUE(x.deplacer(geo.x + geo.largeur + 100, geo.y + 5));
    attendre_messages(w, "50 x 20   zoom 1:1   gomme 5", {"Enregistre: a.pgm.pgm", recette});
    EXPECT_EQ(prog->sortie(), recette + "\n");
    quitter();
}

} // namespace
