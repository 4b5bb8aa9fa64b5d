// The fast paths of the contour road against their plain loops, byte for
// byte: the norm and its stretch, the suppression, the hysteresis and the
// histogram, on random images of many shapes, and on the cases that take
// their side roads (wrapped norms, patched stretch levels, infinite
// quotients, mirrored borders, thresholds outside 0..255, tied classes),
// on 1, 2, 3 and 8 threads, every split taken however small the image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "parallele.h"
#include "support.h"

namespace {

std::vector<Pixel> pixels(const Image &im)
{
    return std::vector<Pixel>(im.data, im.data + im.size);
}

// Every set of loops this machine runs: the portable ones everywhere, the
// SSE2 ones of the norm on x86-64, the AVX2 ones where the processor has it.
struct Chemin {
    const char *nom;
    bool sse2, avx2;
};

const bool sse2_machine = contour_rapide_sse2;

std::vector<Chemin> chemins()
{
    std::vector<Chemin> c = {{"portable", false, false}};
    if (sse2_machine)
        c.push_back({"sse2", true, false});
    if (processeur_avx2())
        c.push_back({"avx2", true, true});
    return c;
}

const int nombre_fils_initial = nombre_fils();

// Runs essai on each thread count, the environment's put back afterwards.
template <typename F>
void pour_chaque_nombre_de_fils(F essai)
{
    fils_sans_seuil = true;
    for (int fils : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(fils) + " threads");
        fixer_nombre_fils(fils);
        essai();
    }
    fils_sans_seuil = false;
    fixer_nombre_fils(nombre_fils_initial);
}

// Runs essai once per set of loops, and per thread count unless the case
// is about levels only; the flags set back afterwards.
template <typename F>
void pour_chaque_chemin(F essai, bool fils = true)
{
    auto chaque_chemin = [&] {
        for (const Chemin &c : chemins()) {
            SCOPED_TRACE(c.nom);
            contour_rapide_sse2 = c.sse2;
            contour_rapide_avx2 = c.avx2;
            essai();
        }
    };
    if (fils)
        pour_chaque_nombre_de_fils(chaque_chemin);
    else
        chaque_chemin();
    contour_rapide_sse2 = sse2_machine;
    contour_rapide_avx2 = processeur_avx2();
}

// Levels lo..hi from a fixed seed; with a probability of 1 in `zeros`, 0.
Image image_bornee(int w, int h, int lo, int hi, unsigned graine, int zeros = 0)
{
    Image im;
    CreerImage(&im, w, h);
    uint32_t x = graine * 2246822519u + 7u;
    for (int i = 0; i < im.size; i++) {
        x = x * 1664525u + 1013904223u;
        const uint32_t r = x >> 8;
        im.data[i] = (Pixel)(lo + (int)(r % (uint32_t)(hi - lo + 1)));
        if (zeros > 0 && (r >> 12) % (uint32_t)zeros == 0)
            im.data[i] = 0;
    }
    return im;
}

// An image of w x h pixels holding p.
Image image_de_pixels(int w, int h, const std::vector<Pixel> &p)
{
    Image im;
    CreerImage(&im, w, h);
    std::copy(p.begin(), p.end(), im.data);
    return im;
}

// ---------------------------------------------------------------------------
// Norm and stretch

struct CasNorme {
    const char *nom;
    int w, h, lo, hi;
};

// Sobel's own range, odd sizes for the tails of the eight-pixel groups;
// the whole 16-bit range, where norms wrap and one sum reaches 2^31.
const CasNorme cas_norme[] = {
    {"sobel", 37, 29, 0, 1020},  {"sobel carre", 64, 64, 0, 1020}, {"petite", 3, 1, 0, 1020},
    {"pixel", 1, 1, 0, 1020},    {"uniforme", 12, 5, 0, 0},         {"niveau 800", 9, 9, 0, 800},
    {"pleine", 41, 17, -32768, 32767},
};

struct ResultatNorme {
    std::vector<Pixel> ng;
    double coef;
    std::string traces;
};

ResultatNorme norme(void (*f)(const Image *, const Image *, Image *, double *), const Image &vx,
                    const Image &vy)
{
    Image ng = image_uniforme(vx.width, vx.height, -7);
    ResultatNorme r;
    {
        CaptureMessages capture;
        f(&vx, &vy, &ng, &r.coef);
        r.traces = capture.texte();
    }
    r.ng = pixels(ng);
    LibererImage(&ng);
    return r;
}

