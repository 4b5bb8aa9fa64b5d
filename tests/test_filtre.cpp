// Mirrored access, mean, median and Nagao filters (through the public
// functions and the plain reference loops), Sobel gradient, contour and
// hysteresis thresholding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filtre.h"
#include "support.h"

namespace {

using Lignes = std::vector<std::vector<int>>;

using FnLineaire = void (*)(const Image *, Image *, const Filtre_lineaire *);
using FnMedian = void (*)(const Image *, Image *, int);
using FnNagao = void (*)(const Image *, Image *);

// Each table pairs a name with one of two functions of the same signature. The tests loop over the
// table and pass the name to SCOPED_TRACE, so a failure tells whether the fast path or the plain
// loop gave the result.
const std::pair<const char *, FnLineaire> LINEAIRES[] = {
    {"filtreLineaire", filtreLineaire}, {"filtreLineaire_reference", filtreLineaire_reference}};
const std::pair<const char *, FnMedian> MEDIANS[] = {
    {"filtreMedian", filtreMedian}, {"filtreMedian_reference", filtreMedian_reference}};
const std::pair<const char *, FnNagao> NAGAOS[] = {
    {"filtre_de_Nagao", filtre_de_Nagao}, {"filtre_de_Nagao_reference", filtre_de_Nagao_reference}};

using FnNorme = void (*)(const Image *, const Image *, Image *, double *);
using FnContour = void (*)(Image, Image, Image, Image *);

const std::pair<const char *, FnNorme> NORMES[] = {
    {"Creer_Norme_Gradient", Creer_Norme_Gradient},
    {"Creer_Norme_Gradient_reference", Creer_Norme_Gradient_reference}};
// The images go in by value, but the copy of an Image keeps the same data pointer: the function
// can still change the pixels of the caller's NG, and EnPlaceEgaleDeuxTableaux checks that it
// does.
const std::pair<const char *, FnContour> CONTOURS[] = {
    {"contour_Issus_grad", contour_Issus_grad}, {"contour_Issus_grad_reference", contour_Issus_grad_reference}};

// The filter run in place, or into a separate image, on rows of levels.
Lignes lineaire(FnLineaire f, const Lignes &entree, int cote, bool en_place)
{
    // The destination starts at -7, a level outside 0..255, so a pixel the filter forgot to write
    // shows up in the comparison. It is allocated in both modes to keep the freeing below the
    // same.
    Image im = image_de(entree), sortie = image_uniforme(im.width, im.height, -7);
    Filtre_lineaire fl = {0, nullptr};
    initFiltre(cote, &fl);
    // With the source also as destination, a window reads the outputs already written above and to
    // the left of it, so the two modes give different results on most images.
    f(&im, en_place ? &im : &sortie, &fl);
    Lignes r = lignes_de(en_place ? im : sortie);
    LibererFiltre(&fl);
    LibererImage(&im);
    LibererImage(&sortie);
    return r;
}

Lignes median(FnMedian f, const Lignes &entree, int cote, bool en_place)
{
    // As in lineaire, -7 marks a pixel left unwritten. The side goes straight to the filter here,
    // with no coefficient table to build or free.
    Image im = image_de(entree), sortie = image_uniforme(im.width, im.height, -7);
    f(&im, en_place ? &im : &sortie, cote);
    Lignes r = lignes_de(en_place ? im : sortie);
    LibererImage(&im);
    LibererImage(&sortie);
    return r;
}

Lignes nagao(FnNagao f, const Lignes &entree, bool en_place)
{
    Image im = image_de(entree), sortie = image_uniforme(im.width, im.height, -7);
    f(&im, en_place ? &im : &sortie);
    Lignes r = lignes_de(en_place ? im : sortie);
    LibererImage(&im);
    LibererImage(&sortie);
    return r;
}

// Rows come first: a level is read as l[y][x], while the arguments are given as width then height.
Lignes uniforme(int largeur, int hauteur, int v)
{
    return Lignes(hauteur, std::vector<int>(largeur, v));
}

// Three left columns at 0, three right columns at v, five rows.
Lignes marche(int v)
{
    return Lignes(5, std::vector<int>{0, 0, 0, v, v, v});
}

Lignes seuiller(const Lignes &entree, Pixel Sb, Pixel Sh)
{
    Image im = image_de(entree);
    // Source and destination are one array here, so every expected result obtained through
    // seuiller describes the in-place behaviour.
    hysteresis(im, &im, Sb, Sh);
    Lignes r = lignes_de(im);
    LibererImage(&im);
    return r;
}

// The thresholds as decalx and decaly compute them, at run time.
double cos_execution(double a)
{
    // The volatile read keeps the compiler from folding the cosine into a constant. A folded value
    // could differ in its last bit from the library's result, and Decalages compares doubles that
    // are one step apart.
    volatile double v = a;
    return cos(v);
}

double sin_execution(double a)
{
    volatile double v = a;
    return sin(v);
}

} // namespace

// ---------------------------------------------------------------------------
// Mirrored access and linear filter

