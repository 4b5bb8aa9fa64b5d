// The keyboard of the main window, for real: undo and redo, the save key,
// the zoom keys, and the recipe, replayed through the real batch tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filtre.h"
#include "gui.h"
#include "historique.h"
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

// The batch tool's word in the recipe when the PATH has not the one beside
// the program: the absolute path of that one.
std::string batch_a_cote()
{
    const std::string programme = std::filesystem::canonical(getenv("ATELIER_BIN")).string();
    return mot_shell(programme.substr(0, programme.rfind('/') + 1) + "atelier-batch");
}

// The last recipe in the output, from the batch tool's word mot ("" if
// none): one line, or up to the end of its here-document.
std::string derniere_recette(const std::string &sortie, const std::string &mot = batch_a_cote())
{
    std::string r;
    for (size_t d = 0, f; (f = sortie.find('\n', d)) != std::string::npos; d = f + 1) {
        if (sortie.compare(d, mot.size() + 1, mot + " ") != 0)
            continue;
        if (sortie.compare(f - 11, 11, "<<'ATELIER'") == 0) {
            const size_t fin = sortie.find("\nATELIER\n", f);
            if (fin == std::string::npos)
                return r;
            f = fin + 8;
        }
        r = sortie.substr(d, f - d);
    }
    return r;
}

// Whether the batch tool knows the operation op, tried on a 1 x 1 image.
bool batch_connait(const std::string &op)
{
    int statut = 0;
    sortie_du_shell("printf 'P5\\n1 1\\n255\\nx' | '" + std::string(getenv("ATELIER_BATCH_BIN")) + "' - /dev/null " + op +
                        " >/dev/null 2>&1",
                    &statut);
    return statut == 0;
}

// The recipe line run as a user runs it: by sh, in the session's folder,
// with nothing of the test's environment but a plain PATH.
int rejouer(const std::string &dossier, const std::string &ligne, const std::string &path = "/usr/bin:/bin")
{
    int statut = 0;
    sortie_du_shell("cd " + mot_shell(dossier) + " && env -i PATH=" + mot_shell(path) + " sh -c " + mot_shell(ligne) +
                        " >/dev/null 2>&1",
                    &statut);
    return statut;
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
    // as printed by a shell in the session's folder, must write exactly the
    // saved file.
    void verifier_recette()
    {
        ASSERT_TRUE(taper("r"));
        ASSERT_TRUE(gui::attendre([&] { return !derniere_recette(prog->sortie()).empty(); })) << prog->sortie();
        const std::string ligne = derniere_recette(prog->sortie());
        ASSERT_TRUE(taper("ctrl+s"));
        ASSERT_TRUE(gui::attendre([&] { return gui::fichier_existe(rep.chemin_de("depart.pgm.pgm")); }));
        const std::string attendu = fichier("depart.pgm.pgm");
        ASSERT_EQ(unlink(rep.chemin_de("depart.pgm.pgm").c_str()), 0);
        quitter();
        // An eraser stroke is one "stroke=" operation, which an older batch
        // tool does not know.
        if (ligne.find(" stroke=") != std::string::npos && !batch_connait("stroke=1,0,0"))
            GTEST_SKIP() << "this batch tool has no stroke= operation";
        EXPECT_EQ(rejouer(rep.chemin(), ligne), 0) << ligne;
        EXPECT_EQ(fichier("depart.pgm.pgm"), attendu) << ligne;
    }
};

// "r" after two menu commands.
TEST_F(Recettes, DeuxCommandes)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(61, 47, 5)));
    ASSERT_TRUE(commande(gui::FILTRE_MEDIAN, 1));
    ASSERT_TRUE(commande(gui::FILTRE_LINEAIRE, 2));
    verifier_recette();
    EXPECT_NE(prog->sortie().find(batch_a_cote() + " depart.pgm depart.pgm.pgm median=3 mean=9\n"), std::string::npos)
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
    ASSERT_TRUE(prog->attendre_sortie(batch_a_cote() + " depart.pgm depart.pgm.pgm\n"));
    Image autre = image_aleatoire(40, 30, 9);
    ASSERT_EQ(EcrireImage(rep.chemin_de("depart.pgm").c_str(), &autre), 0);
    ASSERT_TRUE(taper("r"));
    ASSERT_TRUE(prog->attendre_sortie("Pas de recette: le fichier de depart a change"));
    LibererImage(&autre);
    quitter();
}

