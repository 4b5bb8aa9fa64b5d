// Images of any size on the screens of 1024 x 768 (1920 x 1200 for the
// widest), for real: where the windows open, the zoom an image too large
// for the screen opens at, the view moved with the arrow keys, the wheel
// and the space-bar drag, the eraser where it points in that view, and an
// image of one pixel whose menu opens.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "gui.h"
#include "image.h"
#include "support.h"

namespace {

using gui::fichier_de;
using gui::Rect;

class Ecran1024 : public gui::Session {
protected:
    Ecran1024() : Session(1024, 768) {}
};

// Blocks of 16 x 16 pixels, each of its own level: below zoom 1 a window
// pixel covers pixels of one block only, so that the picture is exact
// whichever of them the driver shows.
Image blocs(int largeur, int hauteur)
{
    Image im;
    CreerImage(&im, largeur, hauteur);
    for (int y = 0; y < hauteur; y++)
        for (int x = 0; x < largeur; x++)
            im.data[(size_t)y * largeur + x] = (Pixel)((x / 16 * 37 + y / 16 * 101) % 251);
    return im;
}

struct CasGrande {
    const char *nom;
    int ecran_x, ecran_y;
    int largeur, hauteur;
    double zoom;
    Rect principale, histogramme, seuils;
};

void PrintTo(const CasGrande &c, std::ostream *o)
{
    *o << c.nom;
}

// The histogram and threshold windows' own places, width + 60, are off the
// screen for the wide images: they open right of the main window where
// there is room, else below it (at their own height when that is lower),
// side by side or one under the other; for 3000 x 2000 the main window
// opens 48 pixels higher to make that room.
const CasGrande cas_grandes[] = {
    {"Large3000x2000", 1024, 768, 3000, 2000, 0.25, {50, 2, 750, 500}, {724, 512, 300, 256}, {414, 512, 300, 130}},
    {"Bande6400x320", 1024, 768, 6400, 320, 0.125, {50, 50, 800, 40}, {724, 100, 300, 256}, {724, 366, 300, 130}},
    // Here the own places are on the screen: they stay there.
    {"Haute320x6400", 1024, 768, 320, 6400, 0.0625, {50, 50, 20, 400}, {380, 50, 300, 256}, {380, 350, 300, 130}},
    // Fits at no zoom: 1:16 in a window as wide as the screen, which then
    // shows 30720 columns of the image, more than the driver draws at once.
    {"Bande40000x64", 1920, 1200, 40000, 64, 0.0625, {0, 50, 1920, 16}, {1620, 76, 300, 256},
     {1620, 350, 300, 130}},
    {"Bande40000x64Ecran1024", 1024, 768, 40000, 64, 0.0625, {0, 50, 1024, 16}, {724, 76, 300, 256},
     {724, 350, 300, 130}},
};

class GrandeImage : public gui::Session, public ::testing::WithParamInterface<CasGrande> {
protected:
    GrandeImage() : Session(GetParam().ecran_x, GetParam().ecran_y) {}
};

// An image larger than the screen opens whole, at the largest zoom of the
// menu at which it fits, and every window of the program opens inside the
// screen.
TEST_P(GrandeImage, ToutDansLEcran)
{
    const CasGrande &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(demarrer("grande.pgm", blocs(c.largeur, c.hauteur)));
    EXPECT_EQ(geo, c.principale);
    attendre_affichage(depart, c.zoom);
    EXPECT_EQ(prog->sortie(), "");

    ASSERT_TRUE(commande(gui::HISTOGRAMME));
    Rect h, s;
    unsigned long histo = x.attendre_fenetre("Histogramme");
    ASSERT_TRUE(histo != 0 && x.geometrie(histo, &h));
    EXPECT_EQ(h, c.histogramme);
    ASSERT_TRUE(commande(gui::IMAGE_CONTOUR));
    unsigned long seuils = x.attendre_fenetre("seuil d'hysteresis");
    ASSERT_TRUE(seuils != 0 && x.geometrie(seuils, &s));
    EXPECT_EQ(s, c.seuils);
    for (const Rect &r : {geo, h, s})
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.largeur <= c.ecran_x && r.y + r.hauteur <= c.ecran_y) << r;
    // No window covers another, and the main window takes a right click at
    // its right end.
    const Rect tous[3] = {geo, h, s};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++) {
            const Rect &a = tous[i], &b = tous[j];
            EXPECT_FALSE(a.x < b.x + b.largeur && b.x < a.x + a.largeur && a.y < b.y + b.hauteur &&
                         b.y < a.y + a.hauteur)
                << a << " and " << b;
        }
    Rect menu;
    ASSERT_TRUE(x.ouvrir_menu(geo.x + geo.largeur - 3, geo.y + geo.hauteur / 2, &menu));
    ASSERT_TRUE(x.choisir(menu, gui::HISTOGRAMME));
    quitter();
}

