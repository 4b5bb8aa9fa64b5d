// The workbench as a user sees it: start-up, the main window, the pop-up
// menu and the histogram window, driven under an Xvfb of each test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "filtre.h"
#include "gui.h"
#include "histogramme.h"
#include "image.h"
#include "support.h"

namespace {

using gui::Capture;
using gui::fichier_de;
using gui::Rect;
using gui::Session;

// Odd sizes (the centring rule truncates -0.5 to 0; rows are not 4-byte
// aligned), a gradient of step 3 across and 1 down, and a bright top-left
// corner: a flipped, mirrored, shifted or skewed picture differs from it.
Image degrade(int largeur, int hauteur)
{
    Image im;
    CreerImage(&im, largeur, hauteur);
    for (int y = 0; y < hauteur; y++)
        for (int x = 0; x < largeur; x++)
            im.data[y * largeur + x] = (Pixel)(x < 5 && y < 3 ? 250 : (3 * x + y) % 240);
    return im;
}

Image inverse(const Image &im)
{
    Image r;
    CreerImage(&r, im.width, im.height);
    for (int i = 0; i < im.size; i++)
        r.data[i] = (Pixel)(255 - im.data[i]);
    return r;
}

// Every table of cases names its rows: the test names and messages use it.
template <class Cas>
    requires requires(const Cas &c) { c.nom; }
void PrintTo(const Cas &c, std::ostream *o)
{
    *o << c.nom;
}

const auto nom_du_cas = [](const auto &info) { return std::string(info.param.nom); };

// ---------------------------------------------------------------------------
// Start-up

struct CasRefus {
    const char *nom;
    std::vector<std::string> arguments;
    std::string fichier, octets; // a file made beforehand, if named
    std::string sortie;          // the whole standard output
    const char *lien = nullptr;  // made beforehand: the save name, a link to this
};

const std::string PGM_2X2 = std::string("P5\n# width height\n2 2\n255\n") + "\x07\x07\x07\x07";
const std::string REFUS_TRAVAIL = "Erreur: le fichier de depart ne peut pas etre un fichier de travail\n";

const CasRefus cas_refus[] = {
    {"SansArgument", {}, "", "", "Erreur: parametre manquant\n"},
    {"FormatInconnu", {"image.gif"}, "image.gif", "GIF89a\x02\x00\x02\x00",
     "ERREUR image.gif: format d'image inconnu (formats lus: PNG, JPEG, TIFF, PGM, PPM, PBM, PAM)\n"},
    {"DepartTmp", {"./tmp.pgm"}, "tmp.pgm", PGM_2X2, REFUS_TRAVAIL},
    {"DepartTmps", {"tmps.pgm"}, "tmps.pgm", PGM_2X2, REFUS_TRAVAIL},
    // The save name, "tmp" + ".pgm", is the working file.
    {"SauvegardeTmp", {"tmp"}, "tmp", PGM_2X2, REFUS_TRAVAIL},
    // A link that will lead to the working file once the program makes it.
    {"SauvegardeLienVersTmp", {"img"}, "img", PGM_2X2, REFUS_TRAVAIL, "tmp.pgm"},
};

class Refus : public ::testing::TestWithParam<CasRefus> {};

// A refused start ends with status 1 and one line, before any window, and
// leaves the files as they were: no "tmp.pgm" made, none emptied.
TEST_P(Refus, UneLigneStatut1)
{
    const CasRefus &c = GetParam();
    gui::ServeurX x;
    ASSERT_TRUE(x.pret());
    gui::Repertoire rep;
    if (!c.fichier.empty())
        ecrire_octets(rep.chemin_de(c.fichier), c.octets);
    if (c.lien != nullptr) {
        ASSERT_EQ(symlink(c.lien, rep.chemin_de(c.arguments[0] + ".pgm").c_str()), 0);
    }
    gui::Programme prog(x, rep.chemin(), c.arguments);
    ASSERT_TRUE(prog.lance());
    ASSERT_TRUE(prog.attendre_fin());
    EXPECT_EQ(prog.statut(), 1) << prog.erreurs();
    EXPECT_EQ(prog.sortie(), c.sortie);
    EXPECT_TRUE(x.fenetres_visibles().empty());
    if (c.fichier == "tmp.pgm")
        EXPECT_EQ(lire_octets(rep.chemin_de("tmp.pgm")), c.octets);
    else
        EXPECT_FALSE(gui::fichier_existe(rep.chemin_de("tmp.pgm")));
}

INSTANTIATE_TEST_SUITE_P(Demarrage, Refus, ::testing::ValuesIn(cas_refus), nom_du_cas);

// The window opens at (50, 50) at the image's size, titled with the
// argument, showing the image upright pixel for pixel; the other windows
// stay hidden (demarrer) and "tmp.pgm" is empty.
TEST_F(Session, DemarrageImageALEndroit)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    EXPECT_EQ(geo, (Rect{50, 50, 61, 47}));
    attendre_affichage(depart);
    EXPECT_TRUE(gui::fichier_existe(rep.chemin_de("tmp.pgm")));
    EXPECT_EQ(lire_octets(rep.chemin_de("tmp.pgm")), "");
    quitter();
}