void comparer_norme(const Image &vx, const Image &vy, bool fils = true)
{
    const ResultatNorme b = norme(Creer_Norme_Gradient_reference, vx, vy);
    pour_chaque_chemin(
        [&] {
            const ResultatNorme a = norme(Creer_Norme_Gradient, vx, vy);
            EXPECT_EQ(a.ng, b.ng);
            EXPECT_EQ(a.coef, b.coef);
            EXPECT_EQ(a.traces, b.traces);
        },
        fils);
}

TEST(NormeRapide, EgaleLaBoucleSimple)
{
    for (const CasNorme &c : cas_norme) {
        SCOPED_TRACE(c.nom);
        Image vx = image_bornee(c.w, c.h, c.lo, c.hi, 1), vy = image_bornee(c.w, c.h, c.lo, c.hi, 2);
        // The largest sum, 2^31, and small norms, in either half of a group.
        if (c.lo < 0) {
            const int i[4] = {6, 9, 1, 13}, a[4] = {-32768, 32767, 3, 0}, b[4] = {-32768, 32767, 4, 2};
            for (int k = 0; k < 4; k++) {
                vx.data[i[k]] = (Pixel)a[k];
                vy.data[i[k]] = (Pixel)b[k];
            }
        }
        comparer_norme(vx, vy);
        LibererImage(&vx);
        LibererImage(&vy);
    }
}

// The sums just below a square, up to 2^24, where a root in single
// precision is closest to rounding up to the next integer: the truncated
// norms must still be those of the double root.
TEST(NormeRapide, SommesJusteSousUnCarre)
{
    std::vector<int> ax, ay;
    for (int a = 0; a < 4096; a++) {
        for (int b = 0; b <= a && a * a + b * b < (1 << 24); b++) {
            const int s = a * a + b * b, k = (int)sqrt((double)s) + 1;
            if (k * k - s <= 2) {
                ax.push_back(a);
                ay.push_back(b);
            }
        }
    }
    ASSERT_GT(ax.size(), 1000u);
    Image vx, vy;
    CreerImage(&vx, (int)ax.size(), 1);
    CreerImage(&vy, (int)ax.size(), 1);
    for (size_t i = 0; i < ax.size(); i++) {
        vx.data[i] = (Pixel)ax[i];
        vy.data[i] = (Pixel)ay[i];
    }
    comparer_norme(vx, vy);
    LibererImage(&vx);
    LibererImage(&vy);
}

// Every largest norm from 300 to 1442: the double stretch truncates like the
// extended one on most levels, needs a few patched levels on some, and
// leaves the lookup to do it on others.
TEST(NormeRapide, ChaqueNormeMaximale)
{
    for (int amax = 300; amax <= 1442; amax++) {
        SCOPED_TRACE(amax);
        Image vx = image_bornee(24, 8, 0, amax * 7 / 10, (unsigned)amax), vy = image_bornee(24, 8, 0, 0, 0);
        vx.data[5] = (Pixel)amax;
        vx.data[6] = 0;
        comparer_norme(vx, vy, false);
        LibererImage(&vx);
        LibererImage(&vy);
    }
}

// ---------------------------------------------------------------------------
// Suppression

struct Taille {
    int w, h;
};

const Taille tailles[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2},  {3, 3},  {4, 4},   {5, 3},
                          {3, 5}, {7, 5}, {9, 6}, {10, 10}, {37, 23}, {64, 48}};

struct Entrees {
    Image vx, vy, ng;
};

// Vx, Vy and NG as filtre_de_Sobel leaves them for a random image.
Entrees entrees_sobel(int w, int h, unsigned graine)
{
    Entrees e;
    e.ng = image_aleatoire(w, h, graine);
    double coef;
    CaptureMessages silence;
    filtre_de_Sobel(&e.ng, &e.ng, &e.vx, &e.vy, &coef);
    return e;
}

// Components with zeros, over norms that invert to 0 (infinite quotients,
// 0 / 0), or components of either sign, which reach every pair of
// neighbours.
Entrees entrees_bornees(int w, int h, unsigned graine, int lo, int hi)
{
    return {image_bornee(w, h, lo, hi, graine, 5), image_bornee(w, h, lo, hi, graine + 1, 5),
            image_bornee(w, h, 200, 255, graine + 2)};
}

void liberer(Entrees &e)
{
    LibererImage(&e.vx);
    LibererImage(&e.vy);
    LibererImage(&e.ng);
}

