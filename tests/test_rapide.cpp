// The fast paths of src/rapide/ against the plain loops, byte for
// byte, on random images of many shapes: in place (each window sees the
// values already written, mirrored ones included) and into a separate
// image, with the AVX2 loops and with the portable ones, on 1, 2, 3 and 8
// threads, every split taken however small the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "filtre.h"
#include "parallele.h"
#include "support.h"

namespace {

struct Taille {
    int w, h;
};

// Narrow and tiny images (where the mirror clamps), images exactly as wide
// or high as a window, images with several wavefront bands and a partial
// last one, and widths just past the lag between the median's two rows
// (16 columns for side 5, 22 for 9, 40 for 21).
const Taille tailles[] = {
    {1, 1},  {1, 7},  {7, 1},   {2, 2},   {3, 3},   {4, 4},   {4, 5},   {5, 4},
    {17, 3}, {3, 17}, {9, 12},  {12, 9},  {21, 23}, {64, 48}, {48, 64}, {130, 70},
    {16, 6}, {23, 12}, {41, 25},
};

// Widths past the Nagao pass's stretches of 256 columns, where two rows are
// in flight: one stretch and two, a last stretch of 2 columns, of 14 (below
// a block of 16), of 16 and of 40, a last column joined to the stretch
// before; odd and even numbers of rows with their neighbourhood inside. And
// a single stretch of one column.
const Taille tailles_nagao[] = {
    {260, 7}, {262, 9}, {261, 8}, {517, 7}, {530, 10}, {276, 6}, {300, 11}, {5, 9},
};

const int cotes[] = {1, 3, 5, 7, 9, 21};

// The thread count of the environment, put back after each comparison.
const int nombre_fils_initial = nombre_fils();

// A filter as the fast and the plain versions share it: source, destination.
using Filtre = std::function<void(const Image *, Image *)>;

std::vector<Pixel> pixels(const Image &im)
{
    return std::vector<Pixel>(im.data, im.data + im.size);
}

// Levels -32768..32767, for the paths that must not assume 0..255.
Image image_pleine_echelle(int w, int h, unsigned graine)
{
    return image_aleatoire_bits(w, h, graine, 16);
}

// Runs both versions on copies of src, in place and into a separate image
// (prefilled with a level no filter writes), and compares every pixel; the
// separate runs must leave the source as it was.
void comparer(const Image &src, const Filtre &rapide, const Filtre &reference)
{
    const std::vector<Pixel> origine = pixels(src);
    Image s = copie_image(src), d = image_uniforme(src.width, src.height, -12345);
    reference(&s, &s);
    const std::vector<Pixel> attendu_en_place = pixels(s);
    LibererImage(&s);
    s = copie_image(src);
    reference(&s, &d);
    const std::vector<Pixel> attendu_separe = pixels(d);

    fils_sans_seuil = true;
    for (int fils : {1, 2, 3, 8}) {
        fixer_nombre_fils(fils);
        for (bool avx2 : {false, true}) {
            if (avx2 && !processeur_avx2())
                continue;
            SCOPED_TRACE(std::string(avx2 ? "avx2, " : "portable, ") + std::to_string(fils) + " threads");
            filtre_rapide_avx2 = avx2;
            Image a = copie_image(src);
            rapide(&a, &a);
            EXPECT_EQ(pixels(a), attendu_en_place) << "in place";
            LibererImage(&a);

            for (int i = 0; i < d.size; i++)
                d.data[i] = -12345;
            rapide(&s, &d);
            EXPECT_EQ(pixels(d), attendu_separe) << "separate destination";
            EXPECT_EQ(pixels(s), origine) << "source changed";
        }
    }
    fils_sans_seuil = false;
    fixer_nombre_fils(nombre_fils_initial);
    filtre_rapide_avx2 = processeur_avx2();
    LibererImage(&s);
    LibererImage(&d);
}

// Every size of liste (tailles by default), with the image made by
// fabrique from a seed of its own.
template <size_t N = std::size(tailles)>
void pour_chaque_taille(const std::function<Image(int, int, unsigned)> &fabrique,
                        const std::function<void(const Image &)> &essai,
                        const Taille (&liste)[N] = tailles)
{
    unsigned graine = 1;
    for (const Taille &t : liste) {
        SCOPED_TRACE(std::to_string(t.w) + "x" + std::to_string(t.h));
        Image im = fabrique(t.w, t.h, graine++);
        essai(im);
        LibererImage(&im);
    }
}

Filtre lineaire(const Filtre_lineaire *fl, bool reference)
{
    return [fl, reference](const Image *a, Image *b) {
        reference ? filtreLineaire_reference(a, b, fl) : filtreLineaire(a, b, fl);
    };
}

// A kernel of side t with coefficients of both signs, fractions and
// magnitudes above 1, so that the sum order and the truncation of negative
// and large sums matter.
std::vector<float> noyau_signe(int t, unsigned graine)
{
    std::vector<float> c((size_t)t * t);
    uint32_t x = graine * 40503u + 11u;
    for (float &v : c) {
        x = x * 1664525u + 1013904223u;
        v = ((int)(x >> 20) - 2048) / 613.0f;
    }
    return c;
}

TEST(Rapide, LineaireEgalBoucleSimple)
{
    pour_chaque_taille(image_aleatoire, [](const Image &im) {
        for (int t : cotes) {
            SCOPED_TRACE("moyenne " + std::to_string(t));
            Filtre_lineaire fl = {0, nullptr};
            ASSERT_EQ(initFiltre(t, &fl), 0);
            comparer(im, lineaire(&fl, false), lineaire(&fl, true));
            LibererFiltre(&fl);

            SCOPED_TRACE("noyau signe " + std::to_string(t));
            std::vector<float> c = noyau_signe(t, t);
            Filtre_lineaire fs = {t, c.data()};
            comparer(im, lineaire(&fs, false), lineaire(&fs, true));
        }
        for (auto creer : {Creer_Filtre_SobelX, Creer_Filtre_SobelY}) {
            SCOPED_TRACE("sobel");
            Filtre_lineaire fl = {0, nullptr};
            ASSERT_EQ(creer(&fl), 0);
            comparer(im, lineaire(&fl, false), lineaire(&fl, true));
            LibererFiltre(&fl);
        }
    });
}

// Levels over the whole 16-bit range: sums far from 0..255, beyond 2^31
// with the large coefficients, and wrapped on the way back to a Pixel. A
// kernel of equal coefficients (the in-place path then holds products)
// takes such sums too.
TEST(Rapide, LineairePleineEchelle)
{
    pour_chaque_taille(image_pleine_echelle, [](const Image &im) {
        for (int t : {3, 9}) {
            for (bool egaux : {false, true}) {
                SCOPED_TRACE(std::to_string(t) + (egaux ? " equal" : " signed"));
                std::vector<float> c = noyau_signe(t, 7);
                c[t * t / 2] = 70000.0f;
                if (egaux)
                    c.assign(c.size(), -70000.0f);
                Filtre_lineaire fs = {t, c.data()};
                comparer(im, lineaire(&fs, false), lineaire(&fs, true));
            }
        }
    });
}

Filtre median(int t, bool reference)
{
    return [t, reference](const Image *a, Image *b) {
        reference ? filtreMedian_reference(a, b, t) : filtreMedian(a, b, t);
    };
}

TEST(Rapide, MedianEgalBoucleSimple)
{
    pour_chaque_taille(image_aleatoire, [](const Image &im) {
        for (int t : cotes) {
            SCOPED_TRACE("median " + std::to_string(t));
            comparer(im, median(t, false), median(t, true));
        }
    });
}

// Few levels, so that many values equal the median and the running count
// below it is tested on ties.
Image image_peu_de_niveaux(int w, int h, unsigned graine)
{
    Image im = image_aleatoire(w, h, graine);
    for (int i = 0; i < im.size; i++)
        im.data[i] = (Pixel)(im.data[i] % 3 * 100);
    return im;
}

TEST(Rapide, MedianNiveauxRepetes)
{
    pour_chaque_taille(image_peu_de_niveaux, [](const Image &im) {
        for (int t : {3, 9}) {
            SCOPED_TRACE("median " + std::to_string(t));
            comparer(im, median(t, false), median(t, true));
        }
    });
}

// Levels outside 0..255, where trier does not fully sort (300 is never
// picked as a minimum): the plain loop decides.
Image image_hors_octets(int w, int h, unsigned graine)
{
    Image im = image_aleatoire(w, h, graine);
    for (int i = 0; i < im.size; i += 3)
        im.data[i] = (Pixel)(i % 2 ? 300 : -5);
    return im;
}

TEST(Rapide, MedianHorsOctets)
{
    pour_chaque_taille(image_hors_octets, [](const Image &im) {
        for (int t : {1, 3, 5}) {
            SCOPED_TRACE("median " + std::to_string(t));
            comparer(im, median(t, false), median(t, true));
        }
    });
}

// The in-place wavefront of sides 3 and 7 to 11, bands of 32 or 64 rows:
// heights one band and one row past whole bands (the top and bottom b rows
// aside), widths at and past a 16-column block and past the lanes' skew
// (155 columns for side 9 on 32 lanes, 315 on 64); levels either side of
// the flipped top bit, and few of them, so that counts meet the median.
const Taille tailles_vague[] = {{16, 35}, {17, 67}, {156, 41}, {316, 73}, {15, 75}, {33, 72}};

Image image_niveaux_extremes(int w, int h, unsigned graine)
{
    static const Pixel niveaux[] = {0, 127, 128, 255};
    Image im = image_aleatoire(w, h, graine);
    for (int i = 0; i < im.size; i++)
        im.data[i] = niveaux[im.data[i] & 3];
    return im;
}

TEST(Rapide, MedianVagueBordsDesBandes)
{
    for (auto fabrique : {image_aleatoire, image_niveaux_extremes}) {
        pour_chaque_taille(
            fabrique,
            [](const Image &im) {
                for (int t : {3, 7, 9, 11}) {
                    SCOPED_TRACE("median " + std::to_string(t));
                    comparer(im, median(t, false), median(t, true));
                }
            },
            tailles_vague);
    }
}

// One level outside 0..255 in an image of levels 0..255, in the rows the
// top pass reads, in a middle band, in the last band and on the last row:
// the in-place wavefront has then written the rows above the band that
// finds it, and the plain loop must go on from there as if it had done
// them. Heights of two bands and of several, on either lane count.
TEST(Rapide, MedianVagueHorsOctetsTardif)
{
    const Taille formes[] = {{17, 67}, {24, 150}};
    const struct {
        const char *ou;
        int (*ligne)(int h);
        Pixel niveau;
    } cas[] = {
        {"top rows", [](int) { return 1; }, 300},
        {"middle", [](int h) { return h / 2; }, -1},
        {"last band", [](int h) { return h - 7; }, 256},
        {"last row", [](int h) { return h - 1; }, -32768},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.ou);
        pour_chaque_taille(
            [&](int w, int h, unsigned graine) {
                Image im = image_aleatoire(w, h, graine);
                im.data[(size_t)c.ligne(h) * w + w / 2] = c.niveau;
                return im;
            },
            [](const Image &im) {
                for (int t : {3, 7}) {
                    SCOPED_TRACE("median " + std::to_string(t));
                    comparer(im, median(t, false), median(t, true));
                }
            },
            formes);
    }
}