// A colour PNG opens as its grey image, pixel for pixel as pngtopnm and
// ppmtopgm give it, after the conversion's line; "Enregistrer" writes that
// grey image as PGM under the start name with ".pgm" added.
TEST_F(Session, DemarragePNGCouleurEnNiveauxDeGris)
{
    gui::Repertoire sources;
    const std::string png = sources.chemin_de("photo.png"), pgm = sources.chemin_de("attendu.pgm");
    int statut = 0;
    sortie_du_shell("convert -size 61x47 gradient:orange-navy -depth 8 'PNG24:" + png + "' && pngtopnm '" + png +
                        "' | ppmtopgm > '" + pgm + "'",
                    &statut);
    ASSERT_EQ(statut, 0);
    Image attendu = {0, 0, 0, nullptr};
    ASSERT_EQ(LireImage(pgm.c_str(), &attendu), 0);
    ASSERT_NO_FATAL_FAILURE(demarrer("photo.png", attendu, lire_octets(png)));
    attendre_affichage(attendu);
    EXPECT_EQ(prog->sortie(), "ATTENTION photo.png: couleur convertie en niveaux de gris\n");
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("photo.png.pgm", fichier_de(rep, attendu));
    quitter();
}

// A link planted as "tmp.pgm" gives way to the program's own empty file;
// the file it points to is not touched.
TEST_F(Session, DemarrageRemplaceUnLienPlanteCommeTmp)
{
    ecrire_octets(rep.chemin_de("victime.pgm"), "precieux");
    ASSERT_EQ(symlink("victime.pgm", rep.chemin_de("tmp.pgm").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    struct stat st;
    ASSERT_EQ(lstat(rep.chemin_de("tmp.pgm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(lire_octets(rep.chemin_de("victime.pgm")), "precieux");
    quitter();
}

// ---------------------------------------------------------------------------
// Menus

// The main window's right button opens the thirteen entries at the
// pointer; the histogram window has no menu.
TEST_F(Session, MenuPrincipalSeulement)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    Rect menu;
    ASSERT_TRUE(x.ouvrir_menu(dedans_x(), dedans_y(), &menu));
    EXPECT_EQ(menu.x, dedans_x());
    EXPECT_EQ(menu.y, dedans_y());
    EXPECT_EQ(menu.hauteur, gui::NB_ENTREES_MENU * gui::HAUTEUR_ENTREE + 2 * gui::BORD_MENU);
    ASSERT_TRUE(x.choisir(menu, gui::HISTOGRAMME));
    unsigned long histo = x.attendre_fenetre("Histogramme");
    ASSERT_NE(histo, 0u);
    Rect geo_histo;
    ASSERT_TRUE(x.geometrie(histo, &geo_histo));

    // Events reach the program in order: once it has handled a middle
    // click in the main window (the gradient probe prints its coefficient),
    // a right click before it in the histogram window would have opened a
    // menu there, and the menu window would have stayed at that place even
    // after the middle click closed it.
    const int hx = geo_histo.x + 150, hy = geo_histo.y + 100;
    ASSERT_TRUE(x.cliquer(hx, hy, 3));
    ASSERT_TRUE(x.cliquer(dedans_x(), dedans_y(), 2));
    ASSERT_TRUE(prog->attendre_sortie("coef:"));
    EXPECT_TRUE(x.menus_ouverts().empty());
    for (const Rect &r : x.places_menus())
        EXPECT_FALSE(r.x == hx && r.y == hy) << "a menu opened in the histogram window";
    quitter();
}

// "Zoom" > "2:1": the sub-menu opens beside its entry; the window, at the
// image's size, shows the image's lower half at twice its size from the
// lower-left corner, without any help; "1:1<" brings the start view back.
TEST_F(Session, Zoom)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    Rect menu, sous_menu;
    ASSERT_TRUE(x.ouvrir_menu(dedans_x(), dedans_y(), &menu));
    ASSERT_TRUE(x.ouvrir_sous_menu(menu, gui::ZOOM, &sous_menu));
    EXPECT_EQ(sous_menu.x, menu.x + menu.largeur);
    EXPECT_EQ(sous_menu.y, menu.y + gui::ZOOM * gui::HAUTEUR_ENTREE);
    EXPECT_EQ(sous_menu.hauteur, 9 * gui::HAUTEUR_ENTREE + 2 * gui::BORD_MENU);
    ASSERT_TRUE(x.choisir(sous_menu, gui::ZOOM_2_1));
    attendre_affichage(depart, 2);

    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_1_1));
    attendre_affichage(depart, 1);
    quitter();
}

// ---------------------------------------------------------------------------
// Histogram window

struct Barre {
    int x, haut; // column and top of a bar, in window units from the bottom
};

struct CasHisto {
    const char *nom;
    std::vector<std::vector<int>> lignes;
    std::vector<Barre> barres; // every bar longer than zero
};

const CasHisto cas_histo[] = {
    {"QuatreSept", {{7, 7}, {7, 7}}, {{17, 240}}},
    // Max = 3: the level of count 1 tops at 40 + 200 / 3, truncated.
    {"MaxTrois", {{7, 7}, {7, 9}}, {{17, 240}, {19, 106}}},
};

// Why the capture is not the histogram window with these bars and the
// frame of the text area ("" when it is), allowing one pixel of
// rasterisation slack for the lines.
std::string ecart_histogramme(const Capture &c, const std::vector<Barre> &barres)
{
    if (c.largeur != 300 || c.hauteur != 256)
        return "size " + std::to_string(c.largeur) + "x" + std::to_string(c.hauteur);
    // The rasteriser puts every vertical line on the same side of its
    // integer abscissa: one shift for all bars.
    int decalage = 2;
    for (int d : {0, -1, 1}) {
        bool toutes = true;
        for (const Barre &b : barres)
            toutes = toutes && c.pixel_gl(b.x + d, 60) == gui::BLEU;
        if (toutes) {
            decalage = d;
            break;
        }
    }
    if (decalage == 2)
        return "bars not found at their abscissae";
    std::vector<bool> colonne_barre(300, false);
    for (const Barre &b : barres) {
        const int col = b.x + decalage;
        colonne_barre[col] = true;
        for (int y = 41; y < b.haut; y++)
            if (!(c.pixel_gl(col, y) == gui::BLEU))
                return "bar " + std::to_string(b.x) + " broken at y " + std::to_string(y);
        for (int y = b.haut + 1; y < 256; y++)
            if (c.pixel_gl(col, y) == gui::BLEU)
                return "bar " + std::to_string(b.x) + " above its top at y " + std::to_string(y);
    }
    for (int y = 42; y < 256; y++)
        for (int x = 0; x < 300; x++)
            if (!colonne_barre[x] && c.pixel_gl(x, y) == gui::BLEU)
                return "blue at (" + std::to_string(x) + ", " + std::to_string(y) + ")";

    auto noir_pres = [&](int x, int y) {
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++)
                if (c.pixel_gl(x + dx, y + dy) == gui::NOIR)
                    return true;
        return false;
    };
    for (int x = 10; x <= 265; x++)
        if (!noir_pres(x, 35) || !noir_pres(x, 5))
            return "frame's edge missing at x " + std::to_string(x);
    for (int y = 5; y <= 35; y++)
        if (!noir_pres(10, y) || !noir_pres(265, y))
            return "frame's side missing at y " + std::to_string(y);
    // Nothing just outside the frame.
    for (int x = 7; x <= 268; x++)
        if (!(c.pixel_gl(x, 38) == gui::BLANC) || !(c.pixel_gl(x, 2) == gui::BLANC))
            return "not white above or below the frame at x " + std::to_string(x);
    for (int y = 2; y <= 38; y++)
        if (!(c.pixel_gl(7, y) == gui::BLANC) || !(c.pixel_gl(268, y) == gui::BLANC))
            return "not white beside the frame at y " + std::to_string(y);
    return "";
}