// In place (NG and the contour on one array, as "Image Contour" runs it)
// and into a separate image, whose NG must end inverted the same way.
void comparer_suppression(const Entrees &e)
{
    Image a = copie_image(e.ng), b = copie_image(e.ng);
    contour_Issus_grad(e.vx, e.vy, a, &a);
    contour_Issus_grad_reference(e.vx, e.vy, b, &b);
    EXPECT_EQ(pixels(a), pixels(b)) << "in place";
    Image na = copie_image(e.ng), nb = copie_image(e.ng);
    Image ca = image_uniforme(e.ng.width, e.ng.height, -7), cb = image_uniforme(e.ng.width, e.ng.height, -7);
    contour_Issus_grad(e.vx, e.vy, na, &ca);
    contour_Issus_grad_reference(e.vx, e.vy, nb, &cb);
    EXPECT_EQ(pixels(ca), pixels(cb)) << "separate";
    EXPECT_EQ(pixels(na), pixels(nb)) << "NG after";
    for (Image *im : {&a, &b, &na, &nb, &ca, &cb})
        LibererImage(im);
}

TEST(SuppressionRapide, EgaleLaBoucleSimple)
{
    pour_chaque_chemin([] {
        for (const Taille &t : tailles) {
            SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h));
            const unsigned g = (unsigned)(t.w * 131 + t.h);
            Entrees cas[3] = {entrees_sobel(t.w, t.h, g), entrees_bornees(t.w, t.h, g, 0, 1020),
                              entrees_bornees(t.w, t.h, g, -1020, 1020)};
            for (Entrees &e : cas) {
                comparer_suppression(e);
                liberer(e);
            }
        }
    });
}

// A component image that is also the output is read as the plain loop
// reads it, after the writes before each pixel.
TEST(SuppressionRapide, ComposanteQuiEstLaSortie)
{
    Entrees e = entrees_bornees(19, 11, 3, 0, 1020);
    Image a = copie_image(e.vx), b = copie_image(e.vx);
    contour_Issus_grad(a, e.vy, e.ng, &a);
    Image ng = copie_image(e.ng);
    // The first call inverted e.ng: give the plain loop the same entry.
    inverser(&ng);
    contour_Issus_grad_reference(b, e.vy, ng, &b);
    EXPECT_EQ(pixels(a), pixels(b));
    LibererImage(&a);
    LibererImage(&b);
    LibererImage(&ng);
    liberer(e);
}

// ---------------------------------------------------------------------------
// Sobel command and contour image from the source rows

struct ResultatSobel {
    std::vector<Pixel> pixels;
    double coef;
    std::string traces;
    bool operator==(const ResultatSobel &) const = default;
};

// The plain loops: both 3 x 3 filters into Vx and Vy, the norm, its
// inversion, and for the contour the suppression in place.
ResultatSobel sobel_reference(const Image &source, bool contour)
{
    Image vx, vy, ng = copie_image(source);
    ResultatSobel r;
    {
        CaptureMessages capture;
        filtre_de_Sobel_reference(&source, &ng, &vx, &vy, &r.coef);
        r.traces = capture.texte();
    }
    if (contour)
        contour_Issus_grad_reference(vx, vy, ng, &ng);
    r.pixels = pixels(ng);
    for (Image *im : {&vx, &vy, &ng})
        LibererImage(im);
    return r;
}

// In place, or into a separate image of other levels.
ResultatSobel sobel_rapide(const Image &source, bool contour, bool en_place)
{
    Image src = copie_image(source);
    Image dst = en_place ? src : image_uniforme(source.width, source.height, -7);
    ResultatSobel r = {{}, 0.0, ""};
    {
        CaptureMessages capture;
        EXPECT_EQ(contour ? contour_Sobel_rapide(&src, &dst) : filtre_de_Sobel_rapide(&src, &dst, &r.coef), 0);
        r.traces = capture.texte();
    }
    r.pixels = pixels(dst);
    if (!en_place) {
        EXPECT_EQ(pixels(src), pixels(source)) << "source changed";
        LibererImage(&dst);
    }
    LibererImage(&src);
    return r;
}

