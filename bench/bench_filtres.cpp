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
//   atelier-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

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

const int enregistres = enregistrer_tout();

} // namespace