class Histogramme : public Session, public ::testing::WithParamInterface<CasHisto> {};

// "Histogramme" shows the window at (image width + 60, 50), 300 x 256,
// or 10 pixels right of a main window made wider than the image (16 pixels
// at least), with one bar per occupied level scaled to the highest count.
TEST_P(Histogramme, FenetreEtBarres)
{
    const CasHisto &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(demarrer("h.pgm", image_de(c.lignes)));
    ASSERT_TRUE(commande(gui::HISTOGRAMME));
    unsigned long histo = x.attendre_fenetre("Histogramme");
    ASSERT_NE(histo, 0u);
    Rect g;
    ASSERT_TRUE(x.geometrie(histo, &g));
    EXPECT_EQ(g, (Rect{std::max(depart.width, 16) + 60, 50, 300, 256}));
    Capture capture;
    EXPECT_TRUE(x.attendre_capture(
        histo, [&](const Capture &k) { return ecart_histogramme(k, c.barres).empty(); }, &capture))
        << ecart_histogramme(capture, c.barres);
    quitter();
}

INSTANTIATE_TEST_SUITE_P(Fenetre, Histogramme, ::testing::ValuesIn(cas_histo), nom_du_cas);

// The histogram window opened after a command and an eraser square shows
// the working image's bars: the eraser's first square after a refresh
// finds h still to be made. A 16 x 10 image of level 7, inverted (160
// pixels of 248), then the square of side 5 at the window's middle (25 of
// 255): 135 is the top count.
TEST_F(Session, HistogrammeApresCommandeEtGomme)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("h.pgm", image_de(std::vector<std::vector<int>>(10, std::vector<int>(16, 7)))));
    Image attendu = inverse(depart);
    ASSERT_TRUE(commande(gui::INVERSER));
    attendre_affichage(attendu);
    for (int y = 5; y < 10; y++)
        for (int x = 8; x < 13; x++)
            attendu.data[y * 16 + x] = 255;
    ASSERT_TRUE(x.cliquer(dedans_x(), dedans_y(), 1));
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));
    LibererImage(&attendu);
    ASSERT_TRUE(commande(gui::HISTOGRAMME));
    const unsigned long histo = x.attendre_fenetre("Histogramme");
    ASSERT_NE(histo, 0u);
    const std::vector<Barre> barres = {{10 + 248, 240}, {10 + 255, 40 + 25 * 200 / 135}};
    Capture capture;
    EXPECT_TRUE(x.attendre_capture(
        histo, [&](const Capture &k) { return ecart_histogramme(k, barres).empty(); }, &capture))
        << ecart_histogramme(capture, barres);
    quitter();
}

