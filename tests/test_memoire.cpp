// Scratch memory of the fast paths that cannot be had: the core returns -1
// after the allocator's one line, and the image is as it was; the batch
// tool then exits with status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "filtre.h"
#include "operations.h"
#include "support.h"

namespace {

struct CasCore {
    const char *nom;
    std::function<int(Image *)> commande;
};

// An operation of the table, by its batch text.
std::function<int(Image *)> operation(const char *texte)
{
    return [texte](Image *im) {
        Operation op;
        std::string erreur;
        if (!lire_operation(texte, &op, &erreur)) {
            ADD_FAILURE() << erreur;
            return 0;
        }
        return appliquer_operation(op, im);
    };
}

// Every core whose fast path needs scratch memory; the median with 17 rows
// or more (its column histograms) and in its in-place wavefront (side 9),
// the contour road's hysteresis on a contour image.
const CasCore cas_cores[] = {
    {"mean=3", operation("mean=3")},
    {"mean=9", operation("mean=9")},
    {"median=5", operation("median=5")},
    {"median=9", operation("median=9")},
    {"sobel", operation("sobel")},
    {"contour", operation("contour=20,60")},
    {"seuillage", [](Image *im) { return commande_Seuillage(im, 20, 60); }},
};

TEST(Memoire, AllocationEchoueeLaisseLImage)
{
    for (const CasCore &c : cas_cores) {
        SCOPED_TRACE(c.nom);
        Image im = image_aleatoire(40, 30, 5);
        const std::vector<Pixel> avant(im.data, im.data + im.size);
        CaptureMessages m;
        echec_allocation_test = true;
        EXPECT_EQ(c.commande(&im), -1);
        EXPECT_FALSE(echec_allocation_test);
        EXPECT_TRUE(std::regex_match(m.texte(), std::regex("ERREUR malloc \\([0-9]+\\)\n"))) << m.texte();
        EXPECT_EQ(std::vector<Pixel>(im.data, im.data + im.size), avant);
        LibererImage(&im);
    }
}

// The shell's exit status and everything the command printed.
std::pair<int, std::string> shell(const std::string &commande)
{
    int statut;
    std::string s = sortie_du_shell(commande, &statut);
    return {statut, s};
}

// A 4000000 x 17 median: its column histograms (1.1 GB) do not fit in a
// 1 GB address space, the image (136 MB) does. The same width on one row
// takes the median without column histograms and needs none.
TEST(Memoire, OutilEnLotSansMemoire)
{
#if defined(ATELIER_ASAN) || defined(ATELIER_TSAN)
    GTEST_SKIP() << "a limit on the address space does not combine with the sanitizers";
#endif
    const char *b = getenv("ATELIER_BATCH_BIN");
    const std::string batch = b != nullptr ? b : "atelier-batch";
    auto lancer = [&](int hauteur) {
        return shell("ulimit -v 1000000; { printf 'P5\\n4000000 " + std::to_string(hauteur) +
                     "\\n255\\n'; head -c " + std::to_string(4000000LL * hauteur) +
                     " /dev/zero; } | '" + batch + "' - /dev/null median=5 2>&1; echo \"statut $?\"");
    };
    const auto [s17, texte17] = lancer(17);
    EXPECT_EQ(s17, 0);
    EXPECT_TRUE(std::regex_match(texte17, std::regex("ERREUR malloc \\([0-9]+\\)\nstatut 1\n"))) << texte17;
    const auto [s1, texte1] = lancer(1);
    EXPECT_EQ(texte1, "statut 0\n");
}

} // namespace