TEST(Miroir, ValMiroirSur10x10)
{
    // The pixel at (x, y) holds x + 10 * y, so the value read tells which pixel was used: (-1, 10)
    // must give 91, the pixel (1, 9).
    Image im;
    CreerImage(&im, 10, 10);
    for (int i = 0; i < 100; i++)
        im.data[i] = (Pixel)i;
    // The two sides do not mirror alike. Below 0 the edge is not repeated, -1 reading 1 and -4
    // reading 4; past the end it is, 10 reading 9 and 13 reading 19 - 13 = 6.
    const struct {
        int x, y, lu_x, lu_y;
    } cas[] = {
        {-1, 0, 1, 0}, {-4, 0, 4, 0}, {10, 0, 9, 0}, {13, 0, 6, 0}, {-1, 10, 1, 9},
        {0, -2, 0, 2}, {9, 11, 9, 8}, {19, 19, 0, 0}, {5, 5, 5, 5},
    };
    for (const auto &c : cas)
        EXPECT_EQ(valMiroir(&im, c.x, c.y), c.lu_x + 10 * c.lu_y) << "(" << c.x << ", " << c.y << ")";
    LibererImage(&im);
}

TEST(Lineaire, CoefficientsDeInitFiltre)
{
    // The coefficients are 1 / side² rounded to single precision, 1/9 and 1/81 here, and are
    // compared exactly: the truncated levels expected in the tests below depend on their last
    // bits.
    for (auto [cote, c] : {std::pair{1, 1.0f}, std::pair{3, 0.111111112f}, std::pair{9, 0.0123456791f}}) {
        Filtre_lineaire fl = {0, nullptr};
        ASSERT_EQ(initFiltre(cote, &fl), 0);
        EXPECT_EQ(fl.taille, cote);
        for (int i = 0; i < cote * cote; i++)
            ASSERT_EQ(fl.coef[i], c) << "side " << cote << " coef " << i;
        LibererFiltre(&fl);
    }
}

TEST(Lineaire, UnParUnLaisseLImage)
{
    // With one coefficient equal to 1 the window is the pixel itself, so even the in-place run has
    // nothing to mix.
    Image im = image_aleatoire(12, 9, 4);
    const Lignes entree = lignes_de(im);
    for (auto [nom, f] : LINEAIRES) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(lineaire(f, entree, 1, true), entree);
    }
    LibererImage(&im);
}

// The single-precision running sum ends a little above or below the level
// and truncation decides; in place every later window then mixes the two.
TEST(Lineaire, ImageUniforme)
{
    // For side 3 and level 3, the first window sums to just under 3 and is cut to 2. Later windows
    // hold some 2s, but the pixel being computed is still 3: the mean is at least (8 * 2 + 3) / 9
    // = 2.11, which gives 2 again.
    const struct {
        int cote, v, attendu;
    } cas[] = {
        {3, 3, 2},   {3, 100, 100}, {3, 128, 128}, {3, 254, 254}, {3, 255, 254},
        {9, 1, 0},   {9, 100, 99},  {9, 128, 127}, {9, 254, 254}, {9, 255, 254},
    };
    for (auto [nom, f] : LINEAIRES)
        for (const auto &c : cas) {
            SCOPED_TRACE(testing::Message() << nom << " side " << c.cote << " level " << c.v);
            EXPECT_EQ(lineaire(f, uniforme(12, 12, c.v), c.cote, true), uniforme(12, 12, c.attendu));
        }
}

TEST(Lineaire, EnPlaceEnOrdreDeBalayage)
{
    const Lignes centre = {{0, 0, 0}, {0, 100, 0}, {0, 0, 0}};
    for (auto [nom, f] : LINEAIRES) {
        SCOPED_TRACE(nom);
        // At (0, 0) the mirror reads the centre four times: 400 / 9 gives 44. The next pixel reads
        // the centre twice plus that new 44, so 244 / 9 gives 27, then 227 / 9 gives 25.
        EXPECT_EQ(lineaire(f, centre, 3, true), (Lignes{{44, 27, 25}, {33, 25, 11}, {9, 9, 7}}));
        // With the input left intact, the count of reads of the centre alone decides: four at the
        // top left corner (44), two at the top right (22) and one at the bottom right (11), since
        // only the top and left mirrors skip the edge.
        EXPECT_EQ(lineaire(f, centre, 3, false), (Lignes{{44, 22, 22}, {22, 11, 11}, {22, 11, 11}}));
    }
}

// Images smaller than the windows: a value for every pixel, every read
// inside the image (the sanitizer build checks the reads), and the fast
// paths equal to the plain loops. On a uniform image any read inside gives
// the same result.
namespace {
// The range check also catches the -7 that the helpers put in a separate destination, so it proves
// that each pixel was written.
void attendre_niveaux(const Lignes &l)
{
    for (const auto &r : l)
        for (int v : r)
            EXPECT_TRUE(v >= 0 && v <= 255) << v;
}
} // namespace

