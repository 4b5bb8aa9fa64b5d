// The threshold window, the eraser and the gradient probe as a user drives
// them: the real program under an Xvfb of each test's own, the pointer moved
// by xdotool, and the results read back from window captures and from the
// working files. Expected pictures and files are computed in-process with
// the library's own functions on the start image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filtre.h"
#include "gui.h"
#include "image.h"
#include "memoire.h"
#include "support.h"

namespace {

using gui::Capture;
using gui::fichier_de;
using gui::Rect;

struct Point {
    int x, y;
};

// Three rectangles, bright, middling and dim, on a gentle horizontal
// gradient: their edges give ridges of three strengths in the contour
// image, so that each threshold used below keeps a different set of them;
// and the gradient is nowhere zero, so that the probe's angle and length
// vary from place to place.
Image bords(int largeur, int hauteur)
{
    const int niveaux[3] = {230, 130, 95};
    const int marge = largeur / 16, pas = largeur * 5 / 16, cote = largeur * 3 / 16;
    Image im;
    CreerImage(&im, largeur, hauteur);
    for (int y = 0; y < hauteur; y++)
        for (int x = 0; x < largeur; x++) {
            const int k = (x - marge) / pas;
            const bool rectangle = x >= marge && k < 3 && (x - marge) % pas < cote && y >= hauteur / 4 &&
                                   y < 2 * hauteur / 3;
            im.data[y * largeur + x] = (Pixel)(rectangle ? niveaux[k] : 30 + x * 20 / largeur);
        }
    return im;
}

// The contour image "Image Contour" stores in "tmps.pgm", and the cycle's
// result for the thresholds (sb, sh).
Image contour_de(const Image &depart)
{
    CaptureMessages silence;
    Image c = copie_image(depart);
    EXPECT_EQ(commande_Contour(&c), 0);
    return c;
}

Image seuillage(const Image &contour, int sb, int sh)
{
    Image r = copie_image(contour);
    EXPECT_EQ(commande_Seuillage(&r, sb, sh), 0);
    return r;
}

size_t occurrences(const std::string &texte, const std::string &motif)
{
    size_t n = 0;
    for (size_t p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1))
        n++;
    return n;
}

// A run of the program on a start image whose first picture is on the
// screen: the tools draw over it.
class Outils : public gui::Session {
protected:
    void ouvrir_sur(Image im)
    {
        ASSERT_NO_FATAL_FAILURE(demarrer("depart.pgm", im));
        attendre_affichage(depart);
    }
};

// Press `bouton` at the first point of `chemin` (window coordinates of the
// window at `g`), move through the others one motion event each, release at
// the last.
bool glisser(const gui::ServeurX &x, const Rect &g, int bouton, const std::vector<Point> &chemin)
{
    if (!x.appuyer(g.x + chemin[0].x, g.y + chemin[0].y, bouton))
        return false;
    for (size_t i = 1; i < chemin.size(); i++)
        if (!x.deplacer(g.x + chemin[i].x, g.y + chemin[i].y))
            return false;
    const Point &fin = chemin.back();
    return x.relacher(g.x + fin.x, g.y + fin.y, bouton);
}

// ---------------------------------------------------------------------------
// Threshold window

const int SLIDE_L = 300, SLIDE_H = 130;

// A point of the threshold window from its drawing coordinates (origin at
// the bottom left) to the pointer's (origin at the top left).
Point slide(int x, int yf)
{
    return {x, SLIDE_H - yf};
}

// A line drawn through (x, y) on integer coordinates: blue there, give or
// take one pixel of rasterisation in each direction.
bool bleu_pres(const Capture &c, int x, int y)
{
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            if (c.pixel_gl(x + dx, y + dy) == gui::BLEU)
                return true;
    return false;
}

bool noir_dans(const Capture &c, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            if (c.pixel_gl(x, y) == gui::NOIR)
                return true;
    return false;
}