// The batch tool's name in the recipe, run by a shell with a plain PATH
// in the session's folder: bare when the PATH leads to the one beside the
// program, else that one's absolute path (the PATH without it, or with
// another "atelier-batch" first).
TEST_F(Recettes, NomDeLOutilSelonLePath)
{
    const std::string batch = std::filesystem::canonical(getenv("ATELIER_BATCH_BIN")).string();
    const std::string rep_batch = batch.substr(0, batch.rfind('/'));
    const std::string path_avant = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    const std::string autre = rep.chemin_de("autre");
    ASSERT_EQ(mkdir(autre.c_str(), 0755), 0);
    ecrire_octets(autre + "/atelier-batch", "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(chmod((autre + "/atelier-batch").c_str(), 0755), 0);
    const struct {
        const char *nom;
        std::string path, mot, path_rejeu;
    } cas[] = {
        {"sans l'outil", "/usr/bin:/bin", batch_a_cote(), "/usr/bin:/bin"},
        {"l'outil d'a cote", rep_batch + ":/usr/bin:/bin", "atelier-batch", rep_batch + ":/usr/bin:/bin"},
        {"un autre d'abord", autre + ":" + rep_batch + ":/usr/bin:/bin", batch_a_cote(), "/usr/bin:/bin"},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        setenv("PATH", c.path.c_str(), 1);
        ouvrir(image_aleatoire(20, 10, 3));
        setenv("PATH", path_avant.c_str(), 1);
        ASSERT_TRUE(commande(gui::INVERSER));
        ASSERT_TRUE(taper("r"));
        ASSERT_TRUE(gui::attendre([&] { return !derniere_recette(prog->sortie(), c.mot).empty(); }))
            << prog->sortie();
        const std::string ligne = derniere_recette(prog->sortie(), c.mot);
        EXPECT_EQ(ligne, c.mot + " depart.pgm depart.pgm.pgm invert");
        Image attendu = copie_image(depart);
        inverser(&attendu);
        EXPECT_EQ(rejouer(rep.chemin(), ligne, c.path_rejeu), 0) << ligne;
        EXPECT_EQ(fichier("depart.pgm.pgm"), fichier_de(rep, attendu)) << ligne;
        LibererImage(&attendu);
        quitter();
        LibererImage(&depart);
        ASSERT_EQ(unlink(rep.chemin_de("depart.pgm.pgm").c_str()), 0);
    }
}

// A FIFO put in place of the start file, then at the save name: "r",
// "Annuler", Ctrl+S and "Enregistrer" each refuse it at once with one line,
// the work goes on, and the FIFO stays as it was.
TEST_F(Clavier, TubesALaPlaceDesFichiers)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir(image_aleatoire(40, 30, 2)));
    ASSERT_TRUE(commande(gui::INVERSER));
    Image inverse = copie_image(depart);
    inverser(&inverse);
    attendre_affichage(inverse);
    const std::string depart_pgm = rep.chemin_de("depart.pgm"), sauvegarde = rep.chemin_de("depart.pgm.pgm");
    ASSERT_EQ(unlink(depart_pgm.c_str()), 0);
    ASSERT_EQ(mkfifo(depart_pgm.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(sauvegarde.c_str(), 0644), 0);
    const std::string refus_depart = "ERREUR depart.pgm: pas un fichier ordinaire\n";
    const std::string refus_sauvegarde = "ERREUR depart.pgm.pgm: pas un fichier ordinaire\n";
    ASSERT_TRUE(taper("r"));
    ASSERT_TRUE(prog->attendre_sortie(refus_depart + "Pas de recette: le fichier de depart a change"))
        << prog->sortie();
    ASSERT_TRUE(commande(gui::ANNULER));
    ASSERT_TRUE(prog->attendre_sortie("session\n" + refus_depart)) << prog->sortie();
    ASSERT_TRUE(taper("ctrl+s"));
    ASSERT_TRUE(prog->attendre_sortie(refus_depart + refus_sauvegarde)) << prog->sortie();
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    ASSERT_TRUE(prog->attendre_sortie(refus_sauvegarde + refus_sauvegarde)) << prog->sortie();
    attendre_affichage(inverse);
    EXPECT_EQ(prog->sortie(), refus_depart + "Pas de recette: le fichier de depart a change depuis l'ouverture de la "
                                             "session\n" +
                                  refus_depart + refus_sauvegarde + refus_sauvegarde);
    EXPECT_TRUE(std::filesystem::is_fifo(depart_pgm));
    EXPECT_TRUE(std::filesystem::is_fifo(sauvegarde));
    LibererImage(&inverse);
    quitter();
}

// Start names that look like toolkit options or the program's own, or end
// with a newline, after "--", and a toolkit option before them: the program opens each (its main
// window alone on the screen, titled with the name), and Ctrl+S saves
// beside it under the name followed by ".pgm".
class Noms : public gui::Session {};

TEST_F(Noms, TiretsEtFinsDeLigne)
{
    const std::vector<std::vector<std::string>> cas = {
        {"--", "-display"},
        {"--", "trail.pgm\n"},
        {"--", "-geometry\n"},
        {"-sync", "--", "-iconic"},
        // As the desktop entry opens a file named "--help".
        {"--", "--help"},
    };
    for (const auto &args : cas) {
        const std::string nom = args.back();
        SCOPED_TRACE(nom);
        depart = image_aleatoire(30, 20, 5);
        ASSERT_EQ(EcrireImage(rep.chemin_de(nom).c_str(), &depart), 0);
        prog = std::make_unique<gui::Programme>(x, rep.chemin(), args);
        ASSERT_TRUE(prog->lance());
        ASSERT_TRUE(gui::attendre([&] { return x.fenetres_visibles().size() == 1; }))
            << prog->sortie() << prog->erreurs();
        fen = x.fenetres_visibles()[0];
        ASSERT_TRUE(x.geometrie(fen, &geo));
        std::string titre;
        EXPECT_EQ(x.executer({"xdotool", "getwindowname", std::to_string(fen)}, &titre), 0);
        EXPECT_EQ(titre, nom + "\n");
        ASSERT_TRUE(taper("ctrl+s"));
        attendre_fichier(nom + ".pgm", fichier_de(rep, depart));
        quitter();
        EXPECT_EQ(prog->sortie(), "");
        LibererImage(&depart);
    }
}

} // namespace