// Levels 0..255 and the whole 16-bit range (wrapped components and norms),
// on shapes whose mirrors fold onto the rows and columns next to the edge,
// and on enough rows for every thread to take a few slices.
TEST(SobelRapide, EgaleLesBouclesSimples)
{
    const Taille formes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {2, 5}, {5, 2}, {3, 3},
                             {4, 6}, {9, 4}, {37, 23}, {70, 41}};
    pour_chaque_chemin([&] {
        for (const Taille &t : formes) {
            for (int plein = 0; plein < 2; plein++) {
                SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + (plein ? " 16 bits" : ""));
                const unsigned g = (unsigned)(t.w * 31 + t.h);
                Image im = plein ? image_bornee(t.w, t.h, -32768, 32767, g) : image_bornee(t.w, t.h, 0, 255, g);
                for (bool contour : {false, true}) {
                    const ResultatSobel b = sobel_reference(im, contour);
                    if (contour)
                        EXPECT_EQ(sobel_rapide(im, true, true).pixels, b.pixels) << "contour in place";
                    else
                        EXPECT_EQ(sobel_rapide(im, false, true), b) << "sobel in place";
                    const ResultatSobel a = sobel_rapide(im, contour, false);
                    EXPECT_EQ(a.pixels, b.pixels) << "separate, contour " << contour;
                    EXPECT_EQ(a.traces, b.traces);
                }
                LibererImage(&im);
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Hysteresis

struct Seuils {
    Pixel sb, sh;
};

// The first use (50, 50), the ends of the range, a low threshold above the
// high one, and thresholds outside 0..255, where 0 is followable again or
// 255 is no longer strong.
const Seuils seuils[] = {{50, 50}, {0, 0}, {20, 100}, {0, 255}, {255, 255},
                         {100, 50}, {-1, 10}, {10, 300}, {-5, -5}};

// A contour image: mostly 0, ridges of 1..255, some pixels at 255 on entry.
Image image_contour(int w, int h, unsigned graine)
{
    Image im = image_bornee(w, h, 0, 255, graine, 3);
    for (int i = 0; i < im.size; i += 17)
        im.data[i] = 255;
    return im;
}

// The hysteresis of b at s on every number of threads against the plain
// loop's; b is freed.
void hysteresis_comme_la_boucle(Image b, const Seuils &s)
{
    const std::vector<Pixel> entree = pixels(b);
    hysteresis_reference(b, &b, s.sb, s.sh);
    pour_chaque_nombre_de_fils([&] {
        Image a = image_de_pixels(b.width, b.height, entree);
        hysteresis(a, &a, s.sb, s.sh);
        EXPECT_EQ(pixels(a), pixels(b));
        LibererImage(&a);
    });
    LibererImage(&b);
}

TEST(HysteresisRapide, EgaleLaBoucleSimple)
{
    const Taille formes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 3}, {8, 3}, {17, 13}, {64, 40}};
    for (const Taille &t : formes) {
        for (const Seuils &s : seuils) {
            SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " Sb " +
                         std::to_string(s.sb) + " Sh " + std::to_string(s.sh));
            hysteresis_comme_la_boucle(image_contour(t.w, t.h, (unsigned)(t.w * 7 + t.h)), s);
        }
    }
}

// A contour image as the suppression leaves it: zeros, and thin ridges
// of any level in every direction, some crossing the borders.
Image image_clairsemee(int w, int h, unsigned graine)
{
    Image im = image_uniforme(w, h, 0);
    uint32_t r = graine * 2654435761u + 1u;
    auto tirer = [&](uint32_t n) {
        r = r * 1664525u + 1013904223u;
        return (int)((r >> 8) % n);
    };
    for (int k = 0; k < w * h / 60; k++) {
        int x = tirer((uint32_t)w), y = tirer((uint32_t)h);
        const int dx = tirer(3) - 1, dy = tirer(3) - 1, n = 1 + tirer(40);
        for (int i = 0; i < n && x >= 0 && x < w && y >= 0 && y < h; i++, x += dx, y += dy) {
            const int c = tirer(8);
            im.data[(size_t)y * w + x] = (Pixel)(c == 0 ? 255 : c == 1 ? 50 : tirer(256));
        }
    }
    return im;
}

// Blocks of inert pixels between the ridges, which the scan may skip, and
// floods that run through them; levels 256 and -1 among the ridges, where
// the follower's own mark could be taken for a level.
TEST(HysteresisRapide, ImageClairsemee)
{
    for (const Taille &t : {Taille{333, 121}, Taille{64, 300}, Taille{31, 33}}) {
        for (const Seuils &s : seuils) {
            SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " Sb " + std::to_string(s.sb) + " Sh " +
                         std::to_string(s.sh));
            Image b = image_clairsemee(t.w, t.h, (unsigned)t.w);
            if (t.w == 64)
                for (int i = 7; i < b.size; i += 97)
                    b.data[i] = (Pixel)(i % 2 ? 256 : -1);
            hysteresis_comme_la_boucle(b, s);
        }
    }
}

