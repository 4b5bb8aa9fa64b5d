// The working-file write: the bytes of EcrireImage, the safe replacement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "support.h"

namespace {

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