// Why the capture is not the threshold window with the cursors at sh and
// sb ("" when it is): the two tracks, each cursor's blue quad from x
// value + 20 to value + 30 with its white mark at value + 24 and nothing
// else blue inside its track, and the two texts.
std::string ecart_slide(const Capture &c, int sh, int sb)
{
    if (c.largeur != SLIDE_L || c.hauteur != SLIDE_H)
        return "size " + std::to_string(c.largeur) + "x" + std::to_string(c.hauteur);
    struct Piste {
        int bas, valeur;
        const char *nom;
    };
    for (const Piste &p : {Piste{100, sh, "high"}, Piste{70, sb, "low"}}) {
        const std::string nom = p.nom;
        for (int x = 19; x <= 285; x++)
            if (!bleu_pres(c, x, p.bas) || !bleu_pres(c, x, p.bas + 20))
                return nom + " track: edge missing at x " + std::to_string(x);
        for (int y = p.bas; y <= p.bas + 20; y++)
            if (!bleu_pres(c, 19, y) || !bleu_pres(c, 285, y))
                return nom + " track: side missing at y " + std::to_string(y);
        const int q = p.valeur + 20, mark = p.valeur + 24;
        for (int y = p.bas + 3; y <= p.bas + 17; y++) {
            const std::string ligne = nom + " cursor, row " + std::to_string(y) + ": ";
            for (int x = 22; x <= 282; x++) {
                const bool quad = x >= q + 1 && x <= q + 8 && (x < mark - 1 || x > mark + 1);
                const bool hors = x < q - 1 || x > q + 10;
                if (quad && !(c.pixel_gl(x, y) == gui::BLEU))
                    return ligne + "not blue at x " + std::to_string(x);
                if (hors && !(c.pixel_gl(x, y) == gui::BLANC))
                    return ligne + "not white at x " + std::to_string(x);
            }
            if (!(c.pixel_gl(mark - 1, y) == gui::BLANC || c.pixel_gl(mark, y) == gui::BLANC ||
                  c.pixel_gl(mark + 1, y) == gui::BLANC))
                return ligne + "no white mark at x " + std::to_string(mark);
        }
    }
    // The texts' baselines are at y 50 and 35; Helvetica 10 rises about 8
    // pixels above them.
    if (!noir_dans(c, 19, 120, 49, 60))
        return "no text at (19, 50)";
    if (!noir_dans(c, 19, 120, 34, 45))
        return "no text at (19, 35)";
    return "";
}

class Seuils : public Outils {
protected:
    unsigned long fen_slide = 0;
    Rect geo_slide;
    Image contour = {0, 0, 0, nullptr};
    std::string octets_contour;

    ~Seuils() override { LibererImage(&contour); }

    // "Image Contour" on the start image: the threshold window opens at
    // its place and size with both cursors at 50, "tmps.pgm" holds the
    // contour image, and the first cycle's result is in "tmp.pgm" and on
    // the screen.
    void ouvrir()
    {
        ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(64, 48)));
        contour = contour_de(depart);
        octets_contour = fichier_de(rep, contour);
        ASSERT_TRUE(commande(gui::IMAGE_CONTOUR));
        fen_slide = x.attendre_fenetre("seuil d'hysteresis");
        ASSERT_NE(fen_slide, 0u);
        ASSERT_TRUE(x.geometrie(fen_slide, &geo_slide));
        EXPECT_EQ(geo_slide, (Rect{depart.width + 60, 350, SLIDE_L, SLIDE_H}));
        attendre_curseurs(50, 50);
        attendre_resultat(50, 50);
    }

    void attendre_curseurs(int sh, int sb)
    {
        Capture c;
        EXPECT_TRUE(x.attendre_capture(
            fen_slide, [&](const Capture &k) { return ecart_slide(k, sh, sb).empty(); }, &c))
            << ecart_slide(c, sh, sb);
    }

    // The cycle's result for (sb, sh) in "tmp.pgm" and in the main window;
    // "tmps.pgm" still the contour image.
    void attendre_resultat(int sb, int sh)
    {
        Image r = seuillage(contour, sb, sh);
        attendre_fichier("tmp.pgm", fichier_de(rep, r));
        attendre_affichage(r);
        LibererImage(&r);
        EXPECT_EQ(fichier("tmps.pgm"), octets_contour);
    }

    bool glisser_slide(const std::vector<Point> &chemin) { return glisser(x, geo_slide, 1, chemin); }
};

// The fixture's thresholds must matter, or the tests below would not see
// a cycle that ignored them.
TEST(SeuilsFixture, LesSeuilsChangentLeResultat)
{
    Image depart = bords(64, 48), contour = contour_de(depart);
    Image a = seuillage(contour, 50, 50), b = seuillage(contour, 50, 255), c = seuillage(contour, 50, 76);
    EXPECT_NE(lignes_de(a), lignes_de(b));
    EXPECT_NE(lignes_de(a), lignes_de(c));
    EXPECT_NE(lignes_de(b), lignes_de(c));
    for (Image *im : {&depart, &contour, &a, &b, &c})
        LibererImage(im);
}

