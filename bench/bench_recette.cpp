// The history and the recipe under a long eraser session: squares of side
// 9 on a 128 x 128 image, in strokes of 50, through the history's own
// functions (no window, no file). BM_CarreApres/N times the squares from
// the N-th on: with the recipe shared by the steps and a stroke's squares
// added to its one operation, the time per square stays flat as N grows,
// and the counters give the history's bytes (pixels and operations) and
// the process's resident memory once N squares are in.
// Run by hand, e.g.
//   taskset -c 0 build/bench/atelier-bench-recette --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>

#include "historique.h"
#include "image.h"
#include "memoire.h"

namespace {

const int COTE = 128, CARRE = 9, PAR_TRAIT = 50;

struct Session {
    Image im;
    unsigned alea = 12345;
    long long carres = 0;

    Session()
    {
        CreerImage(&im, COTE, COTE);
        for (int i = 0; i < im.size; i++)
            im.data[i] = (Pixel)(i * 37 % 256);
        historique_vider();
        recette_courante = Recette{};
    }
    ~Session()
    {
        historique_vider();
        recette_courante = Recette{};
        LibererImage(&im);
    }
    void carre()
    {
        alea = alea * 1103515245u + 12345u;
        const int x = (int)(alea >> 8) % COTE, y = (int)(alea >> 18) % COTE;
        historique_carre(&im, x, y, CARRE);
        commande_Gomme(&im, x, y, CARRE);
        if (++carres % PAR_TRAIT == 0)
            historique_fin_trait();
    }
};

void BM_CarreApres(benchmark::State &state)
{
    Session s;
    for (long long i = 0; i < state.range(0); i++)
        s.carre();
    for (auto _ : state)
        s.carre();
    state.counters["octets_historique"] = (double)historique_octets();
    state.counters["octets_recette"] = (double)historique_octets_recettes();
    state.counters["rss"] = (double)memoire_residente();
}
BENCHMARK(BM_CarreApres)->Arg(0)->Arg(50000)->Arg(100000)->Arg(200000)->Iterations(20000);

// "r" on the 200,000-square recipe: the operations gathered and the line
// (or here-document) made.
void BM_LigneRecette(benchmark::State &state)
{
    Session s;
    for (int i = 0; i < 200000; i++)
        s.carre();
    for (auto _ : state)
        benchmark::DoNotOptimize(ligne_recette(recette_courante, "a.pgm", "a.pgm.pgm", "atelier-batch"));
}
BENCHMARK(BM_LigneRecette)->Unit(benchmark::kMillisecond);

} // namespace