TEST(PetitesImages, UneValeurPourChaquePixel)
{
    const std::pair<int, int> tailles[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 2}, {4, 9}};
    for (auto [w, hh] : tailles) {
        SCOPED_TRACE(testing::Message() << w << "x" << hh);
        const Lignes u = uniforme(w, hh, 100);
        Image a = image_aleatoire(w, hh, 8);
        const Lignes hasard = lignes_de(a);
        LibererImage(&a);
        for (bool en_place : {true, false}) {
            SCOPED_TRACE(en_place ? "in place" : "separate destination");
            for (int cote : {3, 9}) {
                SCOPED_TRACE(cote);
                // The image size does not change the rounding: as in ImageUniforme, level 100
                // stays 100 with side 3 and falls to 99 with side 9.
                EXPECT_EQ(lineaire(filtreLineaire, u, cote, en_place), uniforme(w, hh, cote == 3 ? 100 : 99));
                EXPECT_EQ(median(filtreMedian, u, cote, en_place), u);
                // The plain loop's result is checked for range first, then serves as the expected
                // value for the fast path on the same random levels.
                const Lignes l = lineaire(filtreLineaire_reference, hasard, cote, en_place);
                attendre_niveaux(l);
                EXPECT_EQ(lineaire(filtreLineaire, hasard, cote, en_place), l);
                const Lignes m = median(filtreMedian_reference, hasard, cote, en_place);
                attendre_niveaux(m);
                EXPECT_EQ(median(filtreMedian, hasard, cote, en_place), m);
            }
            EXPECT_EQ(nagao(filtre_de_Nagao, u, en_place), u);
            const Lignes n = nagao(filtre_de_Nagao_reference, hasard, en_place);
            attendre_niveaux(n);
            EXPECT_EQ(nagao(filtre_de_Nagao, hasard, en_place), n);
        }
        // Sobel, contour and hysteresis on the same sizes.
        Image s = image_de(hasard);
        // Sobel's trace lines, printed during the contour command, are collected here; their text
        // is checked in the Sobel tests.
        CaptureMessages c;
        ASSERT_EQ(commande_Contour(&s), 0);
        attendre_niveaux(lignes_de(s));
        hysteresis(s, &s, 50, 100);
        for (int i = 0; i < s.size; i++)
            EXPECT_TRUE(s.data[i] == 0 || s.data[i] == 255) << s.data[i];
        LibererImage(&s);
    }
}

// ---------------------------------------------------------------------------
// Median filter

TEST(Median, TrierEtValMedian)
{
    // In the second case, 5 is swapped with the 300 in front of it, giving 5, 400, 300. No later
    // pass finds a value under 256, so the last two stay out of order.
    const struct {
        std::vector<Pixel> entree, attendu;
    } cas[] = {
        {{5, 3, 9, 1, 7, 2, 8, 6, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // The running minimum starts at 256: larger values are never picked.
        {{300, 400, 5}, {5, 400, 300}},
        {{7, 7, 0, 255, 7}, {0, 7, 7, 7, 255}},
        {{-3, 4, -10}, {-10, -3, 4}},
    };
    for (const auto &c : cas) {
        std::vector<Pixel> t = c.entree;
        trier(t.data(), (int)t.size());
        EXPECT_EQ(t, c.attendu);
    }
    // valMedian does not sort: it returns the element at index n / 2, so trier must run first.
    // Index 4 holds 5 once sorted, but 7 in the raw input.
    std::vector<Pixel> t = cas[0].entree;
    trier(t.data(), 9);
    EXPECT_EQ(valMedian(t.data(), 9), 5);
    // Each element equals its index, so the value returned is the position read: 0, 4 and 40 for
    // windows of 1, 9 and 81.
    std::vector<Pixel> rangs(81);
    for (int i = 0; i < 81; i++)
        rangs[i] = (Pixel)i;
    EXPECT_EQ(valMedian(rangs.data(), 1), 0);
    EXPECT_EQ(valMedian(rangs.data(), 9), 4);
    EXPECT_EQ(valMedian(rangs.data(), 81), 40);
}

TEST(Median, UnParUnLaisseLImage)
{
    Image im = image_aleatoire(11, 8, 6);
    const Lignes entree = lignes_de(im);
    for (auto [nom, f] : MEDIANS) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(median(f, entree, 1, true), entree);
    }
    LibererImage(&im);
}

TEST(Median, PixelIsoleDisparait)
{
    // Far enough from the borders, the 255 is never read twice by a mirrored window: it is at most
    // one value in nine, and the median stays 0.
    Lignes l = uniforme(5, 5, 0);
    l[2][2] = 255;
    for (auto [nom, f] : MEDIANS) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(median(f, l, 3, true), uniforme(5, 5, 0));
    }
}