// ---------------------------------------------------------------------------
// Save, cancel, quit

struct CasEnregistrer {
    const char *nom;
    std::string argument, sauvegarde;
};

const CasEnregistrer cas_enregistrer[] = {
    {"Simple", "depart", "depart.pgm"},
    {"DejaPgm", "depart.pgm", "depart.pgm.pgm"},
};

class Enregistrer : public Session, public ::testing::WithParamInterface<CasEnregistrer> {};

// The saved file is what EcrireImage writes for the working image, not a
// copy of the start file, whose header here has comments of its own.
TEST_P(Enregistrer, EcritLArgumentPlusPgm)
{
    const CasEnregistrer &c = GetParam();
    Image im = degrade(61, 47);
    std::string octets = "P5 depart\n# une\n61 47\n# deux\n255\n";
    for (int i = 0; i < im.size; i++)
        octets += (char)im.data[i];
    ASSERT_NO_FATAL_FAILURE(demarrer(c.argument, im, octets));
    const std::string attendu = fichier_de(rep, depart);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    EXPECT_TRUE(gui::attendre([&] { return gui::fichier_existe(rep.chemin_de(c.sauvegarde)); }));
    EXPECT_EQ(lire_octets(rep.chemin_de(c.sauvegarde)), attendu);
    EXPECT_EQ(lire_octets(rep.chemin_de(c.argument)), octets);
    quitter();
}

