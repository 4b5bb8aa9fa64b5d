// The pool of threads, and every core on 1, 2, 3 and 8 threads: the same
// pixels and the same lines as on one, in place, on images small and odd,
// thinner than the windows, and wide enough for several units of a
// wavefront to be under way at once. The thread-sanitizer build runs this
// file (make test-tsan).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "operations.h"
#include "parallele.h"
#include "support.h"

namespace {

const int nombre_fils_initial = nombre_fils();

// Runs essai with n threads, every split taken however small the work.
void avec_fils(int n, const std::function<void()> &essai)
{
    fils_sans_seuil = true;
    fixer_nombre_fils(n);
    essai();
    fils_sans_seuil = false;
    fixer_nombre_fils(nombre_fils_initial);
}

TEST(Pool, ChaqueTacheUneFoisEtDansLOrdre)
{
    for (int fils : {2, 3, 8}) {
        SCOPED_TRACE(fils);
        avec_fils(fils, [fils] {
            // Each task waits for the one before it to have started: tasks
            // are taken in order, so no wait lasts for ever.
            const int n = 500;
            std::vector<std::atomic<int>> vues(n);
            std::atomic<long long> dernier{-1};
            en_parallele(n, fils, [&](int i, int fil) {
                attendre_avancement(dernier, i - 1);
                publier_avancement(dernier, i);
                EXPECT_TRUE(fil >= 0 && fil < fils);
                vues[i]++;
            });
            for (int i = 0; i < n; i++)
                EXPECT_EQ(vues[i].load(), 1) << i;
        });
    }
}

TEST(Pool, TacheDansUneTacheSurLeMemeFil)
{
    avec_fils(4, [] {
        std::atomic<int> total{0};
        en_parallele(8, 4, [&](int, int) {
            const pthread_t moi = pthread_self();
            en_parallele(5, 4, [&](int, int fil) {
                EXPECT_EQ(fil, 0);
                EXPECT_TRUE(pthread_equal(moi, pthread_self()));
                total++;
            });
        });
        EXPECT_EQ(total.load(), 40);
    });
}

// The file layer's handler of SIGHUP, SIGINT and SIGTERM must run on the
// thread that writes: the workers block them.
TEST(Pool, OuvriersBloquentLesSignauxDeFin)
{
    avec_fils(4, [] {
        std::atomic<int> ouvriers{0};
        en_parallele(64, 4, [&](int, int fil) {
            if (fil == 0)
                return;
            sigset_t s;
            pthread_sigmask(SIG_BLOCK, nullptr, &s);
            EXPECT_TRUE(sigismember(&s, SIGHUP) && sigismember(&s, SIGINT) && sigismember(&s, SIGTERM));
            ouvriers++;
        });
        sigset_t s;
        pthread_sigmask(SIG_BLOCK, nullptr, &s);
        EXPECT_FALSE(sigismember(&s, SIGINT));
    });
}

// Waits far longer than a spin: the threads go to sleep in the kernel, on
// the wavefront's count and then on the next job, and every wake-up comes.
// Each job's first task holds the others back for a few milliseconds.
TEST(Pool, LonguesAttentesDorment)
{
    avec_fils(4, [] {
        for (int job = 0; job < 3; job++) {
            const int n = 12;
            std::vector<std::atomic<int>> vues(n);
            std::atomic<long long> dernier{-1};
            en_parallele(n, 4, [&](int i, int) {
                if (i == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                attendre_avancement(dernier, i - 1);
                EXPECT_EQ(dernier.load(), i - 1);
                publier_avancement(dernier, i);
                vues[i]++;
            });
            for (int i = 0; i < n; i++)
                EXPECT_EQ(vues[i].load(), 1) << i;
            // The workers fall asleep before the next job.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

// A thread beside the calling one blocks the end signals too, and both
// may ask for jobs at once: each job runs every task once, on the pool or
// on its own thread, and a wavefront in either finishes.
TEST(Pool, DeuxFilsDemandentEnMemeTemps)
{
    avec_fils(4, [] {
        const int n = 300, tours = 40;
        std::atomic<int> total_a_cote{0}, total{0};
        bool bloques = false;
        auto travail = [&](std::atomic<int> &compte) {
            std::vector<std::atomic<int>> vues(n);
            std::atomic<long long> dernier{-1};
            en_parallele(n, 4, [&](int i, int) {
                attendre_avancement(dernier, i - 1);
                publier_avancement(dernier, i);
                vues[i]++;
            });
            for (int i = 0; i < n; i++)
                compte += vues[i].load();
        };
        std::thread fil;
        ASSERT_TRUE(lancer_a_cote(&fil, [&] {
            sigset_t s;
            pthread_sigmask(SIG_BLOCK, nullptr, &s);
            bloques = sigismember(&s, SIGHUP) && sigismember(&s, SIGINT) && sigismember(&s, SIGTERM);
            for (int t = 0; t < tours; t++)
                travail(total_a_cote);
        }));
        for (int t = 0; t < tours; t++)
            travail(total);
        fil.join();
        EXPECT_TRUE(bloques);
        EXPECT_EQ(total_a_cote.load(), n * tours);
        EXPECT_EQ(total.load(), n * tours);
        sigset_t s;
        pthread_sigmask(SIG_BLOCK, nullptr, &s);
        EXPECT_FALSE(sigismember(&s, SIGINT));
    });
}

// Every sample operation of the table.
struct Commande {
    std::string nom;
    Operation op;
};

std::vector<Commande> commandes_du_tableau()
{
    std::vector<Commande> c;
    for (const Description_operation &d : OPERATIONS) {
        std::istringstream exemples(d.exemples);
        std::string mot, erreur;
        while (exemples >> mot) {
            Commande k = {mot, {}};
            EXPECT_TRUE(lire_operation(mot.c_str(), &k.op, &erreur)) << erreur;
            c.push_back(k);
        }
    }
    return c;
}

struct Resultat {
    int statut;
    std::vector<Pixel> pixels;
    std::string lignes;
    bool operator==(const Resultat &) const = default;
};

Resultat executer(const Commande &c, const Image &source)
{
    Image im = copie_image(source);
    CaptureMessages m;
    Resultat r;
    r.statut = appliquer_operation(c.op, &im);
    r.lignes = m.texte();
    r.pixels.assign(im.data, im.data + im.size);
    LibererImage(&im);
    return r;
}

// A regular file is read in slices on the pool's threads: the same pixels
// as one thread reads, and the stream left just after them, for sizes of
// whole blocks and not, and more slices than blocks.
TEST(Fils, LectureDUnFichierEnTranches)
{
    DossierTemporaire d;
    const std::pair<int, int> tailles[] = {{1, 1}, {5, 3}, {256, 256}, {700, 301}, {65536, 3}};
    for (auto [l, ht] : tailles) {
        SCOPED_TRACE(std::to_string(l) + "x" + std::to_string(ht));
        Image source = image_aleatoire(l, ht, 7);
        std::string octets = "P5\n" + std::to_string(l) + " " + std::to_string(ht) + "\n255\n";
        for (int i = 0; i < source.size; i++)
            octets += (char)source.data[i];
        ecrire_octets(d.fichier("a.pgm"), octets + "suite");
        for (int fils : {2, 3, 8}) {
            avec_fils(fils, [&] {
                FILE *f = fopen(d.fichier("a.pgm").c_str(), "rb");
                ASSERT_NE(f, nullptr);
                Image lu = {0, 0, 0, nullptr};
                ASSERT_EQ(LireImageFlux(f, "a.pgm", &lu), 0);
                EXPECT_TRUE(std::equal(lu.data, lu.data + lu.size, source.data, source.data + source.size));
                char reste[8] = {};
                EXPECT_EQ(fread(reste, 1, sizeof reste, f), 5u);
                EXPECT_STREQ(reste, "suite");
                fclose(f);
                LibererImage(&lu);
            });
        }
        LibererImage(&source);
    }
}

TEST(Fils, CommandesMemesOctetsQueSurUnFil)
{
    const std::pair<int, int> tailles[] = {{1, 1}, {1, 40}, {40, 1}, {3, 2}, {7, 9},
                                           {37, 23}, {600, 40}, {90, 300}};
    const std::vector<Commande> commandes = commandes_du_tableau();
    unsigned graine = 3;
    for (auto [w, h] : tailles) {
        Image im = image_aleatoire(w, h, graine++);
        for (const Commande &c : commandes) {
            SCOPED_TRACE(c.nom + " " + std::to_string(w) + "x" + std::to_string(h));
            Resultat un;
            avec_fils(1, [&] { un = executer(c, im); });
            for (int fils : {2, 3, 8})
                avec_fils(fils, [&] { EXPECT_EQ(executer(c, im), un) << fils << " threads"; });
        }
        LibererImage(&im);
    }
}

} // namespace