// The high cursor dragged from its mark to x = 279 in steps: the threshold
// becomes 255, the release re-thresholds the stored contour image, and the
// result is in "tmp.pgm" and in the main window.
TEST_F(Seuils, GlisserHautJusquA255)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    std::vector<Point> chemin;
    for (int x = 74; x < 279; x += 25)
        chemin.push_back(slide(x, 110));
    chemin.push_back(slide(279, 110));
    ASSERT_TRUE(glisser_slide(chemin));
    attendre_curseurs(255, 50);
    attendre_resultat(50, 255);
    quitter();
}

// Past x = 279 the threshold keeps its last accepted value: from x = 100
// straight to x = 300 it stays at 76. A click away from both cursors then
// runs the cycle again with the same thresholds.
TEST_F(Seuils, AuDelaGardeLaDerniereValeurPuisClicAilleurs)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    ASSERT_TRUE(glisser_slide({slide(74, 110), slide(100, 110), slide(300, 110)}));
    attendre_curseurs(76, 50);
    attendre_resultat(50, 76);

    // Emptied here, "tmp.pgm" shows when the next cycle has written it.
    ecrire_octets(rep.chemin_de("tmp.pgm"), "");
    ASSERT_TRUE(glisser_slide({slide(200, 60)}));
    attendre_resultat(50, 76);
    attendre_curseurs(76, 50);
    quitter();
}

// With "tmps.pgm" and "tmp.pgm" turned into directories, the cycle can
// neither read the contour image back nor write its result: it says so,
// thresholds the contour image it kept in memory, and that result is the
// working image on the screen and in what "Enregistrer" saves.
TEST_F(Seuils, FichiersDeTravailIllisibles)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    for (const char *nom : {"tmps.pgm", "tmp.pgm"}) {
        ASSERT_EQ(std::remove(rep.chemin_de(nom).c_str()), 0);
        ASSERT_EQ(mkdir(rep.chemin_de(nom).c_str(), 0755), 0);
    }
    const size_t lignes_avant = prog->sortie().size();
    ASSERT_TRUE(glisser_slide({slide(74, 110), slide(124, 110)}));
    attendre_curseurs(100, 50);
    Image r = seuillage(contour, 50, 100);
    attendre_affichage(r);
    EXPECT_NE(prog->sortie().find("ERREUR", lignes_avant), std::string::npos) << prog->sortie();
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, r));
    LibererImage(&r);
    quitter();
}

// "tmps.pgm" and "tmp.pgm" directories before "Image Contour": neither
// working file can be written. The command says so for each, in that
// order, and its result, the contour image kept thresholded, is the
// working image.
TEST_F(Seuils, ContourSansFichiersDeTravail)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(64, 48)));
    contour = contour_de(depart);
    for (const char *nom : {"tmps.pgm", "tmp.pgm"}) {
        std::remove(rep.chemin_de(nom).c_str());
        ASSERT_EQ(mkdir(rep.chemin_de(nom).c_str(), 0755), 0);
    }
    const size_t avant = prog->sortie().size();
    ASSERT_TRUE(commande(gui::IMAGE_CONTOUR));
    Image r = seuillage(contour, 50, 50);
    attendre_affichage(r);
    const std::string attendu = "max 847, min 0\nalpha:0.300472, beta:0.500000\nnorme max:255.000000\n"
                                "ERREUR fwrite()\nERREUR fwrite()\n";
    EXPECT_TRUE(gui::attendre([&] { return prog->sortie().size() >= avant + attendu.size(); }));
    EXPECT_EQ(prog->sortie().substr(avant), attendu);
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, r));
    LibererImage(&r);
    quitter();
}

// Another program in the same directory rewrites "tmps.pgm" with a larger
// image between two cycles: the next cycle says so and thresholds the
// contour image kept in memory; the working image, the screen and the save
// are this run's, at its own size.
TEST_F(Seuils, TmpsReecritParUnAutreProgramme)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    Image autre = image_aleatoire(200, 150, 12);
    ASSERT_EQ(EcrireImage(rep.chemin_de("tmps.pgm").c_str(), &autre), 0);
    ASSERT_TRUE(glisser_slide({slide(74, 110), slide(124, 110)}));
    attendre_curseurs(100, 50);
    Image r = seuillage(contour, 50, 100);
    attendre_fichier("tmp.pgm", fichier_de(rep, r));
    attendre_affichage(r);
    EXPECT_NE(prog->sortie().find("Attention: tmps.pgm a ete change par un autre programme"), std::string::npos)
        << prog->sortie();
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, r));
    LibererImage(&r);
    LibererImage(&autre);
    quitter();
}

