// Filters, fast path beside the plain loop, on random images of levels
// 0..255: mean and median of sides 3, 9 and 21, Nagao and the whole Sobel
// gradient, on 512, 2048 and 4096 pixels square. Each iteration filters in
// place, as the menu commands do, a fresh copy of the same image (the copy
// is not timed). The rate counter is in megapixels per second; cpu_ms is
// the processor time of the whole process per pass, the pool's workers
// included, so that beside the elapsed time it shows what waiting threads
// cost (the benchmark's own CPU column counts the calling thread alone).
//
// The plain loops take seconds per pass on large images: they are
// registered only up to 2048, and not for the 21 x 21 median.
//
// moyenne/C/plancher/N is the floor of the in-place mean of side C: C x C
// ordered single-precision additions a pixel (each pixel's sum in window
// order; the in-place raster order forbids running sums), at the vector
// throughput of this machine's processor, which it measures: that many
// additions on 12 independent vectors of 8 lanes (AVX2) or 4 (SSE2). Its
// label gives the fast path's distance from that floor, the fast path
// timed on the same image in the same benchmark.
//
//   atelier-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "aleatoire.h"
#include "filtre.h"

namespace {

// Sobel through the plain loops alone.
void sobel_reference(Image *im)
{
    Image Vx, Vy;
    double coef;
    filtre_de_Sobel_reference(im, im, &Vx, &Vy, &coef);
    LibererImage(&Vx);
    LibererImage(&Vy);
}

void sobel_rapide(Image *im)
{
    Image Vx, Vy;
    double coef;
    filtre_de_Sobel(im, im, &Vx, &Vy, &coef);
    LibererImage(&Vx);
    LibererImage(&Vy);
}

using Passe = std::function<void(Image *)>;

// Processor time of the process and all its threads, in seconds.
double temps_processus()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

void mesurer(benchmark::State &state, int cote_image, const Passe &passe)
{
    // Sobel's trace lines would drown the report.
    static FILE *nul = fopen("/dev/null", "w");
    flux_messages = nul;
    Image source = image_aleatoire(cote_image), im = image_aleatoire(cote_image);
    const size_t octets = (size_t)source.size * sizeof(Pixel);
    double processeur = 0;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(im.data, source.data, octets);
        state.ResumeTiming();
        const double avant = temps_processus();
        passe(&im);
        benchmark::DoNotOptimize(im.data);
        benchmark::ClobberMemory();
        processeur += temps_processus() - avant;
    }
    state.counters["cpu_ms"] = benchmark::Counter(1e3 * processeur, benchmark::Counter::kAvgIterations);
    state.counters["Mpix/s"] =
        benchmark::Counter((double)state.iterations() * source.size / 1e6,
                           benchmark::Counter::kIsRate);
    LibererImage(&source);
    LibererImage(&im);
}