INSTANTIATE_TEST_SUITE_P(Menu, Enregistrer, ::testing::ValuesIn(cas_enregistrer), nom_du_cas);

// The filter commands chosen by pointer: the main window shows the
// filtered working image, and "Enregistrer" saves exactly what the
// library's function gives on the start image.
struct CasFiltre {
    const char *nom;
    int entree, sous_entree;
    void (*appliquer)(Image *);
};

const CasFiltre cas_filtres[] = {
    {"Lineaire3x3", gui::FILTRE_LINEAIRE, 1,
     [](Image *im) {
         Filtre_lineaire fl = {0, nullptr};
         ASSERT_EQ(initFiltre(3, &fl), 0);
         filtreLineaire(im, im, &fl);
         LibererFiltre(&fl);
     }},
    {"Median3x3", gui::FILTRE_MEDIAN, 1, [](Image *im) { filtreMedian(im, im, 3); }},
    {"Nagao", gui::FILTRE_NAGAO, -1, [](Image *im) { filtre_de_Nagao(im, im); }},
    {"Sobel", gui::FILTRE_SOBEL, -1,
     [](Image *im) {
         CaptureMessages silence;
         ASSERT_EQ(commande_Sobel(im), 0);
     }},
};

class Filtres : public Session, public ::testing::WithParamInterface<CasFiltre> {};

TEST_P(Filtres, AfficheEtEnregistreLeResultat)
{
    const CasFiltre &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", image_aleatoire(61, 47, 9)));
    Image attendu = copie_image(depart);
    c.appliquer(&attendu);
    ASSERT_NE(lignes_de(attendu), lignes_de(depart));
    ASSERT_TRUE(commande(c.entree, c.sous_entree));
    attendre_affichage(attendu);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, attendu));
    LibererImage(&attendu);
    quitter();
}

INSTANTIATE_TEST_SUITE_P(Menu, Filtres, ::testing::ValuesIn(cas_filtres), nom_du_cas);

// "Annuler" after an edit shows the start file's pixels again.
TEST_F(Session, AnnulerApresInverser)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    Image inv = inverse(depart);
    ASSERT_TRUE(commande(gui::INVERSER));
    attendre_affichage(inv);
    LibererImage(&inv);
    ASSERT_TRUE(commande(gui::ANNULER));
    attendre_affichage(depart);
    quitter();
}