// A FIFO planted as "tmps.pgm" and a link planted as "tmp.pgm" between two
// cycles: the cycle neither blocks on the FIFO nor writes through the link
// (its target keeps its bytes); it thresholds the contour image it keeps,
// and "tmp.pgm" becomes a file of its own again.
TEST_F(Seuils, FifoEtLienPlantes)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    ASSERT_EQ(std::remove(rep.chemin_de("tmps.pgm").c_str()), 0);
    ASSERT_EQ(mkfifo(rep.chemin_de("tmps.pgm").c_str(), 0644), 0);
    ecrire_octets(rep.chemin_de("cible.txt"), "a garder");
    ASSERT_EQ(std::remove(rep.chemin_de("tmp.pgm").c_str()), 0);
    ASSERT_EQ(symlink("cible.txt", rep.chemin_de("tmp.pgm").c_str()), 0);
    ASSERT_TRUE(glisser_slide({slide(74, 110), slide(124, 110)}));
    attendre_curseurs(100, 50);
    Image r = seuillage(contour, 50, 100);
    attendre_affichage(r);
    attendre_fichier("tmp.pgm", fichier_de(rep, r));
    struct stat st;
    ASSERT_EQ(lstat(rep.chemin_de("tmp.pgm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fichier("cible.txt"), "a garder");
    LibererImage(&r);
    quitter();
}

// Another program rewrites "tmp.pgm" with a larger image over and over
// while the thresholds go back and forth: each cycle's result on the screen
// is this run's own, whatever it read back from "tmp.pgm".
TEST_F(Seuils, TmpReecritPendantLesCycles)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    Image autre = image_aleatoire(200, 150, 13);
    const std::string octets_autre = fichier_de(rep, autre);
    std::atomic<bool> fini{false};
    std::thread autre_programme([&] {
        const std::string t = rep.chemin_de("autre.tmp"), cible = rep.chemin_de("tmp.pgm");
        while (!fini) {
            ecrire_octets(t, octets_autre);
            std::rename(t.c_str(), cible.c_str());
        }
    });
    Image haut = seuillage(contour, 50, 255), bas = seuillage(contour, 50, 76);
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(glisser_slide({slide(74 + (i > 0) * 26, 110), slide(279, 110)}));
        attendre_affichage(haut);
        ASSERT_TRUE(glisser_slide({slide(279, 110), slide(100, 110)}));
        attendre_affichage(bas);
    }
    fini = true;
    autre_programme.join();
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, bas));
    for (Image *im : {&autre, &haut, &bas})
        LibererImage(im);
    quitter();
}

// While the high cursor is dragged, the main window shows the contour
// image thresholded at the cursors' values and follows them; nothing is
// written, printed or kept until the release, which runs the cycle as
// before: one step, which Ctrl+Z takes back to the first result.
TEST_F(Seuils, ApercuPendantLeGlisser)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    const std::string sortie = prog->sortie(), tmp = fichier("tmp.pgm");
    const int y = geo_slide.y + slide(0, 110).y;
    ASSERT_TRUE(x.appuyer(geo_slide.x + 74, y, 1));
    for (auto [px, sh] : {std::pair{279, 255}, std::pair{100, 76}}) {
        SCOPED_TRACE(testing::Message() << "high threshold " << sh);
        ASSERT_TRUE(x.deplacer(geo_slide.x + px, y));
        Image r = seuillage(contour, 50, sh);
        attendre_affichage(r);
        LibererImage(&r);
        attendre_curseurs(sh, 50);
        EXPECT_EQ(fichier("tmp.pgm"), tmp);
        EXPECT_EQ(prog->sortie(), sortie);
    }
    ASSERT_TRUE(x.relacher(geo_slide.x + 100, y, 1));
    attendre_resultat(50, 76);
    EXPECT_EQ(prog->sortie(), sortie);
    ASSERT_TRUE(taper("ctrl+z"));
    attendre_fichier("tmp.pgm", tmp);
    Image r = seuillage(contour, 50, 50);
    attendre_affichage(r);
    LibererImage(&r);
    quitter();
}

