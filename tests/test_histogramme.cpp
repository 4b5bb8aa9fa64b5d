// Histogram statistics, the bounds of transfAffine, the two text lines of
// the histogram window and the dynamic expansion.
#include <gtest/gtest.h>

#include <map>

#include "histogramme.h"
#include "support.h"

namespace {

// h.t as a map of its non-empty classes.
std::map<int, double> classes_occupees()
{
    std::map<int, double> r;
    for (int v = 0; v < NBNIVGRIS; v++)
        if (h.t[v] != 0)
            r[v] = h.t[v];
    return r;
}

// An image of one row holding every level from premier to dernier.
Image rangee(int premier, int dernier)
{
    std::vector<int> l;
    for (int v = premier; v <= dernier; v++)
        l.push_back(v);
    return image_de({l});
}

} // namespace

TEST(Histogramme, Statistiques)
{
    const struct {
        const char *nom;
        std::vector<std::vector<int>> lignes;
        std::map<int, double> t;
        int classe_max;
        double max;
        uint32_t nb_pixels;
        int amin, amax;
        const char *ligne1, *ligne2;
    } cas[] = {
        {"2x2 de 7", {{7, 7}, {7, 7}}, {{7, 4}}, 7, 4, 4, 6, 8,
         "ClasseMax: 7      Max: 4.0      NbPixels: 4", "amin:6   amax:8"},
        // Both levels end at 2; 8 reached it first.
        {"3 8 8 3", {{3, 8, 8, 3}}, {{3, 2}, {8, 2}}, 8, 2, 4, 2, 9,
         "ClasseMax: 8      Max: 2.0      NbPixels: 4", "amin:2   amax:9"},
        {"10 20 30", {{10, 20, 30}}, {{10, 1}, {20, 1}, {30, 1}}, 10, 1, 3, 9, 31,
         "ClasseMax: 10      Max: 1.0      NbPixels: 3", "amin:9   amax:31"},
        // 255 leads at 1, then 0 is the first to reach 2.
        {"255 0 / 0 255", {{255, 0}, {0, 255}}, {{0, 2}, {255, 2}}, 0, 2, 4, 0, 255,
         "ClasseMax: 0      Max: 2.0      NbPixels: 4", "amin:0   amax:255"},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Image im = image_de(c.lignes);
        CalculHisto(&im);
        EXPECT_EQ(classes_occupees(), c.t);
        EXPECT_EQ(h.ClasseMax, c.classe_max);
        EXPECT_EQ(h.Max, c.max);
        EXPECT_EQ(h.NbPixels, c.nb_pixels);
        int amin = -1, amax = -1;
        transfAffine(&amin, &amax);
        EXPECT_EQ(amin, c.amin);
        EXPECT_EQ(amax, c.amax);
        char l1[200], l2[200];
        lignes_Parametre_Image(&h, l1, l2);
        EXPECT_STREQ(l1, c.ligne1);
        EXPECT_STREQ(l2, c.ligne2);
        LibererImage(&im);
    }
}

// No pixels: every field zero and the bounds of an empty histogram. The
// state before the first computation is the same.
TEST(Histogramme, SansPixels)
{
    for (auto [w, hh] : {std::pair{0, 3}, std::pair{4, 0}}) {
        Image pleine = image_uniforme(3, 3, 200);
        CalculHisto(&pleine);
        Image im;
        ASSERT_EQ(CreerImage(&im, w, hh), 0);
        CalculHisto(&im);
        EXPECT_TRUE(classes_occupees().empty());
        EXPECT_EQ(h.ClasseMax, 0);
        EXPECT_EQ(h.Max, 0);
        EXPECT_EQ(h.NbPixels, 0u);
        int amin, amax;
        transfAffine(&amin, &amax);
        EXPECT_EQ(amin, 255);
        EXPECT_EQ(amax, 0);
        char l1[200], l2[200];
        lignes_Parametre_Image(&h, l1, l2);
        EXPECT_STREQ(l1, "ClasseMax: 0      Max: 0.0      NbPixels: 0");
        EXPECT_STREQ(l2, "amin:255   amax:0");
        LibererImage(&im);
        LibererImage(&pleine);
    }
}

// Levels outside 0..255 have no class: they are not counted, and the
// sanitizer build checks that they never index outside t.
TEST(Histogramme, NiveauxHorsBornes)
{
    Image im = image_de({{300, -1, 5, 256}, {-32768, 32767, 5, 255}});
    CalculHisto(&im);
    EXPECT_EQ(classes_occupees(), (std::map<int, double>{{5, 2}, {255, 1}}));
    EXPECT_EQ(h.ClasseMax, 5);
    EXPECT_EQ(h.Max, 2);
    EXPECT_EQ(h.NbPixels, 8u);
    LibererImage(&im);
}

TEST(Histogramme, BornesDeTransfAffine)
{
    const struct {
        std::vector<int> niveaux;
        int amin, amax;
    } cas[] = {
        {{10, 57, 200}, 9, 201}, {{0, 255}, 0, 255}, {{0, 1, 128, 254, 255}, 0, 255},
        {{100}, 99, 101},        {{0}, 0, 1},        {{255}, 254, 255},
        {{1, 254}, 0, 255},      {{}, 255, 0},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::PrintToString(c.niveaux));
        initHisto(1, 1);
        for (int v : c.niveaux)
            h.t[v] = 1;
        int amin = -1, amax = -1;
        transfAffine(&amin, &amax);
        EXPECT_EQ(amin, c.amin);
        EXPECT_EQ(amax, c.amax);
    }
}