TEST(Median, EnPlaceEnOrdreDeBalayage)
{
    const Lignes l = {{0, 0, 0}, {100, 100, 0}, {0, 0, 0}};
    for (auto [nom, f] : MEDIANS) {
        SCOPED_TRACE(nom);
        // The window at (0, 0) reads the two 100s six times through the mirror, so its median is
        // 100. At (1, 0) four of the nine values are 100 in the input, and the 100 just written
        // makes five: the median turns to 100.
        EXPECT_EQ(median(f, l, 3, true), (Lignes{{100, 100, 0}, {100, 0, 0}, {0, 0, 0}}));
        // Without that feedback (1, 0) sees only four 100s out of nine and gives 0; the corner
        // alone keeps its six.
        EXPECT_EQ(median(f, l, 3, false), (Lignes{{100, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
    }
}

// ---------------------------------------------------------------------------
// Nagao filter

TEST(Nagao, MoyenneEtScore)
{
    const std::vector<Pixel> quatre_zeros = {0, 0, 0, 0, 160, 160, 160, 160, 160};
    const std::vector<Pixel> cinq_zeros = {0, 0, 0, 0, 0, 255, 255, 255, 255};
    const std::vector<Pixel> plat = {42, 42, 42, 42, 42, 42, 42, 42, 42};
    // The integer mean is truncated: 800 / 9 = 88.9 gives 88, and 1020 / 9 = 113.3 gives 113. The
    // scores below start from these truncated means.
    EXPECT_EQ(valMoyenne(quatre_zeros.data(), 9), 88);
    EXPECT_EQ(valMoyenne(cinq_zeros.data(), 9), 113);
    EXPECT_EQ(valMoyenne(plat.data(), 9), 42);
    // The sum wraps modulo 65536: 56896 reads as -8640, 144501 as 13429.
    EXPECT_EQ(valVariance(88, quatre_zeros.data(), 9), -8640);
    // The score is the sum of squared differences, not divided by nine. Here 5 * 113² + 4 * 142² =
    // 63845 + 80656 = 144501, and taking off 2 * 65536 leaves 13429.
    EXPECT_EQ(valVariance(113, cinq_zeros.data(), 9), 13429);
    EXPECT_EQ(valVariance(42, plat.data(), 9), 0);
}

// Three columns of 0 and three of 160: at the top row's first 160 the
// wrapped scores send the choice to window 0, whose median is 0.
TEST(Nagao, MarcheDe160)
{
    Image im = image_de(marche(160));
    // Three 160s in nine give mean 53 and 6 * 53² + 3 * 107² = 51201, read as -14335. Six give
    // 51204, read as -14332, and a single one gives 22761, which fits. The flat windows score 0,
    // so the wrapped ones beat them; windows 0 and 3 tie and the lower index is taken.
    const Pixel attendu[9] = {-14335, 0, 0, -14335, -14332, -14332, 22761, -14332, 0};
    for (int i = 0; i < 9; i++) {
        Pixel t[9];
        for (int j = 0; j < 9; j++)
            t[j] = valMiroir(&im, 3 + Px[i][j], 0 + Py[i][j]);
        EXPECT_EQ(valVariance(valMoyenne(t, 9), t, 9), attendu[i]) << "window " << i;
    }
    LibererImage(&im);
    for (auto [nom, f] : NAGAOS) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(nagao(f, marche(160), true), (Lignes{{0, 0, 0, 0, 0, 160},
                                                       {0, 0, 0, 160, 160, 160},
                                                       {0, 0, 160, 160, 160, 160},
                                                       {0, 0, 160, 160, 160, 160},
                                                       {0, 0, 160, 160, 160, 160}}));
    }
}

TEST(Nagao, UniformeInchangee)
{
    for (auto [nom, f] : NAGAOS) {
        SCOPED_TRACE(nom);
        // Each window scores 0 and has median 77, so the choice of window cannot matter, and in
        // place the values read never change.
        EXPECT_EQ(nagao(f, uniforme(7, 6, 77), true), uniforme(7, 6, 77));
    }
}

// Windows 0 and 2 tie at the lowest score, 72, with medians 0 and 9: the
// lowest index wins. A uniform neighbourhood ties all nine windows.
TEST(Nagao, EgaliteDesScoresChoisitLePremier)
{
    // Eight 0s and one 9 have mean 1 and score 8 * 1² + 8² = 72. Eight 9s and one 0 have mean 8
    // and the same score, so only the order of comparison separates the two windows.
    const Lignes l = {{9, 0, 0, 40, 40},
                      {0, 0, 0, 40, 40},
                      {0, 0, 0, 9, 9},
                      {40, 40, 9, 9, 9},
                      {40, 40, 9, 9, 9}};
    Image im = image_de(l);
    Pixel t0[9], t2[9];
    for (int j = 0; j < 9; j++) {
        t0[j] = valMiroir(&im, 2 + Px[0][j], 2 + Py[0][j]);
        t2[j] = valMiroir(&im, 2 + Px[2][j], 2 + Py[2][j]);
    }
    // The tie itself is asserted first: if the two scores differed, the check on the chosen pixel
    // would no longer test how a tie is settled.
    ASSERT_EQ(valVariance(valMoyenne(t0, 9), t0, 9), 72);
    ASSERT_EQ(valVariance(valMoyenne(t2, 9), t2, 9), 72);
    LibererImage(&im);
    for (auto [nom, f] : NAGAOS) {
        SCOPED_TRACE(nom);
        // A separate destination is needed: in place, the pixels before (2, 2) would already be
        // replaced and the two scores worked out above would no longer hold.
        EXPECT_EQ(nagao(f, l, false)[2][2], 0);
    }
}

// ---------------------------------------------------------------------------
// Sobel gradient and negative

TEST(Sobel, Marches)
{
    // The component is 4 times the step, 4 * 255 = 1020. The stretch uses alpha = 254.5 / max and
    // beta = 0.5, then truncates, and coef is 50 divided by the largest stretched norm. The last
    // field is the negative, 255 minus the norm: 0 on the edge for the first case, 1 for the
    // second.
    const struct {
        int v, vx;
        const char *traces;
        double coef;
        std::vector<int> ligne;
    } cas[] = {
        {255, 1020, "max 1020, min 0\nalpha:0.249510, beta:0.500000\nnorme max:255.000000\n", 50.0 / 255,
         {255, 255, 0, 0, 255, 255}},
        // alpha * 800 + 0.5 falls just below 255.
        {200, 800, "max 800, min 0\nalpha:0.318125, beta:0.500000\nnorme max:254.000000\n", 50.0 / 254,
         {255, 255, 1, 1, 255, 255}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.v);
        for (bool en_place : {true, false}) {
            SCOPED_TRACE(en_place ? "in place" : "separate destination");
            Image im = image_de(marche(c.v)), ng = image_uniforme(6, 5, -7);
            // The components come in empty and are filled by Sobel in both modes; the caller frees
            // them afterwards.
            Image vx = {0, 0, 0, nullptr}, vy = {0, 0, 0, nullptr};
            double coef = 0;
            CaptureMessages m;
            ASSERT_EQ(filtre_de_Sobel(&im, en_place ? &im : &ng, &vx, &vy, &coef), 0);
            EXPECT_EQ(m.texte(), c.traces);
            EXPECT_EQ(coef, c.coef);
            EXPECT_EQ(lignes_de(vx), Lignes(5, std::vector<int>{0, 0, c.vx, c.vx, 0, 0}));
            EXPECT_EQ(lignes_de(vy), uniforme(6, 5, 0));
            EXPECT_EQ(lignes_de(en_place ? im : ng), Lignes(5, c.ligne));
            if (!en_place) {
                // With a separate destination the source must keep its levels.
                EXPECT_EQ(lignes_de(im), marche(c.v));
            }
            // The norm and its stretch alone, from the same components.
            for (auto [nom, f] : NORMES) {
                SCOPED_TRACE(nom);
                Image ng2 = image_uniforme(6, 5, -7);
                double coef2 = 0;
                CaptureMessages m2;
                f(&vx, &vy, &ng2, &coef2);
                EXPECT_EQ(m2.texte(), c.traces);
                EXPECT_EQ(coef2, c.coef);
                // The norm functions write the norm itself, whereas filtre_de_Sobel leaves its
                // negative. One inversion brings the two to the same form before they are
                // compared.
                inverser(&ng2);
                EXPECT_EQ(lignes_de(ng2), Lignes(5, c.ligne));
                LibererImage(&ng2);
            }
            LibererImage(&im);
            LibererImage(&ng);
            LibererImage(&vx);
            LibererImage(&vy);
        }
    }
}

// Every norm 0: no stretch to divide by zero, all white, a finite scale.
TEST(Sobel, ImageUniforme)
{
    Image im = image_uniforme(6, 5, 77);
    Image vx, vy;
    double coef = 0;
    CaptureMessages m;
    ASSERT_EQ(filtre_de_Sobel(&im, &im, &vx, &vy, &coef), 0);
    EXPECT_EQ(m.texte(), "max 0, min 0\nalpha:0.000000, beta:0.500000\nnorme max:0.000000\n");
    EXPECT_EQ(lignes_de(im), uniforme(6, 5, 255));
    // With a largest norm of 0 the scale is computed as if it were 255, which avoids 50 / 0.
    EXPECT_EQ(coef, 50.0 / 255);
    for (auto [nom, f] : NORMES) {
        SCOPED_TRACE(nom);
        Image ng = image_uniforme(6, 5, -7);
        double coef2 = 0;
        CaptureMessages m2;
        f(&vx, &vy, &ng, &coef2);
        EXPECT_EQ(m2.texte(), "max 0, min 0\nalpha:0.000000, beta:0.500000\nnorme max:0.000000\n");
        // The norm alone is 0 here, as beta's 0.5 truncates to 0; the 255 found above comes from
        // Sobel's inversion.
        EXPECT_EQ(lignes_de(ng), uniforme(6, 5, 0));
        EXPECT_EQ(coef2, 50.0 / 255);
        LibererImage(&ng);
    }
    LibererImage(&im);
    LibererImage(&vx);
    LibererImage(&vy);
}

TEST(Sobel, Inverser)
{
    // The negative is 255 - v, its own inverse, so a second call must bring back the first levels
    // exactly.
    Image im = image_de({{0, 100, 255}});
    inverser(&im);
    EXPECT_EQ(lignes_de(im), (Lignes{{255, 155, 0}}));
    inverser(&im);
    EXPECT_EQ(lignes_de(im), (Lignes{{0, 100, 255}}));
    LibererImage(&im);
}

// ---------------------------------------------------------------------------
// Contour by non-maximum suppression

TEST(Contour, ComposantesDuGradient)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The quotient is component over norm. 0 / 0 is made 0, as a NaN must not come out, but a
    // nonzero component over 0 stays infinite with its sign.
    const struct {
        int v, n;
        double attendu;
    } cas[] = {{0, 0, 0.0}, {0, 17, 0.0}, {5, 0, inf}, {3, 6, 0.5}, {1020, 255, 4.0}, {-5, 0, -inf}};
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << c.v << " / " << c.n);
        // The tested values sit at x = 1 behind a 99, so a read of the wrong column would give 1
        // instead of the expected quotient.
        Image v = image_de({{99, c.v}}), n = image_de({{99, c.n}});
        const double x = compox_vect_grad(v, n, 1, 0), y = compoy_vect_grad(v, n, 1, 0);
        EXPECT_FALSE(std::isnan(x));
        EXPECT_EQ(x, c.attendu);
        EXPECT_EQ(y, c.attendu);
        LibererImage(&v);
        LibererImage(&n);
    }
}