// With Sh = 0, a level below 0 that a follower drops before the scan
// reaches it is strong there: a whole block of them is not to be skipped.
TEST(HysteresisRapide, NegatifsAbandonnesPuisForts)
{
    std::vector<Pixel> p(80, 0);
    p[0] = 100;
    for (int x = 0; x < 32; x++)
        p[40 + x] = -3;
    Image a = image_de_pixels(40, 2, p), b = image_de_pixels(40, 2, p);
    hysteresis(a, &a, 0, 0);
    hysteresis_reference(b, &b, 0, 0);
    EXPECT_EQ(pixels(a), pixels(b));
    LibererImage(&a);
    LibererImage(&b);
}

// Long chains across rows and borders: one propagation marks most of the
// image, through the mirrored edges, in an order of its own.
TEST(HysteresisRapide, GrandesPropagations)
{
    Image a = image_bornee(150, 90, 40, 200, 9), b = copie_image(a);
    hysteresis(a, &a, 45, 190);
    hysteresis_reference(b, &b, 45, 190);
    EXPECT_EQ(pixels(a), pixels(b));
    LibererImage(&a);
    LibererImage(&b);
}

// Equal thresholds s, s: pixels at s among ridges above it, at 255 and
// below it, so that followers drop some of them before the scan keeps
// others, through ridges that run back up and across the borders.
TEST(HysteresisRapide, SeuilsEgaux)
{
    const int niveaux[] = {0, 49, 50, 51, 200, 255};
    for (const Taille &t : {Taille{2, 2}, Taille{7, 5}, Taille{40, 33}, Taille{333, 121}}) {
        for (int densite : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h) + " densite " + std::to_string(densite));
            Image b = image_uniforme(t.w, t.h, 0);
            uint32_t r = (uint32_t)(t.w * 31 + densite);
            for (int i = 0; i < b.size; i++) {
                r = r * 1664525u + 1013904223u;
                b.data[i] = (Pixel)((r >> 8) % densite == 0 ? niveaux[(r >> 16) % 6] : 0);
            }
            hysteresis_comme_la_boucle(b, {50, 50});
        }
    }
}

// A row at s above a ridge filling the rest: the first of the row is kept,
// the next ones dropped; and with a ridge too large to walk for them, the
// general path gives the same.
TEST(HysteresisRapide, SeuilsEgauxGrandeArete)
{
    for (const Taille &t : {Taille{5, 4}, Taille{300, 200}}) {
        Image b = image_uniforme(t.w, t.h, 120);
        for (int x = 0; x < t.w; x += 1)
            b.data[x] = 50;
        b.data[(size_t)t.w * t.h - 1] = 255;
        hysteresis_comme_la_boucle(b, {50, 50});
    }
}

// ---------------------------------------------------------------------------
// Histogram

struct Histo {
    int classe;
    double max;
    uint32_t nb;
    std::vector<double> t;
    bool operator==(const Histo &) const = default;
};

Histo histo(void (*f)(const Image *), const Image &im)
{
    f(&im);
    return {h.ClasseMax, h.Max, h.NbPixels, std::vector<double>(h.t, h.t + NBNIVGRIS)};
}

// Random levels; two levels with equal counts in either order of arrival
// (the first to reach the count wins, not the lowest level); three tied
// levels; levels outside 0..255; nothing inside.
TEST(HistoRapide, EgaleLaBoucleSimple)
{
    const std::vector<std::vector<std::vector<int>>> images = {
        {{0, 255, 255, 0}, {255, 0, 7, 9}},
        {{200, 100, 100, 200}},
        {{3, 9, 5, 5, 9, 3}},
        {{-1, 300, 4, -32768, 32767, 4, 256}},
        {{-3, 400}, {512, -255}},
    };
    pour_chaque_nombre_de_fils([&] {
        for (size_t k = 0; k < images.size(); k++) {
            SCOPED_TRACE(k);
            Image im = image_de(images[k]);
            EXPECT_EQ(histo(CalculHisto, im), histo(CalculHisto_reference, im));
            LibererImage(&im);
        }
        for (const Taille &t : tailles) {
            Image im = image_aleatoire(t.w, t.h, (unsigned)(t.w + 3 * t.h));
            EXPECT_EQ(histo(CalculHisto, im), histo(CalculHisto_reference, im));
            hysteresis(im, &im, 50, 50);
            EXPECT_EQ(histo(CalculHisto, im), histo(CalculHisto_reference, im));
            LibererImage(&im);
        }
    });
}

} // namespace