Filtre nagao(bool reference)
{
    return [reference](const Image *a, Image *b) {
        reference ? filtre_de_Nagao_reference(a, b) : filtre_de_Nagao(a, b);
    };
}

TEST(Rapide, NagaoEgalBoucleSimple)
{
    for (auto fabrique : {image_aleatoire, image_peu_de_niveaux, image_hors_octets,
                          image_pleine_echelle}) {
        pour_chaque_taille(fabrique, [](const Image &im) {
            comparer(im, nagao(false), nagao(true));
        });
    }
}

TEST(Rapide, NagaoDeuxLignesEnVol)
{
    for (auto fabrique : {image_aleatoire, image_peu_de_niveaux}) {
        pour_chaque_taille(
            fabrique, [](const Image &im) { comparer(im, nagao(false), nagao(true)); },
            tailles_nagao);
    }
}

// The mean of side t, equal and signed coefficients, fast against plain.
void comparer_moyennes(const Image &im, int t)
{
    Filtre_lineaire fl = {0, nullptr};
    ASSERT_EQ(initFiltre(t, &fl), 0);
    comparer(im, lineaire(&fl, false), lineaire(&fl, true));
    LibererFiltre(&fl);
    std::vector<float> c = noyau_signe(t, 3);
    Filtre_lineaire fs = {t, c.data()};
    comparer(im, lineaire(&fs, false), lineaire(&fs, true));
}

} // namespace