// A thousand cycles (clicks away from both cursors) leave the program's
// memory where two hundred left it: each cycle releases what it made. The
// sanitizers keep freed memory aside on purpose, so the figure is read in
// the plain build only (there, LeakSanitizer checks the same at exit).
TEST_F(Seuils, MilleCyclesSansCroissance)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#endif
    ASSERT_NO_FATAL_FAILURE(ouvrir());
    // A middle click in the main window prints one "coef:" line once every
    // event before it has been handled.
    size_t sondes = 0;
    auto cycles = [&](int n) {
        const std::string px = std::to_string(geo_slide.x + 200), py = std::to_string(geo_slide.y + 70);
        ASSERT_EQ(x.executer({"xdotool", "mousemove", px, py, "click", "--repeat", std::to_string(n), "--delay",
                              "1", "1"}),
                  0);
        ASSERT_TRUE(x.cliquer(geo.x + 5, geo.y + 5, 2));
        sondes++;
        ASSERT_TRUE(gui::attendre([&] { return occurrences(prog->sortie(), "coef:") == sondes; }));
    };
    ASSERT_NO_FATAL_FAILURE(cycles(200));
    const std::string etat = "/proc/" + std::to_string(prog->pid()) + "/status";
    const long long avant = memoire_residente(etat.c_str());
    ASSERT_NO_FATAL_FAILURE(cycles(1000));
    const long long apres = memoire_residente(etat.c_str());
    ASSERT_GT(avant, 0);
    EXPECT_LT(apres - avant, 1024 * 1024) << "bytes before " << avant << ", after " << apres;
    // The probes drew over the main window; the files tell the last cycle.
    Image r = seuillage(contour, 50, 50);
    attendre_fichier("tmp.pgm", fichier_de(rep, r));
    LibererImage(&r);
    EXPECT_EQ(fichier("tmps.pgm"), octets_contour);
    quitter();
}

// ---------------------------------------------------------------------------
// Eraser

// The square of side 5 (the start size) that a step at window point p
// paints at zoom 1 over an image at (0, 0): from the pointed pixel right
// and down, cut at the image's edges.
void peindre(Image *im, Point p)
{
    for (int y = p.y; y < p.y + 5 && y < im->height; y++)
        for (int x = p.x; x < p.x + 5 && x < im->width; x++)
            im->data[y * im->width + x] = 255;
}

// A left drag across the image, ending beyond its right edge: each step on
// the image paints its square (the last ones cut at the right and bottom
// edges); the step off the image paints nothing. Each square shows at once
// over exactly the pixels it painted, before any repaint: the probe drawn
// before the drag, which a repaint would remove, is still there. The next
// repaint shows the same squares from the display buffer. "tmp.pgm" holds
// the painted image.
TEST_F(Outils, GommeGlisser)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(64, 48)));
    const std::vector<Point> chemin = {{10, 8}, {20, 9}, {30, 11}, {45, 20}, {61, 45}, {70, 30}};
    Image attendu = copie_image(depart);
    for (const Point &p : chemin)
        if (p.x < depart.width && p.y < depart.height)
            peindre(&attendu, p);
    ASSERT_TRUE(x.cliquer(geo.x + 5, geo.y + 40, 2));
    ASSERT_TRUE(prog->attendre_sortie("coef:"));
    ASSERT_TRUE(glisser(x, geo, 1, chemin));
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));

    // The fixture has no blue: the blue pixels are the probe's. Where the
    // squares lie, the window shows them, over the probe too.
    const Capture avant = gui::image_affichee(depart, geo.largeur, geo.hauteur, 1);
    const Capture apres = gui::image_affichee(attendu, geo.largeur, geo.hauteur, 1);
    Capture c;
    EXPECT_TRUE(x.attendre_capture(fen, [&](const Capture &k) {
        if (k.largeur != apres.largeur || k.hauteur != apres.hauteur)
            return false;
        bool sonde = false;
        for (size_t i = 0; i < k.pixels.size(); i++) {
            const bool peint = !(avant.pixels[i] == apres.pixels[i]);
            if (!peint && k.pixels[i] == gui::BLEU)
                sonde = true;
            else if (!(k.pixels[i] == apres.pixels[i]))
                return false;
        }
        return sonde;
    }, &c)) << "the squares do not show exactly where they are painted, or the window was repainted: "
            << gui::difference(c, apres);

    // "1:1<" changes nothing, and the closing menu repaints the window.
    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_1_1));
    attendre_affichage(attendu);
    LibererImage(&attendu);
    quitter();
}