INSTANTIATE_TEST_SUITE_P(Vue, GrandeImage, ::testing::ValuesIn(cas_grandes),
                         [](const auto &info) { return std::string(info.param.nom); });

// At 2:1 the 3000 x 2000 image is 6000 x 4000 window pixels in a 750 x 500
// window. The view starts at the lower-left corner; each arrow moves it by
// a quarter of the window (187 or 125 pixels), never past the image's far
// edges; Home brings it back. An eraser press in a moved view paints the
// pixels under the pointer: in "tmp.pgm", on the screen at once, and the
// same after a repaint.
TEST_F(Ecran1024, Zoom2FlechesEtGomme)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("grande.pgm", image_aleatoire(3000, 2000, 12)));
    ASSERT_EQ(geo, (Rect{50, 2, 750, 500}));
    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_2_1));
    attendre_affichage(depart, 2);
    const int mx = dedans_x(), my = dedans_y();
    ASSERT_TRUE(x.touches(mx, my, "Right", 2));
    attendre_affichage(depart, 2, 374, 0);
    ASSERT_TRUE(x.touches(mx, my, "Up"));
    attendre_affichage(depart, 2, 374, 125);

    // The pointer 101 pixels from the window's top and left: column
    // (101 + 374) / 2; the image's top row is 4000 - 500 - 125 pixels above
    // the window's top, so row (101 + 3375) / 2.
    ASSERT_TRUE(x.cliquer(geo.x + 101, geo.y + 101, 1));
    Image attendu = copie_image(depart);
    for (int y = 1738; y < 1738 + 5; y++)
        for (int k = 237; k < 237 + 5; k++)
            attendu.data[(size_t)y * attendu.width + k] = 255;
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));
    attendre_affichage(attendu, 2, 374, 125);
    // "2:1" again keeps the view, and the closing menu repaints the window.
    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_2_1));
    attendre_affichage(attendu, 2, 374, 125);

    ASSERT_TRUE(x.touches(mx, my, "Right", 30));
    ASSERT_TRUE(x.touches(mx, my, "Up", 30));
    attendre_affichage(attendu, 2, 6000 - 750, 4000 - 500);
    ASSERT_TRUE(x.touches(mx, my, "Home"));
    attendre_affichage(attendu, 2);
    LibererImage(&attendu);
    quitter();
}

// xdotool at window pixel (px, py) of the main window, then `actions`.
bool xdotool(const gui::ServeurX &x, const Rect &geo, int px, int py, const std::vector<std::string> &actions)
{
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(geo.x + px), std::to_string(geo.y + py)};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return x.executer(argv) == 0;
}

// A 400 x 300 image at 1:1 in a window of its size. Ctrl+wheel up zooms in
// about the pointer, the image point under it staying there: from (101,
// 51), at 2:1 that point is 202 pixels from the image's left edge and 102
// below its top, so the image moves 101 left, and 600 - 102 - 249 = 249
// down to put it 51 below the window's top. Again from (300, 200): the
// point (200.5, 125.5) of the image goes to (802, 502), a pan of 502 and
// 1200 - 502 - 100 = 598. A wheel notch down moves the view down a tenth
// of the window (30), Shift+wheel down right (40); a left drag with the
// space bar held moves the image with the pointer, and paints nothing.
TEST_F(Ecran1024, MoletteEtGlisser)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("vue.pgm", image_aleatoire(400, 300, 21)));
    ASSERT_EQ(geo, (Rect{50, 50, 400, 300}));
    ASSERT_TRUE(xdotool(x, geo, 101, 51, {"keydown", "ctrl", "click", "4", "keyup", "ctrl"}));
    attendre_affichage(depart, 2, 101, 249);
    ASSERT_TRUE(xdotool(x, geo, 300, 200, {"keydown", "ctrl", "click", "4", "keyup", "ctrl"}));
    attendre_affichage(depart, 4, 502, 598);
    ASSERT_TRUE(xdotool(x, geo, 300, 200, {"click", "5"}));
    attendre_affichage(depart, 4, 502, 568);
    ASSERT_TRUE(xdotool(x, geo, 300, 200, {"keydown", "shift", "click", "5", "keyup", "shift"}));
    attendre_affichage(depart, 4, 542, 568);

    ASSERT_TRUE(xdotool(x, geo, 200, 150, {"keydown", "space", "mousedown", "1"}));
    ASSERT_TRUE(xdotool(x, geo, 150, 190, {"mouseup", "1", "keyup", "space"}));
    attendre_affichage(depart, 4, 592, 608);
    EXPECT_EQ(fichier("tmp.pgm"), "");
    // Ctrl+wheel down at the lower-left corner twice: 1:1, where the image
    // fits the window again.
    ASSERT_TRUE(xdotool(x, geo, 0, 299, {"keydown", "ctrl", "click", "5", "click", "5", "keyup", "ctrl"}));
    attendre_affichage(depart, 1);
    EXPECT_EQ(prog->sortie(), "");
    quitter();
}