// ---------------------------------------------------------------------------
// Dynamic expansion

TEST(Expansion, TableDesCas)
{
    const struct {
        int premier, dernier; // occupied levels, every one in between
        int amin, amax;
        const char *ligne;
        std::vector<std::pair<int, int>> niveaux; // level -> result
    } cas[] = {
        {10, 200, 9, 201, "alpha:1.325521, beta:-11.429688\n", {{10, 1}, {105, 127}, {200, 253}}},
        {100, 100, 99, 101, "alpha:127.250000, beta:-12597.250000\n", {{100, 127}}},
        {0, 255, 0, 255, "alpha:0.998039, beta:0.500000\n", {{0, 0}, {1, 1}, {128, 128}, {255, 255}}},
        {0, 0, 0, 1, "alpha:254.500000, beta:0.500000\n", {{0, 0}}},
        {255, 255, 254, 255, "alpha:254.500000, beta:-64642.500000\n", {{255, 255}}},
        // In extended precision 255 lands just below 255 (in double it
        // would reach it).
        {2, 255, 1, 255, "alpha:1.001969, beta:-0.501969\n", {{2, 1}, {128, 127}, {255, 254}}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.ligne);
        Image im = rangee(c.premier, c.dernier);
        CalculHisto(&im);
        int amin, amax;
        transfAffine(&amin, &amax);
        EXPECT_EQ(amin, c.amin);
        EXPECT_EQ(amax, c.amax);
        CaptureMessages m;
        transformation_Expansion(&im, amin, amax);
        EXPECT_EQ(m.texte(), c.ligne);
        for (auto [v, r] : c.niveaux)
            EXPECT_EQ(im.data[v - c.premier], r) << "level " << v;
        // Every result stays a grey level.
        for (int i = 0; i < im.size; i++) {
            EXPECT_GE(im.data[i], 0);
            EXPECT_LE(im.data[i], 255);
        }
        LibererImage(&im);
    }
}

// Every pixel once, in both orientations: a pixel mapped twice or missed
// would not hold the single mapping 10 -> 1, 105 -> 127, 200 -> 253.
TEST(Expansion, ChaquePixelUneFois)
{
    const std::vector<std::vector<int>> larges = {{10, 105, 200, 10, 105}, {200, 10, 105, 200, 10}};
    const std::vector<std::vector<int>> hautes = {{10, 105}, {200, 10}, {105, 200}, {10, 105}, {200, 10}};
    const std::map<int, int> f = {{10, 1}, {105, 127}, {200, 253}};
    for (const auto &lignes : {larges, hautes}) {
        Image im = image_de(lignes);
        CaptureMessages m;
        transformation_Expansion(&im, 9, 201);
        for (int i = 0; i < im.size; i++) {
            const int y = i / im.width, x = i % im.width;
            EXPECT_EQ(im.data[i], f.at(lignes[y][x])) << "x " << x << " y " << y;
        }
        LibererImage(&im);
    }
}

// The first row's result holds levels 1 to 253: bounds 0 and 254, and a
// second expansion changes nothing.
TEST(Expansion, DeuxiemePassageSansEffet)
{
    Image im = rangee(10, 200);
    CalculHisto(&im);
    int amin, amax;
    transfAffine(&amin, &amax);
    CaptureMessages m;
    transformation_Expansion(&im, amin, amax);
    const auto premier = lignes_de(im);
    EXPECT_EQ(premier[0].front(), 1);
    EXPECT_EQ(premier[0].back(), 253);
    CalculHisto(&im);
    transfAffine(&amin, &amax);
    EXPECT_EQ(amin, 0);
    EXPECT_EQ(amax, 254);
    transformation_Expansion(&im, amin, amax);
    EXPECT_EQ(lignes_de(im), premier);
    LibererImage(&im);
}

// The command's bounds from the extreme levels and its table of levels
// 0..255 against the plain steps: the histogram, transfAffine, and the
// extended-precision expression on every pixel. Levels outside 0..255
// (some images here hold them) have no class and take the expression.
TEST(Expansion, CommandeCommeLesEtapes)
{
    const struct {
        int largeur, hauteur, bits;
        bool hors_bornes;
    } cas[] = {{1, 1, 8, false}, {17, 5, 8, false}, {640, 480, 8, false}, {31, 9, 6, false},
               {64, 33, 8, true}, {640, 480, 16, true}};
    unsigned graine = 7;
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << c.largeur << "x" << c.hauteur << " bits " << c.bits);
        Image im = image_aleatoire_bits(c.largeur, c.hauteur, graine++, c.bits);
        if (c.hors_bornes)
            for (int i = 0; i < im.size; i += 7)
                im.data[i] = (Pixel)(i % 2 ? 300 + i : -1 - i);
        std::vector<Pixel> attendu(im.data, im.data + im.size);
        CalculHisto_reference(&im);
        int amin, amax;
        transfAffine(&amin, &amax);
        const double alpha = 254.5 / (amax - amin), beta = (0.5 * amax - 255.0 * amin) / (amax - amin);
        for (Pixel &v : attendu)
            v = (Pixel)(long long)((long double)alpha * v + (long double)beta);
        CaptureMessages m;
        EXPECT_EQ(commande_Expansion(&im), 0);
        EXPECT_EQ(std::vector<Pixel>(im.data, im.data + im.size), attendu);
        LibererImage(&im);
    }
}