// At zoom 1:2 the image sits in the middle of its window, at (16, 12) from
// the top left, 32 x 24 pixels on the screen. A drag with the middle button
// held calls the motion callback, but without the left button it does
// nothing: no point on the screen, no file. Presses beside the image, the
// first column and row past its right and bottom edges included, paint
// nothing and write no file. A press on it paints at offsets divided by the
// zoom: 7 and 3 window pixels from its corner give columns 14 to 18 and
// rows 6 to 10.
TEST_F(Outils, GommeACoteEtSansBoutonGauche)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(64, 48)));
    const int px = 16, py = 12;
    ASSERT_TRUE(commande(gui::ZOOM, 5));
    // The picture at 1:2, once two captures in a row agree on it.
    Capture avant, c;
    ASSERT_TRUE(x.attendre_capture(fen, [&](const Capture &k) {
        const bool stable = k.pixel(0, 0) == gui::BLANC && k.pixels == avant.pixels;
        avant = k;
        return stable;
    }));
    // Each middle press prints one "coef:" line: once it is there, every
    // event before it has been handled.
    auto traites = [&](size_t n) {
        return gui::attendre([&] { return occurrences(prog->sortie(), "coef:") == n; });
    };

    ASSERT_TRUE(glisser(x, geo, 2, {{5, 5}, {20, 15}, {30, 20}, {40, 25}, {45, 30}}));
    ASSERT_TRUE(x.cliquer(geo.x + 5, geo.y + 5, 2));
    ASSERT_TRUE(traites(2));
    c = x.capturer(fen);
    EXPECT_EQ(gui::difference(c, avant), "");
    EXPECT_EQ(fichier("tmp.pgm"), "");

    for (const Point &p : std::vector<Point>{{px - 3, 20}, {30, py - 3}, {px + 32, 20}, {30, py + 24}})
        ASSERT_TRUE(x.cliquer(geo.x + p.x, geo.y + p.y, 1));
    ASSERT_TRUE(x.cliquer(geo.x + 5, geo.y + 5, 2));
    ASSERT_TRUE(traites(3));
    EXPECT_EQ(fichier("tmp.pgm"), "");
    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, depart));

    ASSERT_TRUE(x.cliquer(geo.x + px + 7, geo.y + py + 3, 1));
    Image attendu = copie_image(depart);
    for (int y = 6; y <= 10; y++)
        for (int x = 14; x <= 18; x++)
            attendu.data[y * attendu.width + x] = 255;
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));
    LibererImage(&attendu);
    quitter();
}

// Two hundred moves sent in one burst, without a wait, over a 1200 x 1000
// image: the events pile up and are painted together, each its own square,
// so that "tmp.pgm" and the screen hold exactly what one event at a time
// gives. The stroke stays one step: Ctrl+Z takes it all back.
TEST_F(Outils, GommeRapideCommeUnEvenementALaFois)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(image_aleatoire(1200, 1000, 3)));
    ASSERT_EQ(geo.largeur, 1200);
    ASSERT_EQ(geo.hauteur, 1000);
    std::vector<Point> chemin;
    for (int i = 0; i < 200; i++)
        chemin.push_back({20 + i * 5, 100 + (i % 20) * 37 + i / 2});
    Image attendu = copie_image(depart);
    for (const Point &p : chemin)
        peindre(&attendu, p);
    std::vector<std::string> geste = {"xdotool", "mousemove", std::to_string(geo.x + chemin[0].x),
                                      std::to_string(geo.y + chemin[0].y), "mousedown", "1"};
    for (size_t i = 1; i < chemin.size(); i++)
        geste.insert(geste.end(), {"mousemove", std::to_string(geo.x + chemin[i].x),
                                   std::to_string(geo.y + chemin[i].y)});
    geste.insert(geste.end(), {"mouseup", "1"});
    ASSERT_EQ(x.executer(geste), 0);
    attendre_fichier("tmp.pgm", fichier_de(rep, attendu));
    attendre_affichage(attendu);
    ASSERT_TRUE(taper("ctrl+z"));
    attendre_fichier("tmp.pgm", fichier_de(rep, depart));
    attendre_affichage(depart);
    LibererImage(&attendu);
    quitter();
}

// ---------------------------------------------------------------------------
// Gradient probe

// What a probe at window point (x, y) reads and where it ends.
struct Sonde {
    Point pointeur;  // window coordinates, from the top left
    Point debut, fin; // drawing coordinates, from the bottom left
};