// Shapes where several units of a wavefront are under way at once: bands
// of the mean (K rows each) one under another, pairs of rows of the median
// and of Nagao several stretches wide, rows of the 3 x 3 median several
// blocks wide; with every thread count above.
TEST(Rapide, VaguesEntreFils)
{
    const Taille vagues[] = {{40, 200}, {300, 41}, {1030, 20}, {530, 30}};
    pour_chaque_taille(
        image_aleatoire,
        [](const Image &im) {
            for (int t : {3, 5, 9}) {
                SCOPED_TRACE("side " + std::to_string(t));
                comparer_moyennes(im, t);
                comparer(im, median(t, false), median(t, true));
            }
            comparer(im, nagao(false), nagao(true));
        },
        vagues);
}

// The in-place mean's full bands: at 300 x 140, two bands of 64 rows wide
// enough that, from side 5 on, some steps have every lane inside the row,
// whose outputs reach the image some steps after they are summed.
TEST(Rapide, MoyenneBandesPleines)
{
    const Taille bandes[] = {{300, 140}};
    pour_chaque_taille(
        image_aleatoire,
        [](const Image &im) {
            for (int t : {3, 5, 9}) {
                SCOPED_TRACE("side " + std::to_string(t));
                comparer_moyennes(im, t);
            }
        },
        bandes);
}