// A value exactly on a threshold is inside the band, and so is a NaN.
TEST(Contour, Decalages)
{
    // Both bands run from about -0.38 to 0.38, but the cosine and sine may differ in their last
    // bits, so each axis is tested with its own bounds. nextafter gives the very next double, the
    // first that must leave the band.
    const double cx = cos_execution(TROIS_PI_SUR_8), cx_bas = cos_execution(CINQ_PI_SUR_8);
    const double sy = sin_execution(PI_SUR_8), sy_bas = sin_execution(-PI_SUR_8);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const std::pair<double, int> x[] = {
        {cx, 0},       {std::nextafter(cx, 2.0), 1},        {cx_bas, 0}, {std::nextafter(cx_bas, -2.0), -1},
        {0.0, 0},      {4.0, 1},                             {-4.0, -1},  {inf, 1},
        {-inf, -1},    {nan, 0},
    };
    const std::pair<double, int> y[] = {
        {sy, 0},    {std::nextafter(sy, 2.0), 1}, {sy_bas, 0}, {std::nextafter(sy_bas, -2.0), -1},
        {0.35, 0},  {inf, 1},                     {-inf, -1},  {nan, 0},
    };
    for (auto [u, d] : x)
        EXPECT_EQ(decalx(u), d) << u;
    for (auto [u, d] : y)
        EXPECT_EQ(decaly(u), d) << u;
}