void enregistrer(const std::string &nom, int cote_image, Passe passe)
{
    benchmark::RegisterBenchmark((nom + "/" + std::to_string(cote_image)).c_str(),
                                 [cote_image, passe](benchmark::State &s) {
                                     mesurer(s, cote_image, passe);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Mean kernels are made once, outside the timed passes.
Filtre_lineaire *noyau_moyenne(int cote)
{
    Filtre_lineaire *fl = new Filtre_lineaire{0, nullptr};
    initFiltre(cote, fl);
    return fl;
}

// Whether the plain loop of a filter runs at this side and image size.
bool reference_rapide(const std::string &filtre, int cote, int image)
{
    if (image > 2048)
        return false;
    // About 40 s a pass at 512 (the sort is quadratic in the window's 441
    // values).
    return !(filtre == "median" && cote == 21);
}

int enregistrer_tout()
{
    for (int image : {512, 2048, 4096}) {
        for (int cote : {3, 9, 21}) {
            const std::string c = std::to_string(cote);
            Filtre_lineaire *fl = noyau_moyenne(cote);
            enregistrer("moyenne/" + c + "/rapide", image,
                        [fl](Image *im) { filtreLineaire(im, im, fl); });
            if (reference_rapide("moyenne", cote, image))
                enregistrer("moyenne/" + c + "/simple", image,
                            [fl](Image *im) { filtreLineaire_reference(im, im, fl); });
            enregistrer("median/" + c + "/rapide", image,
                        [cote](Image *im) { filtreMedian(im, im, cote); });
            if (reference_rapide("median", cote, image))
                enregistrer("median/" + c + "/simple", image,
                            [cote](Image *im) { filtreMedian_reference(im, im, cote); });
        }
        enregistrer("nagao/rapide", image, [](Image *im) { filtre_de_Nagao(im, im); });
        if (reference_rapide("nagao", 5, image))
            enregistrer("nagao/simple", image,
                        [](Image *im) { filtre_de_Nagao_reference(im, im); });
        enregistrer("sobel/rapide", image, sobel_rapide);
        if (reference_rapide("sobel", 3, image))
            enregistrer("sobel/simple", image, sobel_reference);
    }
    return 0;
}

// Vector additions in 12 independent chains (as many as the registers
// hold beside the addend), n lane additions in all: the loop adds a vector
// to each chain in turn, so that the processor may keep every adder busy, and no addition can be dropped (the sums are
// kept, and without fast-math they cannot be regrouped).
template <typename V, int L>
inline __attribute__((always_inline)) void additions(long long n)
{
    V acc[12], un;
    for (int k = 0; k < L; k++)
        un[k] = 1e-7f;
    for (int i = 0; i < 12; i++)
        acc[i] = un * (float)i;
    for (long long t = 0; t < n / (12 * L); t++)
        for (int i = 0; i < 12; i++)
            acc[i] += un;
    benchmark::DoNotOptimize(acc);
}

typedef float f8 __attribute__((vector_size(32)));
typedef float f4 __attribute__((vector_size(16)));

__attribute__((target("avx2"))) void additions_avx2(long long n)
{
    additions<f8, 8>(n);
}

void additions_sse2(long long n)
{
    additions<f4, 4>(n);
}

double secondes_depuis(const timespec &debut)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - debut.tv_sec) + 1e-9 * (double)(t.tv_nsec - debut.tv_nsec);
}

// Seconds that n lane additions take.
double temps_additions(long long n, bool avx2)
{
    timespec debut;
    clock_gettime(CLOCK_MONOTONIC, &debut);
    if (avx2)
        additions_avx2(n);
    else
        additions_sse2(n);
    return secondes_depuis(debut);
}

void plancher_moyenne(benchmark::State &state, int cote, int cote_image)
{
    const long long n = (long long)cote_image * cote_image * cote * cote;
    const bool avx2 = processeur_avx2();
    for (auto _ : state)
        state.SetIterationTime(temps_additions(n, avx2));
    // The fast path on the same image, the best of three passes.
    static FILE *nul = fopen("/dev/null", "w");
    flux_messages = nul;
    Filtre_lineaire *fl = noyau_moyenne(cote);
    Image source = image_aleatoire(cote_image), im = image_aleatoire(cote_image);
    double rapide = 1e30;
    for (int i = 0; i < 3; i++) {
        memcpy(im.data, source.data, (size_t)source.size * sizeof(Pixel));
        timespec debut;
        clock_gettime(CLOCK_MONOTONIC, &debut);
        filtreLineaire(&im, &im, fl);
        benchmark::DoNotOptimize(im.data);
        rapide = std::min(rapide, secondes_depuis(debut));
    }
    LibererImage(&source);
    LibererImage(&im);
    LibererFiltre(fl);
    delete fl;
    // The floor's own time, measured once more outside the loop.
    const double plancher = temps_additions(n, avx2);
    char texte[96];
    snprintf(texte, sizeof texte, "rapide %.1f ms, %.2f x le plancher (%s)", 1e3 * rapide, rapide / plancher,
             avx2 ? "AVX2" : "SSE2");
    state.SetLabel(texte);
}

int enregistrer_planchers()
{
    for (int image : {512, 2048, 4096})
        for (int cote : {3, 9}) {
            benchmark::RegisterBenchmark(
                ("moyenne/" + std::to_string(cote) + "/plancher/" + std::to_string(image)).c_str(),
                [cote, image](benchmark::State &s) { plancher_moyenne(s, cote, image); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    return 0;
}

const int enregistres = enregistrer_tout();
const int planchers = enregistrer_planchers();

} // namespace