// The gradient of the start image as the probe computes it: its three
// trace lines, then "coef:" with the scale.
struct Gradient {
    Image NG = {0, 0, 0, nullptr}, Vx = {0, 0, 0, nullptr}, Vy = {0, 0, 0, nullptr};
    double coef = 0;
    std::string lignes;

    explicit Gradient(const Image &depart)
    {
        CaptureMessages m;
        CreerImage(&NG, depart.width, depart.height);
        EXPECT_EQ(filtre_de_Sobel(&depart, &NG, &Vx, &Vy, &coef), 0);
        char s[64];
        snprintf(s, sizeof s, "coef:%f\n", coef);
        lignes = m.texte() + s;
    }
    ~Gradient()
    {
        LibererImage(&NG);
        LibererImage(&Vx);
        LibererImage(&Vy);
    }

    // The probe at window point p over an image placed at (px, py) from
    // the top left, in a window fenetre_y high: the offsets name the pixel
    // of NG without any division by the zoom.
    Sonde sonde(Point p, int px, int py, int fenetre_y) const
    {
        const double v = NG.data[(p.y - py) * NG.width + (p.x - px)];
        const float abs = (float)(p.x + coef * v * cos(v));
        const float ord = (float)(fenetre_y - (p.y + coef * v * sin(v)));
        return {p, {p.x, fenetre_y - p.y}, {(int)abs, (int)ord}};
    }
};

double distance_segment(double x, double y, Point a, Point b)
{
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    double t = l2 > 0 ? ((x - a.x) * dx + (y - a.y) * dy) / l2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return std::hypot(x - (a.x + t * dx), y - (a.y + t * dy));
}

// Why the capture is not the picture `attendu` with these probes drawn
// over it ("" when it is): along each line blue, at each end a 5 x 5 blue
// point, both with one pixel of rasterisation slack; every pixel farther
// from them exactly as in `attendu`.
std::string ecart_sondes(const Capture &c, const Capture &attendu, const std::vector<Sonde> &sondes)
{
    if (c.largeur != attendu.largeur || c.hauteur != attendu.hauteur)
        return "size " + std::to_string(c.largeur) + "x" + std::to_string(c.hauteur);
    for (const Sonde &s : sondes) {
        const std::string nom = "probe at (" + std::to_string(s.pointeur.x) + ", " + std::to_string(s.pointeur.y) + ")";
        const int n = 2 * (std::abs(s.fin.x - s.debut.x) + std::abs(s.fin.y - s.debut.y));
        for (int i = 0; i <= n; i++) {
            const double t = n ? (double)i / n : 0;
            const int gx = (int)std::floor(s.debut.x + t * (s.fin.x - s.debut.x));
            const int gy = (int)std::floor(s.debut.y + t * (s.fin.y - s.debut.y));
            if (!bleu_pres(c, gx, gy))
                return nom + ": line missing at (" + std::to_string(gx) + ", " + std::to_string(gy) + ")";
        }
        bool point = false;
        for (int oy = -1; oy <= 1 && !point; oy++)
            for (int ox = -1; ox <= 1 && !point; ox++) {
                point = true;
                for (int dy = -2; dy <= 2; dy++)
                    for (int dx = -2; dx <= 2; dx++)
                        point = point && c.pixel_gl(s.fin.x + ox + dx, s.fin.y + oy + dy) == gui::BLEU;
            }
        if (!point)
            return nom + ": no 5 x 5 point at (" + std::to_string(s.fin.x) + ", " + std::to_string(s.fin.y) + ")";
    }
    for (int gy = 0; gy < c.hauteur; gy++)
        for (int gx = 0; gx < c.largeur; gx++) {
            bool pres = false;
            for (const Sonde &s : sondes)
                pres = pres || distance_segment(gx + 0.5, gy + 0.5, s.debut, s.fin) < 2.5 ||
                       (std::abs(gx - s.fin.x) <= 3 && std::abs(gy - s.fin.y) <= 3);
            if (!pres && !(c.pixel_gl(gx, gy) == attendu.pixel_gl(gx, gy)))
                return "changed at (" + std::to_string(gx) + ", " + std::to_string(gy) + ") from the bottom";
        }
    return "";
}