TEST(Contour, MiroirsDUnPas)
{
    // Only the dimensions are read, so the data pointer can be null. These mirrors skip the edge
    // on both sides: 5 gives 3 for width 5, unlike valMiroir, which repeats the last pixel.
    const Image im = {5, 4, 20, nullptr};
    const std::pair<int, int> x[] = {{-1, 1}, {0, 0}, {2, 2}, {4, 4}, {5, 3}};
    const std::pair<int, int> y[] = {{-1, 1}, {0, 0}, {3, 3}, {4, 2}};
    for (auto [a, b] : x)
        EXPECT_EQ(Miroirx(&im, a), b) << a;
    for (auto [a, b] : y)
        EXPECT_EQ(Miroiry(&im, a), b) << a;
}

TEST(Contour, VoisinsAuxBords)
{
    // The neighbours lie one step forward and one step back along the direction: (2, 1) with (1,
    // 1) gives (3, 2) and (1, 0). On a border the outer one is mirrored onto the inner one, and
    // for 0.3, inside both bands, the two are the pixel itself.
    const Image im = {5, 4, 20, nullptr};
    const struct {
        int x, y;
        double ux, uy;
        int x1, y1, x2, y2;
    } cas[] = {
        {0, 2, 1.0, 0.0, 1, 2, 1, 2},   {4, 2, 1.0, 0.0, 3, 2, 3, 2},   {2, 0, 0.0, 1.0, 2, 1, 2, 1},
        {2, 3, 0.0, 1.0, 2, 2, 2, 2},   {2, 1, 1.0, 1.0, 3, 2, 1, 0},   {2, 1, -1.0, 1.0, 1, 2, 3, 0},
        {2, 1, 0.3, 0.3, 2, 1, 2, 1},   {0, 0, 1.0, 1.0, 1, 1, 1, 1},   {4, 3, 1.0, 1.0, 3, 2, 3, 2},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") u " << c.ux << ", " << c.uy);
        int x1, y1, x2, y2;
        voisin(&im, c.x, c.y, c.ux, c.uy, &x1, &y1, &x2, &y2);
        EXPECT_EQ(x1, c.x1);
        EXPECT_EQ(y1, c.y1);
        EXPECT_EQ(x2, c.x2);
        EXPECT_EQ(y2, c.y2);
    }
}

// In place (NG and the result one array) as with two arrays; the separate
// NG is left holding the rescaled norm.
TEST(Contour, EnPlaceEgaleDeuxTableaux)
{
    Image im = image_aleatoire(13, 11, 21);
    // Smoothed noise: gradients in every direction.
    Filtre_lineaire fl;
    initFiltre(3, &fl);
    filtreLineaire_reference(&im, &im, &fl);
    LibererFiltre(&fl);

    Image ng = image_uniforme(13, 11, 0), vx, vy;
    double coef;
    CaptureMessages m;
    ASSERT_EQ(filtre_de_Sobel(&im, &ng, &vx, &vy, &coef), 0);
    // The components are reused by every run below, so they are saved to check that the contour
    // step leaves them alone.
    const Lignes vx_avant = lignes_de(vx), vy_avant = lignes_de(vy);
    Lignes resultat_precedent;
    for (auto [nom, f] : CONTOURS) {
        SCOPED_TRACE(nom);
        // Each function gets fresh copies, because the call rescales NG, or overwrites it with the
        // result when both are one array.
        Image en_place = copie_image(ng), ng_separe = copie_image(ng), sortie = image_uniforme(13, 11, -7);
        f(vx, vy, ng_separe, &sortie);
        f(vx, vy, en_place, &en_place);
        EXPECT_EQ(lignes_de(en_place), lignes_de(sortie));
        bool garde = false, supprime = false;
        for (int i = 0; i < sortie.size; i++) {
            EXPECT_EQ(ng_separe.data[i], 255 - ng.data[i]);
            EXPECT_TRUE(sortie.data[i] == 0 || sortie.data[i] == ng_separe.data[i]);
            garde = garde || (sortie.data[i] != 0);
            supprime = supprime || (sortie.data[i] == 0 && ng_separe.data[i] != 0);
        }
        EXPECT_TRUE(garde && supprime) << "the fixture must keep some ridge pixels and drop others";
        EXPECT_EQ(lignes_de(vx), vx_avant);
        EXPECT_EQ(lignes_de(vy), vy_avant);
        // The fast path and the plain loop agree.
        if (!resultat_precedent.empty()) {
            EXPECT_EQ(lignes_de(sortie), resultat_precedent);
        }
        resultat_precedent = lignes_de(sortie);
        LibererImage(&en_place);
        LibererImage(&ng_separe);
        LibererImage(&sortie);
    }
    LibererImage(&im);
    LibererImage(&ng);
    LibererImage(&vx);
    LibererImage(&vy);
}

