// The eraser's refresh of the rectangle it painted: histogram, display
// buffer and working file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "histogramme.h"
#include "image.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// The eraser's refresh

struct Carre {
    int x, y, t;
};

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
        ASSERT_EQ(EcrireImageTravail(cible.c_str(), &im), 0);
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
    ASSERT_EQ(EcrireImageTravail(cible.c_str(), &im), 0);
    ASSERT_EQ(EcrireImage(ref.c_str(), &im), 0);
    EXPECT_EQ(lire_octets(cible), lire_octets(ref));
    CaptureMessages m;
    const std::string absent = d.fichier("absent/tmp.pgm");
    EXPECT_EQ(EcrireImageTravail(absent.c_str(), &im), -1);
    EXPECT_EQ(m.texte(), "ERREUR fopen(" + absent + ")\n");
    LibererImage(&im);
}

} // namespace
