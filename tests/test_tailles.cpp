// Extreme shapes: images as wide or as tall as the reader accepts (INT_MAX
// pixels on one side) run every core without a wrapped index, and the
// scratch of every core stays bounded by the image whatever the thread
// count.
//
// The INT_MAX cases hold a 4 GB image and take minutes on one thread (the
// one-row paths cannot split their raster order): they run only when
// ATELIER_TAILLES_EXTREMES=1, one at a time, and say so otherwise.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "filtre.h"
#include "parallele.h"
#include "support.h"

namespace {

std::string outil_en_lot()
{
    const char *b = getenv("ATELIER_BATCH_BIN");
    return b != nullptr ? b : "atelier-batch";
}

bool extremes_demandes()
{
    const char *e = getenv("ATELIER_TAILLES_EXTREMES");
    return e != nullptr && std::string(e) == "1";
}

// A binary PGM of w x h levels from a fixed seed, written once.
std::string fichier_aleatoire(long long w, long long h)
{
    const std::string nom = "hasard-" + std::to_string(w) + "x" + std::to_string(h) + ".pgm";
    FILE *f = fopen(nom.c_str(), "wb");
    if (f == nullptr)
        return "";
    fprintf(f, "P5\n%lld %lld\n255\n", w, h);
    uint32_t x = 12345;
    for (long long i = 0; i < w * h; i++) {
        x = x * 1664525u + 1013904223u;
        putc((int)(x >> 24), f);
    }
    fclose(f);
    return nom;
}

// A binary PGM of w x h zeros, as a sparse file: no disk space, no time.
std::string fichier_creux(long long w, long long h)
{
    const std::string nom = "creux-" + std::to_string(w) + "x" + std::to_string(h) + ".pgm";
    FILE *f = fopen(nom.c_str(), "wb");
    if (f == nullptr)
        return "";
    const int entete = fprintf(f, "P5\n%lld %lld\n255\n", w, h);
    const bool ok = fflush(f) == 0 && ftruncate(fileno(f), (off_t)(entete + w * h)) == 0;
    fclose(f);
    return ok ? nom : "";
}

// Every operation of the batch tool, once.
const char *const operations[] = {"mean=3",  "mean=9",  "median=3", "median=5", "median=9",
                                  "median=11", "nagao", "sobel",    "invert",   "expand",
                                  "contour=20,60"};

// Runs the batch tool on image under an address-space limit in KB: its
// status, and what it printed.
std::pair<int, std::string> lancer(const std::string &image, const std::string &op, long long limite_ko, int fils)
{
    int statut;
    // One malloc arena: the limit then counts the program's own memory,
    // not the 64 MB the C library reserves per thread for its arenas.
    const std::string s = sortie_du_shell("ulimit -v " + std::to_string(limite_ko) +
                                              "; MALLOC_ARENA_MAX=1 '" + outil_en_lot() + "' --threads " +
                                              std::to_string(fils) + " '" + image + "' /dev/null " + op +
                                              " 2>&1; echo \"statut $?\"",
                                          &statut);
    return {statut, s};
}

// The scratch limit: on 15 threads, every operation on 4000000 x 1 and
// 1 x 4000000 pixels runs within twice the image's bytes (8 MB as 16-bit
// pixels) plus a fixed margin of 384 MB: the program, its libraries and 15
// thread stacks (every operation but the contour runs within 150 MB in
// all), and the per-column rows of the two-pass contour on a single row
// (72 bytes per column, 288 MB here). Scratch per thread on a row that only
// one thread can work on (3.8 GB for the contour before) does not fit.
TEST(Tailles, ScratchBorneeParLImage)
{
#if defined(ATELIER_ASAN) || defined(ATELIER_TSAN)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit on it can hold";
#endif
    const long long pixels = 4000000, octets_image = pixels * (long long)sizeof(Pixel);
    const long long limite_ko = (2 * octets_image + 384LL * 1024 * 1024) / 1024;
    for (const auto &[w, h] : {std::pair<long long, long long>{pixels, 1}, {1, pixels}}) {
        const std::string image = fichier_aleatoire(w, h);
        ASSERT_FALSE(image.empty());
        for (const char *op : operations) {
            SCOPED_TRACE(std::string(op) + " on " + image);
            const auto [s, texte] = lancer(image, op, limite_ko, 15);
            EXPECT_EQ(s, 0);
            EXPECT_EQ(texte.find("ERREUR"), std::string::npos) << texte;
            EXPECT_NE(texte.find("statut 0\n"), std::string::npos) << texte;
        }
        remove(image.c_str());
    }
}

// The batch tool on INT_MAX x 1 and 1 x INT_MAX pixels, under a limit of
// 12 GB: each operation ends with status 0, or 1 after one line of the
// allocator; never on a signal.
TEST(Tailles, OutilEnLotSurIntMax)
{
#if defined(ATELIER_ASAN) || defined(ATELIER_TSAN)
    GTEST_SKIP() << "a 4 GB image and a limit on the address space do not combine with the sanitizers";
#endif
    if (!extremes_demandes())
        GTEST_SKIP() << "4 GB images and minutes per operation: set ATELIER_TAILLES_EXTREMES=1";
    const char *const ops[] = {"median=3", "median=5", "median=9", "mean=3", "nagao", "sobel", "contour=20,60"};
    for (const auto &[w, h] : {std::pair<long long, long long>{INT_MAX, 1}, {1, INT_MAX}}) {
        const std::string image = fichier_creux(w, h);
        ASSERT_FALSE(image.empty());
        for (const char *op : ops) {
            SCOPED_TRACE(std::string(op) + " on " + image);
            const auto [s, texte] = lancer(image, op, 12LL * 1024 * 1024, 8);
            EXPECT_EQ(s, 0);
            EXPECT_TRUE(std::regex_match(texte, std::regex("(ERREUR malloc \\([0-9]+\\)\nstatut 1\n)|"
                                                           "([^E]*statut 0\n)")))
                << texte;
        }
        remove(image.c_str());
    }
}

// The cores in process on one row of 2^31 - 1, 2^31 - 2 and 2^31 - 17
// pixels of one level: each returns 0 with a uniform row (every window
// uniform), or -1 after the allocator's message with the row as it was.
TEST(Tailles, CoeursSurLignesDe2Puissance31)
{
#if defined(ATELIER_ASAN) || defined(ATELIER_TSAN)
    GTEST_SKIP() << "4 GB images do not combine with the sanitizers";
#endif
    if (!extremes_demandes())
        GTEST_SKIP() << "4 GB images and minutes per core: set ATELIER_TAILLES_EXTREMES=1";
    // An address limit of 16 GB, as the batch tool's test has one: a core
    // that wants more fails its allocation cleanly instead of being ended
    // by the system's out-of-memory killer.
    struct rlimit avant;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &avant), 0);
    const struct rlimit limite = {(rlim_t)16 << 30, avant.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limite), 0);
    const std::pair<const char *, std::function<int(Image *)>> cores[] = {
        {"median 3", [](Image *im) { return commande_Median(im, 3); }},
        {"median 5", [](Image *im) { return commande_Median(im, 5); }},
        {"median 9", [](Image *im) { return commande_Median(im, 9); }},
        {"mean 3", [](Image *im) { return commande_Lineaire(im, 3); }},
        {"nagao", commande_Nagao},
        {"sobel", [](Image *im) { return commande_Sobel(im); }},
        {"contour", [](Image *im) { return commande_Contour(im); }},
    };
    for (int w : {INT_MAX, INT_MAX - 1, INT_MAX - 16}) {
        Image im;
        ASSERT_EQ(CreerImage(&im, w, 1), 0);
        for (const auto &[nom, core] : cores) {
            SCOPED_TRACE(std::string(nom) + " on " + std::to_string(w) + " x 1");
            for (size_t i = 0; i < (size_t)w; i++)
                im.data[i] = 100;
            if (core(&im) != 0) {
                EXPECT_EQ(im.data[0], 100);
                EXPECT_EQ(im.data[(size_t)w - 1], 100);
                continue;
            }
            const Pixel v = im.data[0];
            for (size_t i : {(size_t)1, (size_t)w / 2, (size_t)w - 17, (size_t)w - 2, (size_t)w - 1})
                EXPECT_EQ(im.data[i], v) << "column " << i;
        }
        LibererImage(&im);
    }
    setrlimit(RLIMIT_AS, &avant);
}

} // namespace