// Identical components along their common direction: every pixel of the
// stretch ties with its neighbours and survives, ends included.
TEST(Contour, EgaliteLeLongDUnTrait)
{
    // NG is expected as Sobel's negative: 255 stands for norm 0, and 255 - 100 for a norm equal to
    // the component. The quotient is then 1, so the neighbours compared are those on the left and
    // right, at the same norm.
    Lignes vx = uniforme(7, 5, 0), ng = uniforme(7, 5, 255);
    for (int x = 1; x <= 5; x++) {
        vx[2][x] = 100;
        ng[2][x] = 255 - 100;
    }
    Lignes attendu = uniforme(7, 5, 0);
    for (int x = 1; x <= 5; x++)
        attendu[2][x] = 100;
    for (auto [nom, f] : CONTOURS) {
        SCOPED_TRACE(nom);
        Image Vx = image_de(vx), Vy = image_de(uniforme(7, 5, 0)), NG = image_de(ng);
        f(Vx, Vy, NG, &NG);
        EXPECT_EQ(lignes_de(NG), attendu);
        LibererImage(&Vx);
        LibererImage(&Vy);
        LibererImage(&NG);
    }
}

// A zero norm gives 0 whatever the components, infinite quotients included.
TEST(Contour, NormeNulle)
{
    for (auto [nom, f] : CONTOURS) {
        SCOPED_TRACE(nom);
        // The centre has nonzero components over a zero norm, so its quotients are infinite and
        // the direction is still (1, 1); the result must come from the norm, not from the
        // direction.
        Image Vx = image_de({{0, 0, 0}, {0, 40, 0}, {0, 0, 0}});
        Image Vy = image_de({{0, 0, 0}, {0, 30, 0}, {0, 0, 0}});
        Image NG = image_de(uniforme(3, 3, 255));
        Image sortie = image_uniforme(3, 3, -7);
        f(Vx, Vy, NG, &sortie);
        EXPECT_EQ(lignes_de(sortie), uniforme(3, 3, 0));
        LibererImage(&Vx);
        LibererImage(&Vy);
        LibererImage(&NG);
        LibererImage(&sortie);
    }
}

// The command core equals its steps done by hand, and on the step of 255
// keeps the two edge columns at their norm.
TEST(Contour, CommandeEgaleLesEtapes)
{
    const struct {
        Lignes entree;
        Pixel Sb, Sh;
    } cas[] = {{marche(255), 50, 50}, {{}, 40, 90}, {{}, 50, 50}};
    Image hasard = image_aleatoire(9, 7, 33);
    // Each case is copied because an empty input is replaced by the random image's levels before
    // use.
    for (auto c : cas) {
        if (c.entree.empty())
            c.entree = lignes_de(hasard);
        Image a = image_de(c.entree), b = image_de(c.entree), vx, vy;
        double coef;
        CaptureMessages ma;
        ASSERT_EQ(commande_Contour(&a), 0);
        // The text is taken before hysteresis runs and before the second capture starts, so it
        // holds the contour command's lines alone.
        const std::string traces_a = ma.texte();
        const Lignes contour_a = lignes_de(a);
        hysteresis(a, &a, c.Sb, c.Sh);
        CaptureMessages mb;
        ASSERT_EQ(filtre_de_Sobel(&b, &b, &vx, &vy, &coef), 0);
        // The order matters: Sobel has left the negative of the norm in b, which is the form this
        // step expects as NG, and the result goes back into the same array.
        contour_Issus_grad(vx, vy, b, &b);
        EXPECT_EQ(contour_a, lignes_de(b));
        hysteresis(b, &b, c.Sb, c.Sh);
        EXPECT_EQ(lignes_de(a), lignes_de(b));
        EXPECT_EQ(traces_a, mb.texte());
        LibererImage(&a);
        LibererImage(&b);
        LibererImage(&vx);
        LibererImage(&vy);
    }
    Image s = image_de(marche(255));
    CaptureMessages m;
    commande_Contour(&s);
    // Columns 2 and 3 both have norm 255 and are neighbours along the gradient. They tie, and a
    // tie is kept, so the edge is two pixels wide.
    EXPECT_EQ(lignes_de(s), Lignes(5, std::vector<int>{0, 0, 255, 255, 0, 0}));
    hysteresis(s, &s, 50, 50);
    EXPECT_EQ(lignes_de(s), Lignes(5, std::vector<int>{255, 255, 0, 0, 255, 255}));
    LibererImage(&s);
    LibererImage(&hasard);
}

// ---------------------------------------------------------------------------
// Hysteresis thresholding

namespace {
// At or above Sh a pixel is strong, at or below Sb it is background, and between the two it is
// kept only if a strong pixel reaches it.
const int S = 200, W = 80; // strong and weak for Sb 50, Sh 150
const int C = 0, B = 255;  // contour and background after the inversion
} // namespace

