// The view of the main window (the one transform between window and image
// that the display, the eraser and the probe share, and the pan), the
// windows' places on the screen, the reduced display buffers of the
// zoomed-out views, and the eraser's refresh of the rectangle it painted:
// histogram, display buffer and working file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "histogramme.h"
#include "image.h"
#include "support.h"

namespace {

struct Carre {
    int x, y, t;
};

// ---------------------------------------------------------------------------
// The view

// Views on which the transform is checked at every window pixel: images
// that fit (centred, odd sizes), larger ones panned, every zoom of the menu.
struct CasVue {
    const char *nom;
    Vue v;
};

const CasVue cas_vues[] = {
    {"1:1 a la taille de l'image", {61, 47, 1.0, 61, 47, 0, 0}},
    {"1:1 centree, tailles impaires", {64, 48, 1.0, 41, 25, 0, 0}},
    {"2:1 decalee", {60, 40, 2.0, 45, 31, 27, 11}},
    {"16:1 decalee", {64, 48, 16.0, 9, 7, 50, 61}},
    {"1:2 centree", {64, 48, 0.5, 64, 48, 0, 0}},
    {"1:2 decalee", {32, 20, 0.5, 101, 77, 9, 13}},
    {"1:16 plus large que la fenetre", {40, 12, 0.0625, 1000, 97, 18, 0}},
};

// The display's rule, from the definition of glDrawPixels at a zoom: the
// image's lower-left corner at the centring rule's place moved by the pan,
// and a window pixel shows the image pixel whose zoomed area holds its
// centre. (x, y) from the window's bottom-left; false where it shows none.
bool pixel_affiche(const Vue &v, int x, int y, int *colonne, int *ligne)
{
    int px, py;
    position_image(v.fen_x, v.fen_y, v.zoom, v.largeur, v.hauteur, &px, &py);
    const double u = (x + 0.5 - (px - v.decal_x)) / v.zoom, w = (y + 0.5 - (py - v.decal_y)) / v.zoom;
    if (u < 0 || w < 0 || u >= v.largeur || w >= v.hauteur)
        return false;
    *colonne = (int)u;
    *ligne = v.hauteur - 1 - (int)w;
    return true;
}

// Whether the zoomed area of image pixel (colonne, ligne) lies inside window
// pixel (x, y) (from the bottom-left), as the display places the image.
bool dans_le_pixel(const Vue &v, int colonne, int ligne, int x, int y)
{
    int px, py;
    position_image(v.fen_x, v.fen_y, v.zoom, v.largeur, v.hauteur, &px, &py);
    const double gauche = px - v.decal_x + colonne * v.zoom;
    const double bas = py - v.decal_y + (v.hauteur - 1 - ligne) * v.zoom;
    return gauche >= x && gauche + v.zoom <= x + 1 && bas >= y && bas + v.zoom <= y + 1;
}

// From zoom 1 up, the eraser takes the pixel that the display shows under
// the pointer. Below zoom 1 a window pixel covers several image pixels: the
// eraser takes one of those.
TEST(Vue, LaGommeVisePixelAffiche)
{
    for (const CasVue &c : cas_vues) {
        SCOPED_TRACE(c.nom);
        const Vue &v = c.v;
        for (int y = 0; y < v.fen_y; y++)
            for (int x = 0; x < v.fen_x; x++) {
                int ca, la, cg, lg;
                const int y_gl = v.fen_y - 1 - y;
                const bool affiche = pixel_affiche(v, x, y_gl, &ca, &la);
                const bool sous = pixel_sous_pointeur(&v, x, y, &cg, &lg);
                if (v.zoom >= 1) {
                    ASSERT_EQ(sous, affiche) << "pointer at " << x << ", " << y;
                    if (sous) {
                        ASSERT_EQ(cg, ca) << "pointer at " << x << ", " << y;
                        ASSERT_EQ(lg, la) << "pointer at " << x << ", " << y;
                    }
                } else if (sous) {
                    ASSERT_TRUE(dans_le_pixel(v, cg, lg, x, y_gl)) << "pointer at " << x << ", " << y;
                }
            }
    }
}

// The eraser's feedback rectangle for a square of image pixels covers
// exactly the window pixels that show one of them.
TEST(Vue, RectangleCouvreLesPixelsAffiches)
{
    for (const CasVue &c : cas_vues) {
        SCOPED_TRACE(c.nom);
        const Vue &v = c.v;
        // A square of 5 at a third of the image, cut at no edge.
        const int c0 = v.largeur / 3, r0 = v.hauteur / 3, c1 = std::min(c0 + 5, v.largeur),
                  r1 = std::min(r0 + 5, v.hauteur);
        double x0, y0, x1, y1;
        rectangle_fenetre(&v, c0, r0, c1, r1, &x0, &y0, &x1, &y1);
        for (int y = 0; y < v.fen_y; y++)
            for (int x = 0; x < v.fen_x; x++) {
                int col, lig;
                const bool montre = pixel_affiche(v, x, y, &col, &lig) && col >= c0 && col < c1 && lig >= r0 &&
                                    lig < r1;
                const bool couvert = x + 0.5 >= x0 && x + 0.5 < x1 && y + 0.5 >= y0 && y + 0.5 < y1;
                ASSERT_EQ(couvert, montre) << "window pixel " << x << ", " << y << " from the bottom";
            }
    }
}

// The part of the display buffer that is drawn gives the same picture as
// the whole buffer at the image's corner; its corner is a whole pixel.
TEST(Vue, PartieVisibleDonneLaMemeImage)
{
    for (const CasVue &c : cas_vues) {
        SCOPED_TRACE(c.nom);
        const Vue &v = c.v;
        Partie p;
        partie_visible(&v, &p);
        ASSERT_EQ(p.c0 % 16, 0);
        ASSERT_EQ(p.j0 % 16, 0);
        ASSERT_EQ(p.raster_x, std::floor(p.raster_x));
        ASSERT_EQ(p.raster_y, std::floor(p.raster_y));
        for (int y = 0; y < v.fen_y; y++)
            for (int x = 0; x < v.fen_x; x++) {
                int col, lig;
                const bool entier = pixel_affiche(v, x, y, &col, &lig);
                // The part drawn as glDrawPixels draws it.
                const double u = (x + 0.5 - p.raster_x) / v.zoom, w = (y + 0.5 - p.raster_y) / v.zoom;
                const bool partie = u >= 0 && w >= 0 && u < p.c1 - p.c0 && w < p.j1 - p.j0;
                ASSERT_EQ(partie, entier) << "window pixel " << x << ", " << y << " from the bottom";
                if (partie) {
                    ASSERT_EQ(p.c0 + (int)u, col);
                    ASSERT_EQ(v.hauteur - 1 - (p.j0 + (int)w), lig);
                }
            }
    }
}

// The rules of the eraser's placement stay as they were for the views they
// describe; the pan moves the image under the pointer; the top row is
// where the display puts it, also when the window's height and the image's
// do not halve alike.
TEST(Vue, PixelSousLePointeur)
{
    const struct {
        const char *nom;
        Vue v;
        int x, y;
        int colonne, ligne; // -1: off the image
    } cas[] = {
        {"zoom 1, x = px", {20, 20, 1.0, 10, 10, 0, 0}, 5, 5, 0, 0},
        {"zoom 1, x = px + largeur", {20, 20, 1.0, 10, 10, 0, 0}, 15, 5, -1, -1},
        {"zoom 1, au-dessus", {20, 20, 1.0, 10, 10, 0, 0}, 7, 4, -1, -1},
        {"zoom 2, decalage (7, 3)", {40, 40, 2.0, 20, 20, 0, 0}, 7, 3, 3, 1},
        {"zoom 0.5, decalage (7, 3)", {40, 40, 0.5, 20, 20, 0, 0}, 22, 18, 14, 6},
        {"hauteurs de parites differentes", {61, 48, 1.0, 61, 47, 0, 0}, 3, 1, 3, 0},
        {"2:1, deux fleches a droite", {750, 500, 2.0, 3000, 2000, 374, 0}, 101, 101, 237, 1800},
        {"2:1, puis une vers le haut", {750, 500, 2.0, 3000, 2000, 374, 125}, 101, 101, 237, 1738},
        {"2:1, coin haut droit de l'image", {750, 500, 2.0, 3000, 2000, 5250, 3500}, 749, 0, 2999, 0},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        int colonne = -1, ligne = -1;
        EXPECT_EQ(pixel_sous_pointeur(&c.v, c.x, c.y, &colonne, &ligne), c.colonne >= 0);
        if (c.colonne >= 0) {
            EXPECT_EQ(colonne, c.colonne);
            EXPECT_EQ(ligne, c.ligne);
        }
    }
}

// The probe's offsets are window pixels from the image's top-left corner
// as the display places it, never divided by the zoom.
TEST(Vue, DecalagesDeLaSonde)
{
    const struct {
        const char *nom;
        Vue v;
        int x, y;
        long long x0, y0;
    } cas[] = {
        {"zoom 1 a la taille de l'image", {64, 48, 1.0, 64, 48, 0, 0}, 10, 7, 10, 7},
        {"zoom 2, image au milieu", {700, 300, 2.0, 200, 60, 0, 0}, 450, 100, 300, 10},
        {"hauteurs de parites differentes", {61, 48, 1.0, 61, 47, 0, 0}, 3, 1, 3, 0},
        {"2:1 decalee", {750, 500, 2.0, 3000, 2000, 374, 125}, 0, 0, 374, 3375},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        long long x0, y0;
        decalage_sonde(&c.v, c.x, c.y, &x0, &y0);
        EXPECT_EQ(x0, c.x0);
        EXPECT_EQ(y0, c.y0);
    }
}

// The arrows move by a quarter of the window, only where the zoomed image
// is larger than it, never past the image's far edge; a window made larger
// or a zoom that shrinks the image pulls the view back inside.
TEST(Vue, DeplacementBorne)
{
    const struct {
        const char *nom;
        Vue v;
        int sens_x, sens_y;
        long long decal_x, decal_y;
    } cas[] = {
        {"deux a droite", {750, 500, 2.0, 3000, 2000, 187, 0}, 1, 0, 374, 0},
        {"un vers le haut", {750, 500, 2.0, 3000, 2000, 374, 0}, 0, 1, 374, 125},
        {"pas avant le bord gauche", {750, 500, 2.0, 3000, 2000, 100, 0}, -1, -1, 0, 0},
        {"pas au-dela du bord droit", {750, 500, 2.0, 3000, 2000, 5200, 3400}, 1, 1, 5250, 3500},
        {"l'image tient: pas de deplacement", {750, 500, 0.25, 3000, 2000, 0, 0}, 1, 1, 0, 0},
        {"un quart de pixel de trop ne se montre pas", {750, 500, 0.25, 3001, 2001, 0, 0}, 1, 1, 0, 0},
        {"1:16, plus large que la fenetre", {1024, 16, 0.0625, 40000, 10, 1300, 0}, 1, 0, 1476, 0},
        {"fenetre agrandie", {1500, 1000, 2.0, 1000, 600, 600, 300}, 0, 0, 500, 200},
        {"zoom reduit", {750, 500, 1.0, 3000, 2000, 5250, 3500}, 0, 0, 2250, 1500},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Vue v = c.v;
        deplacer_vue(&v, c.sens_x, c.sens_y);
        EXPECT_EQ(v.decal_x, c.decal_x);
        EXPECT_EQ(v.decal_y, c.decal_y);
    }
}

// A wheel notch moves by a tenth of the window, a drag by the pointer's own
// offset (the image follows the pointer); both stay inside the image.
TEST(Vue, DefilementEtGlisserBornes)
{
    const struct {
        const char *nom;
        Vue v;
        bool glisser;
        int x, y; // notches, or the pointer's offset (right and down)
        long long decal_x, decal_y;
    } cas[] = {
        {"un cran vers le haut", {750, 500, 2.0, 3000, 2000, 0, 0}, false, 0, 1, 0, 50},
        {"trois crans a droite", {750, 500, 2.0, 3000, 2000, 0, 0}, false, 3, 0, 225, 0},
        {"un cran a gauche et vers le bas", {750, 500, 2.0, 3000, 2000, 400, 400}, false, -1, -1, 325, 350},
        {"pas avant le bord", {750, 500, 2.0, 3000, 2000, 30, 20}, false, -1, -1, 0, 0},
        {"pas au-dela du bord", {750, 500, 2.0, 3000, 2000, 5200, 3480}, false, 1, 1, 5250, 3500},
        {"l'image tient", {750, 500, 0.25, 3000, 2000, 0, 0}, false, 1, 1, 0, 0},
        {"fenetre de 9 pixels: aucun", {9, 9, 1.0, 100, 100, 0, 0}, false, 1, 1, 0, 0},
        {"glisser a droite montre la gauche", {750, 500, 2.0, 3000, 2000, 400, 400}, true, 30, 0, 370, 400},
        {"glisser vers le bas montre le haut", {750, 500, 2.0, 3000, 2000, 400, 400}, true, 0, 45, 400, 445},
        {"glisser au-dela des bords", {750, 500, 2.0, 3000, 2000, 400, 400}, true, -9000, 9000, 5250, 3500},
        {"glisser une image qui tient", {750, 500, 0.125, 3000, 2000, 0, 0}, true, -40, 40, 0, 0},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Vue v = c.v;
        if (c.glisser)
            glisser_vue(&v, c.x, c.y);
        else
            defiler_vue(&v, c.x, c.y);
        EXPECT_EQ(v.decal_x, c.decal_x);
        EXPECT_EQ(v.decal_y, c.decal_y);
    }
}

// A zoom about the pointer keeps the image pixel under it: from every
// window pixel of views far from the image's edges, at each step of the
// menu up and down. Zooming out, the window pixel then covers the pixel it
// showed among the others.
TEST(Vue, ZoomAutourDuPointeur)
{
    const Vue vues[] = {
        {100, 80, 1.0, 1000, 800, 400, 300},
        {100, 80, 2.0, 1000, 800, 801, 603},
        {90, 70, 4.0, 500, 400, 1001, 777},
        {100, 80, 0.5, 1000, 800, 150, 101},
    };
    for (const Vue &v : vues)
        for (const double facteur : {2.0, 0.5}) {
            SCOPED_TRACE("zoom " + std::to_string(v.zoom) + " by " + std::to_string(facteur));
            for (int y = 0; y < v.fen_y; y++)
                for (int x = 0; x < v.fen_x; x++) {
                    int c, l, c2, l2;
                    ASSERT_TRUE(pixel_sous_pointeur(&v, x, y, &c, &l));
                    Vue n = v;
                    zoomer_vue(&n, v.zoom * facteur, x, y);
                    ASSERT_EQ(n.zoom, v.zoom * facteur);
                    ASSERT_TRUE(pixel_sous_pointeur(&n, x, y, &c2, &l2));
                    // The pixels one window pixel covers at the new zoom.
                    const int k = n.zoom < 1 ? (int)(1 / n.zoom) : 1;
                    ASSERT_TRUE(c >= c2 && c < c2 + k && l >= l2 && l < l2 + k)
                        << "pointer at " << x << ", " << y << ": " << c << ", " << l << " became " << c2
                        << ", " << l2;
                }
        }
}

// Near the edges the zoomed view is bounded as every view is: the image
// point stays under the pointer only as far as the image reaches.
TEST(Vue, ZoomAutourDuPointeurBorne)
{
    const struct {
        const char *nom;
        Vue v;
        double z;
        int x, y;
        long long decal_x, decal_y;
    } cas[] = {
        // 1:1 to 2:1 with the pointer at (30, 20) of a 3000 x 2000 image
        // that starts at the window's lower-left corner: the pointed point,
        // column 30 and 480 rows above the image's bottom, is then 60 and
        // 960 pixels from the image's left and bottom edges, under the
        // pointer again when the image moves 30 left and 480 down.
        {"au coin du depart", {750, 500, 1.0, 3000, 2000, 0, 0}, 2.0, 30, 20, 30, 480},
        // The pointer's corner on the bottom row is one pixel up.
        {"pointeur au coin bas gauche", {750, 500, 1.0, 3000, 2000, 0, 0}, 2.0, 0, 499, 0, 1},
        {"l'image tient ensuite: centree", {750, 500, 0.5, 3000, 2000, 800, 300}, 0.25, 100, 100, 0, 0},
        {"vers le coin haut droit", {750, 500, 1.0, 3000, 2000, 2250, 1500}, 2.0, 749, 0, 5249, 3500},
        {"1:2 a 1:1", {100, 100, 0.5, 1000, 1000, 101, 101}, 1.0, 51, 50, 253, 252},
        // 301 / 2: the corner 150.5 pixels left, taken at 150.
        {"1:1 a 1:2, une moitie", {100, 100, 1.0, 1000, 1000, 301, 0}, 0.5, 0, 99, 150, 0},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Vue v = c.v;
        zoomer_vue(&v, c.z, c.x, c.y);
        EXPECT_EQ(v.zoom, c.z);
        EXPECT_EQ(v.decal_x, c.decal_x);
        EXPECT_EQ(v.decal_y, c.decal_y);
    }
}

// ---------------------------------------------------------------------------
// Windows on the screen

TEST(Fenetres, VueInitiale)
{
    const struct {
        const char *nom;
        int largeur, hauteur, ecran_x, ecran_y;
        double zoom;
        Cadre fenetre;
    } cas[] = {
        {"tient: comme avant", 61, 47, 1280, 1024, 1.0, {50, 50, 61, 47}},
        {"un pixel: 16 x 16", 1, 1, 1024, 768, 1.0, {50, 50, 16, 16}},
        {"etroite", 2, 40, 1024, 768, 1.0, {50, 50, 16, 40}},
        {"tient sans la marge", 1000, 700, 1024, 768, 1.0, {24, 50, 1000, 700}},
        {"la taille de l'ecran", 1024, 768, 1024, 768, 1.0, {0, 0, 1024, 768}},
        {"3000 x 2000 a 1:4", 3000, 2000, 1024, 768, 0.25, {50, 50, 750, 500}},
        {"un pixel de plus compte", 3001, 2001, 1024, 768, 0.25, {50, 50, 751, 501}},
        {"2048 x 2048 a 1:2", 2048, 2048, 1920, 1200, 0.5, {50, 50, 1024, 1024}},
        {"1:8", 8000, 4000, 1024, 768, 0.125, {24, 50, 1000, 500}},
        {"haute et etroite", 10, 2000, 1024, 768, 0.25, {50, 50, 16, 500}},
        {"trop large meme a 1:16", 40000, 10, 1024, 768, 0.0625, {0, 50, 1024, 16}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        double z = 0;
        Cadre f = {-1, -1, -1, -1};
        vue_initiale(c.largeur, c.hauteur, c.ecran_x, c.ecran_y, &z, &f);
        EXPECT_EQ(z, c.zoom);
        EXPECT_EQ(f.x, c.fenetre.x);
        EXPECT_EQ(f.y, c.fenetre.y);
        EXPECT_EQ(f.largeur, c.fenetre.largeur);
        EXPECT_EQ(f.hauteur, c.fenetre.hauteur);
    }
}

TEST(Fenetres, CadreAnnexe)
{
    const struct {
        const char *nom;
        long long x;
        int y, largeur, hauteur;
        Cadre principal;
        std::vector<Cadre> autres;
        int ecran_x, ecran_y;
        Cadre attendu;
    } cas[] = {
        {"a sa place", 121, 50, 300, 256, {50, 50, 61, 47}, {}, 1280, 1024, {121, 50, 300, 256}},
        {"a cote", 2108, 350, 300, 130, {50, 50, 512, 512}, {}, 1024, 768, {572, 350, 300, 130}},
        {"a cote, remontee", 121, 350, 300, 130, {50, 50, 61, 47}, {}, 1024, 400, {121, 270, 300, 130}},
        // 3000 x 2000 at 1:4, the main window moved up to leave room below.
        {"dessous", 3060, 50, 300, 256, {50, 2, 750, 500}, {}, 1024, 768, {724, 512, 300, 256}},
        {"dessous, a cote de l'histogramme", 3060, 350, 300, 130, {50, 2, 750, 500}, {{724, 512, 300, 256}}, 1024,
         768, {414, 512, 300, 130}},
        // 40000 x 64 at 1:16: below, the threshold window at its own height
        // under the histogram window.
        {"bande: dessous", (long long)INT_MAX + 60, 50, 300, 256, {0, 50, 1024, 16}, {}, 1024, 768,
         {724, 76, 300, 256}},
        {"bande: seuils sous l'histogramme", 40060, 350, 300, 130, {0, 50, 1024, 16}, {{724, 76, 300, 256}}, 1024,
         768, {724, 350, 300, 130}},
        {"bande: messages sous les seuils", 40060, 500, 400, 150, {0, 50, 1024, 16},
         {{724, 76, 300, 256}, {724, 350, 300, 130}}, 1024, 768, {624, 500, 400, 150}},
        {"a cote, sous l'histogramme", 121, 50, 300, 130, {50, 50, 61, 47}, {{121, 50, 300, 256}}, 1280, 1024,
         {121, 316, 300, 130}},
        // Neither right nor below: the largest free part, here left of it
        // or above it.
        {"a gauche", 1800, 50, 300, 256, {700, 50, 320, 700}, {}, 1024, 768, {400, 50, 300, 256}},
        {"au-dessus", 1800, 50, 300, 130, {0, 200, 1024, 500}, {}, 1024, 768, {724, 50, 300, 130}},
        {"dessous plutot que par-dessus", 3060, 350, 300, 130, {50, 50, 750, 500}, {{724, 0, 300, 256}}, 1024, 768,
         {724, 560, 300, 130}},
        // No room anywhere: over the main window, from the top-right corner.
        {"pas de place: en haut a droite", 3060, 50, 300, 256, {50, 50, 750, 500}, {}, 1024, 768,
         {724, 0, 300, 256}},
        {"pas de place, le coin occupe: plus bas", 3060, 350, 300, 256, {50, 50, 750, 500}, {{724, 0, 300, 256}},
         1024, 768, {724, 266, 300, 256}},
        {"pas de place, jamais le quart en bas a gauche", 900, 0, 500, 500, {0, 0, 1000, 700}, {}, 1000, 700,
         {500, 0, 500, 500}},
        {"ecran plus etroit que la fenetre", 121, 50, 300, 256, {0, 50, 200, 16}, {}, 200, 768, {0, 0, 300, 256}},
        {"ecran inconnu", 40060, 350, 300, 130, {50, 50, 8192, 16}, {}, 0, 0, {40060, 350, 300, 130}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        const Cadre r = cadre_annexe(c.x, c.y, c.largeur, c.hauteur, &c.principal, c.autres.data(),
                                     (int)c.autres.size(), c.ecran_x, c.ecran_y);
        EXPECT_EQ(r.x, c.attendu.x);
        EXPECT_EQ(r.y, c.attendu.y);
        EXPECT_EQ(r.largeur, c.attendu.largeur);
        EXPECT_EQ(r.hauteur, c.attendu.hauteur);
    }
}

// The main window moves up or left, as little as it takes, only when that
// makes room right of it or below it for the histogram window.
TEST(Fenetres, FairePlaceAnnexes)
{
    const struct {
        const char *nom;
        Cadre principal;
        int ecran_x, ecran_y;
        Cadre attendu;
    } cas[] = {
        {"place a droite", {50, 50, 61, 47}, 1024, 768, {50, 50, 61, 47}},
        {"place dessous", {0, 50, 1024, 16}, 1024, 768, {0, 50, 1024, 16}},
        {"monte de 48", {50, 50, 750, 500}, 1024, 768, {50, 2, 750, 500}},
        {"recule plutot que monter", {50, 50, 700, 700}, 1024, 768, {14, 50, 700, 700}},
        {"aucune place a faire", {24, 50, 1000, 700}, 1024, 768, {24, 50, 1000, 700}},
        {"ecran inconnu", {50, 50, 8192, 16}, 0, 0, {50, 50, 8192, 16}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Cadre f = c.principal;
        faire_place_annexes(&f, 300, 256, c.ecran_x, c.ecran_y);
        EXPECT_EQ(f.x, c.attendu.x);
        EXPECT_EQ(f.y, c.attendu.y);
        EXPECT_EQ(f.largeur, c.attendu.largeur);
        EXPECT_EQ(f.hauteur, c.attendu.hauteur);
    }
}

// ---------------------------------------------------------------------------
// The reduced display buffer

// The block mean as the view defines it, from the image itself: window
// pixel (bx, by), by from the bottom, covers columns k bx .. k bx + k - 1
// and the rows k by .. k by + k - 1 counted up from the bottom row, cut at
// the image's edges; the sum of their low bytes over their number,
// truncated.
std::vector<unsigned char> moyennes_blocs(const Image &im, int k)
{
    const int lr = (im.width + k - 1) / k, hr = (im.height + k - 1) / k;
    std::vector<unsigned char> r((size_t)lr * hr);
    for (int by = 0; by < hr; by++)
        for (int bx = 0; bx < lr; bx++) {
            long somme = 0, n = 0;
            for (int d = by * k; d < std::min(im.height, by * k + k); d++)
                for (int x = bx * k; x < std::min(im.width, bx * k + k); x++) {
                    somme += im.data[(size_t)(im.height - 1 - d) * im.width + x] & 0xFF;
                    n++;
                }
            r[(size_t)by * lr + bx] = (unsigned char)(somme / n);
        }
    return r;
}

TEST(TamponReduit, MoyenneDesBlocs)
{
    const struct {
        int largeur, hauteur, k;
    } cas[] = {{64, 48, 2}, {61, 47, 4}, {100, 37, 8}, {33, 70, 16}, {5, 3, 8}, {1, 1, 16}, {1000, 9, 4}};
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << c.largeur << " x " << c.hauteur << " at 1:" << c.k);
        // Levels outside 0..255 too: the low byte counts.
        Image im = image_aleatoire_bits(c.largeur, c.hauteur, 7, 16);
        std::vector<unsigned char> tampon(im.size);
        RemplirTampon(&im, tampon.data());
        const std::vector<unsigned char> attendu = moyennes_blocs(im, c.k);
        std::vector<unsigned char> r(attendu.size(), 1);
        reduire_tampon(tampon.data(), im.width, im.height, c.k, r.data());
        EXPECT_EQ(r, attendu);
        LibererImage(&im);
    }
    // A one-pixel black line on white stays a line at 1:8: its blocks
    // hold 7 white pixels out of 8 in a row, a level of 223.
    Image im = image_de(std::vector<std::vector<int>>(32, std::vector<int>(32, 255)));
    for (int x = 0; x < 32; x++)
        im.data[10 * 32 + x] = 0;
    std::vector<unsigned char> tampon(im.size), r(16);
    RemplirTampon(&im, tampon.data());
    reduire_tampon(tampon.data(), 32, 32, 8, r.data());
    for (int by = 0; by < 4; by++)
        for (int bx = 0; bx < 4; bx++)
            EXPECT_EQ(r[by * 4 + bx], by == 2 ? 223 : 255) << bx << ", " << by;
    LibererImage(&im);
}

// Itmp's reduced buffers, one per factor, follow the eraser's rectangles,
// each refilled alone, and BasculeImage makes them anew: always the
// reduction of the whole buffer.
TEST(TamponReduit, SuitLesRectangles)
{
    Image im = image_aleatoire(75, 41, 5);
    std::vector<unsigned char> tampon(im.size);
    BasculeImage(&im, tampon.data());
    const int facteurs[] = {2, 4, 8, 16};
    const unsigned char *r[4];
    for (int i = 0; i < 4; i++) {
        r[i] = tampon_reduit(&Itmp_reduit, Itmp, im.width, im.height, facteurs[i]);
        ASSERT_NE(r[i], nullptr);
    }
    for (Carre c : {Carre{0, 0, 5}, Carre{72, 3, 9}, Carre{10, 38, 9}, Carre{74, 40, 1}, Carre{33, 17, 4}}) {
        SCOPED_TRACE(testing::Message() << "square at " << c.x << ", " << c.y);
        const int l = std::min(c.t, im.width - c.x), ht = std::min(c.t, im.height - c.y);
        ASSERT_EQ(commande_Gomme(&im, c.x, c.y, c.t), 0);
        BasculeRectangle(&im, Itmp, c.x, c.y, l, ht);
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(testing::Message() << "1:" << facteurs[i]);
            ASSERT_EQ(tampon_reduit(&Itmp_reduit, Itmp, im.width, im.height, facteurs[i]), r[i]);
            const std::vector<unsigned char> attendu = moyennes_blocs(im, facteurs[i]);
            ASSERT_EQ(std::vector<unsigned char>(r[i], r[i] + attendu.size()), attendu);
        }
    }
    Image autre = image_aleatoire(75, 41, 6);
    BasculeImage(&autre, tampon.data());
    for (int i = 0; i < 4; i++) {
        const unsigned char *n = tampon_reduit(&Itmp_reduit, Itmp, im.width, im.height, facteurs[i]);
        const std::vector<unsigned char> attendu = moyennes_blocs(autre, facteurs[i]);
        EXPECT_EQ(std::vector<unsigned char>(n, n + attendu.size()), attendu) << "1:" << facteurs[i];
    }
    Itmp = nullptr;
    perimer_reduit(&Itmp_reduit);
    LibererImage(&im);
    LibererImage(&autre);
}

// ---------------------------------------------------------------------------
// The eraser's refresh

// Paints the square (cut at the edges) as the eraser does, and keeps in
// *avant the values it replaced; *l and *ht get the cut sides.
void peindre(Image *im, Carre c, std::vector<Pixel> *avant, int *l, int *ht)
{
    *l = std::min(c.t, im->width - c.x);
    *ht = std::min(c.t, im->height - c.y);
    avant->clear();
    for (int i = 0; i < *ht; i++)
        for (int j = 0; j < *l; j++)
            avant->push_back(im->data[(c.y + i) * im->width + c.x + j]);
    ASSERT_EQ(commande_Gomme(im, c.x, c.y, c.t), 0);
}

void attendu_egal(const Hist &obtenu, const Hist &attendu)
{
    EXPECT_EQ(obtenu.ClasseMax, attendu.ClasseMax);
    EXPECT_EQ(obtenu.Max, attendu.Max);
    EXPECT_EQ(obtenu.NbPixels, attendu.NbPixels);
    for (int v = 0; v < NBNIVGRIS; v++)
        ASSERT_EQ(obtenu.t[v], attendu.t[v]) << "level " << v;
}

// Steps of the eraser, one after the other, each updating the histogram
// from the last: after every one it is what the whole computation gives,
// the first level to reach the top count included. Few levels make ties
// frequent; levels outside 0..255 count nowhere.
TEST(RafraichirRectangle, HistogrammeCommeLeCalculEntier)
{
    const struct {
        const char *nom;
        Image im;
        std::vector<Carre> carres;
    } cas[] = {
        // After the first step 5, 7 and 9 tie at 3 and 9 got there first;
        // after the second 7 and 9; after the third 7 and 255, and 255 got
        // there first; the last leaves 255 alone at the top.
        {"ex aequo", image_de({{5, 9, 5, 9}, {9, 5, 7, 7}, {7, 7, 0, 0}}),
         {{2, 1, 1}, {0, 0, 1}, {3, 0, 1}, {2, 2, 2}}},
        {"hors de 0..255", image_de({{-1, 300, 7}, {7, 256, -32768}}), {{0, 0, 2}, {1, 1, 5}}},
        {"peu de niveaux", image_aleatoire_bits(37, 23, 4, 2),
         {{0, 0, 5}, {30, 20, 9}, {36, 22, 3}, {12, 7, 4}, {5, 19, 9}, {20, 0, 1}}},
        {"aleatoire", image_aleatoire(64, 48, 11), {{3, 4, 5}, {60, 44, 9}, {63, 47, 5}, {0, 40, 9}}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Image im = c.im;
        Hist inc;
        calculer_histogramme(&im, &inc);
        for (const Carre &k : c.carres) {
            SCOPED_TRACE(testing::Message() << "square at " << k.x << ", " << k.y);
            std::vector<Pixel> avant;
            int l, ht;
            peindre(&im, k, &avant, &l, &ht);
            histogramme_rectangle(&inc, &im, k.x, k.y, l, ht, avant.data());
            Hist entier;
            calculer_histogramme(&im, &entier);
            attendu_egal(inc, entier);
        }
        LibererImage(&im);
    }
}

// The display buffer's rectangle refilled alone gives the buffer of the
// whole image, the bottom row first, the low 8 bits.
TEST(RafraichirRectangle, TamponCommeLeBasculementEntier)
{
    Image im = image_aleatoire_bits(29, 17, 8, 16);
    std::vector<unsigned char> tampon(im.size), entier(im.size);
    BasculeImage(&im, tampon.data());
    for (Carre k : {Carre{0, 0, 5}, Carre{26, 3, 9}, Carre{10, 14, 9}, Carre{28, 16, 1}}) {
        SCOPED_TRACE(testing::Message() << "square at " << k.x << ", " << k.y);
        std::vector<Pixel> avant;
        int l, ht;
        peindre(&im, k, &avant, &l, &ht);
        BasculeRectangle(&im, tampon.data(), k.x, k.y, l, ht);
        BasculeImage(&im, entier.data());
        ASSERT_EQ(tampon, entier);
    }
    LibererImage(&im);
}

// The working-file write gives EcrireImage's bytes, rows in several blocks
// included, and replaces the previous file without touching it: another
// name of that file keeps its content, and no temporary file is left.
TEST(RafraichirRectangle, FichierDeTravail)
{
    DossierTemporaire d;
    const std::string cible = d.fichier("tmp.pgm"), autre = d.fichier("autre.pgm"), ref = d.fichier("ref");
    for (auto [w, hh] : {std::pair{3, 2}, std::pair{2048, 300}, std::pair{1, 0}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << hh);
        Image im = image_aleatoire_bits(w, hh, 5, 16);
        ASSERT_EQ(EcrireImage(ref.c_str(), &im), 0);
        ecrire_octets(cible, "ancien");
        ASSERT_EQ(link(cible.c_str(), autre.c_str()), 0);
        CaptureMessages m;
        ASSERT_EQ(EcrireFichierTravail(cible.c_str(), &im), 0);
        EXPECT_EQ(m.texte(), "");
        EXPECT_EQ(lire_octets(cible), lire_octets(ref));
        EXPECT_EQ(lire_octets(autre), "ancien");
        std::vector<std::string> noms;
        for (const auto &e : std::filesystem::directory_iterator(d.chemin))
            noms.push_back(e.path().filename());
        std::sort(noms.begin(), noms.end());
        EXPECT_EQ(noms, (std::vector<std::string>{"autre.pgm", "ref", "tmp.pgm"}));
        std::filesystem::remove(autre);
        LibererImage(&im);
    }
    // A new file, and a failure named after the target.
    std::filesystem::remove(cible);
    Image im = image_aleatoire(4, 4, 1);
    ASSERT_EQ(EcrireFichierTravail(cible.c_str(), &im), 0);
    ASSERT_EQ(EcrireImage(ref.c_str(), &im), 0);
    EXPECT_EQ(lire_octets(cible), lire_octets(ref));
    CaptureMessages m;
    const std::string absent = d.fichier("absent/tmp.pgm");
    EXPECT_EQ(EcrireFichierTravail(absent.c_str(), &im), -1);
    EXPECT_EQ(m.texte(), "ERREUR fopen(" + absent + ")\n");
    LibererImage(&im);
}

} // namespace