// Below 1:1 each window pixel shows the mean of the image pixels it covers,
// blocks from the image's lower-left corner, cut at its top and right
// edges (403 x 301 divides by none of the factors): at every reduction of
// the menu the view is the block means of the image, and a one-pixel
// black line on white stays a line at 1:8. An eraser press at 1:8 shows
// the new means of the blocks it painted at once, and the same after a
// repaint.
TEST_F(Ecran1024, VueReduiteMoyenneDesBlocs)
{
    Image im = image_aleatoire(403, 301, 4);
    for (int y = 0; y < im.height; y++)
        for (int x = 200; x < im.width; x++)
            im.data[(size_t)y * im.width + x] = (Pixel)(y == 150 || x == 300 ? 0 : 255);
    ASSERT_NO_FATAL_FAILURE(demarrer("lignes.pgm", im));
    ASSERT_EQ(geo, (Rect{50, 50, 403, 301}));
    for (int entree = 5; entree <= 8; entree++) {
        SCOPED_TRACE(testing::Message() << "zoom 1:" << (1 << (entree - 4)));
        ASSERT_TRUE(commande(gui::ZOOM, entree));
        attendre_affichage(depart, std::ldexp(1.0, 4 - entree));
    }
    // At 1:8 the line's blocks hold 7 white pixels out of 8 rows, 223.
    ASSERT_TRUE(commande(gui::ZOOM, 7));
    attendre_affichage(depart, 0.125);
    const gui::Capture c = x.capturer(fen);
    const Vue v = {geo.largeur, geo.hauteur, 0.125, depart.width, depart.height, 0, 0};
    long long X, Y;
    coin_image(&v, &X, &Y);
    const int ligne_y = (int)Y + (depart.height - 1 - 150) / 8;
    int gris_ligne = 0;
    for (int gx = (int)X + 200 / 8 + 1; gx < (int)X + 296 / 8; gx++)
        gris_ligne += c.pixel_gl(gx, ligne_y) == gui::gris(223);
    EXPECT_EQ(gris_ligne, 296 / 8 - 200 / 8 - 1);

    const int px = (int)X + 5, py = geo.hauteur - ((int)Y + 20);
    int colonne, ligne;
    ASSERT_TRUE(pixel_sous_pointeur(&v, px, py, &colonne, &ligne));
    ASSERT_TRUE(x.cliquer(geo.x + px, geo.y + py, 1));
    Image attendu = copie_image(depart);
    ASSERT_EQ(commande_Gomme(&attendu, colonne, ligne, 5), 0);
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));
    attendre_affichage(attendu, 0.125);
    ASSERT_TRUE(commande(gui::ZOOM, 7));
    attendre_affichage(attendu, 0.125);
    LibererImage(&attendu);
    quitter();
}

// One pixel opens a 16 x 16 window with the pixel in its middle; its menu
// opens, and "Inverser" shows and saves the negative.
TEST_F(Ecran1024, ImageDUnPixel)
{
    ASSERT_NO_FATAL_FAILURE(demarrer("point.pgm", image_de({{40}})));
    EXPECT_EQ(geo, (Rect{50, 50, 16, 16}));
    attendre_affichage(depart);
    ASSERT_TRUE(commande(gui::INVERSER));
    Image negatif = image_de({{215}});
    attendre_affichage(negatif);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("point.pgm.pgm", fichier_de(rep, negatif));
    LibererImage(&negatif);
    quitter();
}

} // namespace