TEST(Hysteresis, Cas)
{
    // The result depends on the scan order, row by row from the top left. A weak pixel scanned
    // before a strong path has marked it becomes background for good: W, S, W, 10, W gives B, C,
    // C, B, B, where the first W comes too early and the last is cut off by the 10.
    const struct {
        const char *nom;
        Lignes entree;
        Pixel Sb, Sh;
        Lignes attendu;
    } cas[] = {
        {"Sh 0: tout est fort", {{0, 10, 200}, {255, 3, 0}}, 0, 0, {{C, C, C}, {C, C, C}}},
        {"faible isole", {{0, 0, 0}, {0, W, 0}, {0, 0, 0}}, 50, 150, uniforme(3, 3, B)},
        {"segment, fort a gauche",
         {{0, 0, 0, 0, 0, 0}, {0, S, W, W, W, 0}, {0, 0, 0, 0, 0, 0}}, 50, 150,
         {{B, B, B, B, B, B}, {B, C, C, C, C, B}, {B, B, B, B, B, B}}},
        {"segment, fort a droite",
         {{0, 0, 0, 0, 0, 0}, {0, W, W, W, S, 0}, {0, 0, 0, 0, 0, 0}}, 50, 150,
         {{B, B, B, B, B, B}, {B, B, B, B, C, B}, {B, B, B, B, B, B}}},
        {"vertical, fort en haut", {{0, S, 0}, {0, W, 0}, {0, W, 0}, {0, W, 0}}, 50, 150,
         {{B, C, B}, {B, C, B}, {B, C, B}, {B, C, B}}},
        {"vertical, fort en bas", {{0, W, 0}, {0, W, 0}, {0, W, 0}, {0, S, 0}}, 50, 150,
         {{B, B, B}, {B, B, B}, {B, B, B}, {B, C, B}}},
        {"diagonale vers le bas a gauche",
         {{0, 0, 0, 0, S}, {0, 0, 0, W, 0}, {0, 0, W, 0, 0}, {0, W, 0, 0, 0}, {W, 0, 0, 0, 0}}, 50, 150,
         {{B, B, B, B, C}, {B, B, B, C, B}, {B, B, C, B, B}, {B, C, B, B, B}, {C, B, B, B, B}}},
        {"diagonale vers le haut a droite",
         {{0, 0, 0, 0, W}, {0, 0, 0, W, 0}, {0, 0, W, 0, 0}, {0, W, 0, 0, 0}, {S, 0, 0, 0, 0}}, 50, 150,
         {{B, B, B, B, B}, {B, B, B, B, B}, {B, B, B, B, B}, {B, B, B, B, B}, {C, B, B, B, B}}},
        // The propagation climbs back to (2, 0) before the scan gets there.
        {"chemin qui remonte", {{S, 0, W}, {0, W, 0}, {0, 0, 0}}, 50, 150, {{C, B, C}, {B, C, B}, {B, B, B}}},
        // (2, 0) is reached by the scan before the 255 at (1, 1) and lost;
        // (2, 2) comes after it and is kept.
        {"255 a l'entree sur le chemin",
         {{S, 0, W, 0}, {0, 255, 0, 0}, {0, 0, W, 0}, {0, 0, 0, 0}}, 50, 150,
         {{C, B, B, B}, {B, C, B, B}, {B, B, C, B}, {B, B, B, B}}},
        // A 50 right after a strong pixel is followed and dropped; a 50 the
        // scan meets first is strong.
        {"Sb = Sh = 50", {{50, 0, 0, 0, S, 50}, {0, 0, 0, 0, 0, 0}}, 50, 50,
         {{C, B, B, B, C, B}, {B, B, B, B, B, B}}},
        {"au plus Sb: fond", {{S, 51, 50}, {0, 0, 0}}, 50, 150, {{C, C, B}, {B, B, B}}},
        {"une colonne", {{S}, {W}, {W}, {10}, {W}}, 50, 150, {{C}, {C}, {C}, {B}, {B}}},
        {"une ligne", {{W, S, W, 10, W}}, 50, 150, {{B, C, C, B, B}}},
        {"un pixel fort", {{S}}, 50, 150, {{C}}},
        {"un pixel faible", {{W}}, 50, 150, {{B}}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(seuiller(c.entree, c.Sb, c.Sh), c.attendu);
    }
}

TEST(Hysteresis, SortieBinaire)
{
    Image im = image_aleatoire(17, 13, 44);
    const Lignes entree = lignes_de(im);
    LibererImage(&im);
    // Equal thresholds, and 100 with 101, leave no weak level at all, while 0 with 255 makes 1 to
    // 254 weak. The output must have just two levels in each case.
    for (auto [sb, sh] : {std::pair{0, 0}, {50, 50}, {50, 150}, {100, 101}, {0, 255}, {255, 255}}) {
        SCOPED_TRACE(testing::Message() << sb << ", " << sh);
        for (const auto &l : seuiller(entree, (Pixel)sb, (Pixel)sh))
            for (int v : l)
                EXPECT_TRUE(v == 0 || v == 255) << v;
    }
}

// One propagation that marks every pixel of a 4096 x 4096 image: the
// follower's depth must not grow with it.
TEST(Hysteresis, GrandePropagation)
{
    // The single 200 is the only strong pixel and the 16777216 - 1 others are weak, so all of them
    // must be reached from the corner; one nested call per pixel would exhaust the stack.
    Image im = image_uniforme(4096, 4096, 100);
    im.data[0] = 200;
    hysteresis(im, &im, 50, 150);
    int premier_different = -1;
    // The loop stops at the first wrong pixel, so a failure reports one index instead of millions
    // of lines.
    for (int i = 0; i < im.size && premier_different < 0; i++)
        if (im.data[i] != 0)
            premier_different = i;
    EXPECT_EQ(premier_different, -1);
    LibererImage(&im);
}