// The first place, scanning from the top left, where a probe is at least 12
// pixels long and ends at least 4 pixels inside the window, so that its
// whole drawing can be seen; `utile` can refuse a place.
Sonde premiere_sonde(const Gradient &g, int x0, int x1, int y0, int y1, int px, int py, int fen_x, int fen_y,
                     const std::function<bool(const Sonde &)> &utile = nullptr)
{
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            Sonde s = g.sonde({x, y}, px, py, fen_y);
            const int l = std::abs(s.fin.x - s.debut.x) + std::abs(s.fin.y - s.debut.y);
            if (l >= 12 && s.fin.x >= 4 && s.fin.x < fen_x - 4 && s.fin.y >= 4 && s.fin.y < fen_y - 4 &&
                (!utile || utile(s)))
                return s;
        }
    ADD_FAILURE() << "no place for a visible probe";
    return {};
}

// A middle click over the image at zoom 1 draws the probe from the pointer
// to the place the gradient value gives, prints the Sobel trace lines and
// the scale, and changes nothing else: the saved image is the start image,
// "tmp.pgm" stays empty.
TEST_F(Outils, SondeDessineSansRienChanger)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(64, 48)));
    Gradient g(depart);
    const Sonde s = premiere_sonde(g, 2, 61, 2, 45, 0, 0, geo.largeur, geo.hauteur);
    ASSERT_TRUE(x.cliquer(geo.x + s.pointeur.x, geo.y + s.pointeur.y, 2));
    const Capture attendu = gui::image_affichee(depart, geo.largeur, geo.hauteur, 1);
    Capture c;
    EXPECT_TRUE(x.attendre_capture(fen, [&](const Capture &k) { return ecart_sondes(k, attendu, {s}).empty(); }, &c))
        << ecart_sondes(c, attendu, {s});
    EXPECT_TRUE(prog->attendre_sortie("coef:"));
    EXPECT_EQ(prog->sortie(), g.lignes);

    ASSERT_TRUE(commande(gui::ENREGISTRER));
    attendre_fichier("depart.pgm.pgm", fichier_de(rep, depart));
    EXPECT_EQ(fichier("tmp.pgm"), "");
    quitter();
}

// A 200-pixel-wide image at zoom 2 in a window made 700 x 300: the image
// sits at px = 150, py = 90 and covers 400 x 120 pixels. The probe uses the
// pointer's offsets from (px, py) as they are: 300 pixels right of px is
// over the image but past its 200 columns, so nothing is drawn; 150 right
// of px reads column 150, not 75. A press left of the image draws nothing
// either. Every press prints its lines.
TEST_F(Outils, SondeZoom2DecalagesNonDivises)
{
    ASSERT_NO_FATAL_FAILURE(ouvrir_sur(bords(200, 60)));
    ASSERT_EQ(x.executer({"xdotool", "windowsize", std::to_string(fen), "700", "300"}), 0);
    ASSERT_TRUE(gui::attendre([&] { return x.geometrie(fen, &geo) && geo.largeur == 700 && geo.hauteur == 300; }));
    ASSERT_TRUE(commande(gui::ZOOM, gui::ZOOM_2_1));
    attendre_affichage(depart, 2);
    const int px = 150, py = 90;

    Gradient g(depart);
    // A place where reading column 75 (the offsets halved) would end the
    // probe elsewhere.
    const Sonde s = premiere_sonde(g, px + 150, px + 150, py, py + 59, px, py, 700, 300, [&](const Sonde &t) {
        const Sonde moitie = g.sonde({px + 75, py + (t.pointeur.y - py) / 2}, px, py, 300);
        return std::abs(moitie.fin.x - moitie.debut.x - (t.fin.x - t.debut.x)) > 3 ||
               std::abs(moitie.fin.y - moitie.debut.y - (t.fin.y - t.debut.y)) > 3;
    });
    for (const Point &p : std::vector<Point>{{20, 150}, {px + 300, py + 10}, s.pointeur})
        ASSERT_TRUE(x.cliquer(geo.x + p.x, geo.y + p.y, 2));
    const Capture attendu = gui::image_affichee(depart, 700, 300, 2);
    Capture c;
    EXPECT_TRUE(x.attendre_capture(fen, [&](const Capture &k) { return ecart_sondes(k, attendu, {s}).empty(); }, &c))
        << ecart_sondes(c, attendu, {s});
    EXPECT_TRUE(gui::attendre([&] { return occurrences(prog->sortie(), "coef:") == 3; }));
    EXPECT_EQ(prog->sortie(), g.lignes + g.lignes + g.lignes);
    quitter();
}

} // namespace