// "Expansion Dynamique" chosen first stretches the start image: the
// histogram is computed at start-up, so the levels 60 to 179 are spread
// over the whole range instead of being inverted by an empty histogram.
TEST_F(Session, ExpansionEnPremierEtire)
{
    Image im = degrade(61, 47);
    for (int i = 0; i < im.size; i++)
        im.data[i] = (Pixel)(60 + im.data[i] % 120);
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", im));
    Image attendu = copie_image(depart);
    std::string trace;
    {
        CaptureMessages m;
        int amin, amax;
        CalculHisto(&attendu);
        transfAffine(&amin, &amax);
        transformation_Expansion(&attendu, amin, amax);
        trace = m.texte();
    }
    for (int i = 0; i < im.size; i++) {
        if (depart.data[i] == 60) {
            ASSERT_LT(attendu.data[i], 5);
        }
        if (depart.data[i] == 179) {
            ASSERT_GT(attendu.data[i], 250);
        }
    }
    ASSERT_TRUE(commande(gui::EXPANSION_DYNAMIQUE));
    attendre_affichage(attendu);
    EXPECT_EQ(prog->sortie(), trace);
    LibererImage(&attendu);
    quitter();
}

// Without the start file "Annuler" changes nothing: the reader's line, and
// the work goes on with the edited image, which "Enregistrer" saves.
TEST_F(Session, AnnulerSansFichierDepart)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    ASSERT_TRUE(commande(gui::INVERSER));
    ASSERT_EQ(unlink(rep.chemin_de("depart.pgm").c_str()), 0);
    ASSERT_TRUE(commande(gui::ANNULER));
    ASSERT_TRUE(prog->attendre_sortie("ERREUR fopen(depart.pgm)\n"));
    Image inverse = copie_image(depart);
    inverser(&inverse);
    attendre_affichage(inverse);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, inverse));
    EXPECT_EQ(prog->sortie(), "ERREUR fopen(depart.pgm)\n");
    LibererImage(&inverse);
    quitter();
}

// A dangling link to "tmp.pgm" planted as the save name after the start:
// "Enregistrer" refuses it with one line, and the working file keeps the
// work.
TEST_F(Session, EnregistrerVersUnLienAuFichierDeTravail)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    ASSERT_EQ(symlink("tmp.pgm", rep.chemin_de("depart.pgm.pgm").c_str()), 0);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    ASSERT_TRUE(prog->attendre_sortie("Erreur: le fichier d'enregistrement ne peut pas etre un fichier de travail\n"));
    EXPECT_EQ(fichier("tmp.pgm"), "");
    quitter();
}

// "Quitter" after an unsaved edit: status 0, nothing saved, the working
// file left where it is.
TEST_F(Session, QuitterGardeLesFichiersDeTravail)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    ASSERT_TRUE(commande(gui::INVERSER));
    quitter();
    EXPECT_TRUE(gui::fichier_existe(rep.chemin_de("tmp.pgm")));
    EXPECT_FALSE(gui::fichier_existe(rep.chemin_de("depart.pgm.pgm")));
}

struct CasAutreTaille {
    const char *nom;
    int largeur, hauteur;
};

// One fits inside the 61 x 47 window; the other has more pixels than the
// display buffer made at start and is wider than the window.
const CasAutreTaille cas_autre_taille[] = {
    {"PlusPetite", 30, 20},
    {"PlusGrande", 100, 40},
};

class AnnulerAutreTaille : public Session, public ::testing::WithParamInterface<CasAutreTaille> {};

// The start file replaced on disk by an image of other dimensions:
// "Annuler" shows the new image with the centring rule, and the program
// goes on without a memory error.
TEST_P(AnnulerAutreTaille, AfficheLaNouvelleImage)
{
    const CasAutreTaille &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", degrade(61, 47)));
    Image autre = degrade(c.largeur, c.hauteur);
    Image nouvelle = inverse(autre);
    LibererImage(&autre);
    ASSERT_EQ(EcrireImage(rep.chemin_de("depart.pgm").c_str(), &nouvelle), 0);
    ASSERT_TRUE(commande(gui::ANNULER));
    attendre_affichage(nouvelle);
    LibererImage(&nouvelle);
    quitter();
}

INSTANTIATE_TEST_SUITE_P(Menu, AnnulerAutreTaille, ::testing::ValuesIn(cas_autre_taille), nom_du_cas);

} // namespace
