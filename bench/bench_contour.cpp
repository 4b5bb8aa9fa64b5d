// Speed of the contour road on 2048 x 2048 and 4096 x 4096 scenes:
//   - "Filtre de Sobel" (commande_Sobel),
//   - the contour image alone (commande_Contour), and the whole contour
//     command (commande_Contour, then the first hysteresis with the
//     thresholds 50 and 50),
//   - one re-thresholding cycle as the threshold window runs it on a left
//     release: read "tmps.pgm", hysteresis in place, histogram, write
//     "tmp.pgm" and read it back, fill the display buffer, release;
//   - and, to see where the time goes, the contour command's own stages
//     (the norm and its stretch, the suppression, the hysteresis).
// The 3 x 3 filtering inside the Sobel gradient is filtreLineaire's.
// Run by hand on one core, e.g.
//   taskset -c 0 build/bench/atelier-bench-contour --benchmark_repetitions=5
// and quote the medians: the machines are shared and noisy. The commands'
// cpu_ms is the processor time of the whole process per iteration, the
// pool's workers included.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "image.h"
#include "peers/scene.h"

namespace {

// The trace lines of every call would flood the report.
void taire_messages()
{
    static FILE *nul = fopen("/dev/null", "w");
    if (nul != nullptr)
        flux_messages = nul;
}

Image image_scene(int n)
{
    const std::vector<unsigned char> p = scene_contour(n);
    Image im;
    if (CreerImage(&im, n, n) != 0)
        abort();
    for (size_t i = 0; i < p.size(); i++)
        im.data[i] = p[i];
    return im;
}

void compter_pixels(benchmark::State &state, int n)
{
    state.counters["Mpix"] = benchmark::Counter(
        (double)state.iterations() * n * n / 1e6, benchmark::Counter::kIsRate);
}

// "Image Contour": the contour image, then the first hysteresis.
int contour(Image *im)
{
    if (commande_Contour(im) != 0)
        return -1;
    commande_Seuillage(im, 50, 50);
    return 0;
}

// Processor time of the process and all its threads, in seconds.
double temps_processus()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// Each iteration starts from the scene again; the copy is not timed.
template <int (*commande)(Image *)>
void BM_Commande(benchmark::State &state)
{
    taire_messages();
    const int n = (int)state.range(0);
    Image source = image_scene(n), im;
    CreerImage(&im, n, n);
    const size_t octets = (size_t)n * n * sizeof(Pixel);
    double processeur = 0;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(im.data, source.data, octets);
        state.ResumeTiming();
        const double avant = temps_processus();
        if (commande(&im) != 0)
            state.SkipWithError("the command failed");
        benchmark::DoNotOptimize(im.data);
        processeur += temps_processus() - avant;
    }
    compter_pixels(state, n);
    state.counters["cpu_ms"] = benchmark::Counter(1e3 * processeur, benchmark::Counter::kAvgIterations);
    LibererImage(&im);
    LibererImage(&source);
}

// The stages of the contour command on their own: the norm with its
// stretch, the suppression (in place, as the command runs it) and the
// hysteresis, each from the previous stage's result, copied back untimed.
struct Etapes {
    Image Vx, Vy, negatif, contour;
    explicit Etapes(int n)
    {
        Image im = image_scene(n);
        double coef;
        filtre_de_Sobel(&im, &im, &Vx, &Vy, &coef);
        negatif = im;
        CreerImage(&contour, n, n);
        memcpy(contour.data, negatif.data, (size_t)n * n * sizeof(Pixel));
        contour_Issus_grad(Vx, Vy, contour, &contour);
    }
    ~Etapes()
    {
        LibererImage(&Vx);
        LibererImage(&Vy);
        LibererImage(&negatif);
        LibererImage(&contour);
    }
};

void BM_Etape(benchmark::State &state)
{
    taire_messages();
    const int n = (int)state.range(0), etape = (int)state.range(1);
    Etapes e(n);
    Image im;
    CreerImage(&im, n, n);
    const size_t octets = (size_t)n * n * sizeof(Pixel);
    double coef;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(im.data, (etape == 2 ? e.contour : e.negatif).data, octets);
        state.ResumeTiming();
        if (etape == 0)
            Creer_Norme_Gradient(&e.Vx, &e.Vy, &im, &coef);
        else if (etape == 1)
            contour_Issus_grad(e.Vx, e.Vy, im, &im);
        else
            hysteresis(im, &im, 50, 50);
        benchmark::DoNotOptimize(im.data);
    }
    static const char *const noms[3] = {"Creer_Norme_Gradient", "contour_Issus_grad", "hysteresis"};
    state.SetLabel(noms[etape]);
    compter_pixels(state, n);
    LibererImage(&im);
}

// A scratch directory of its own for the working files, removed at the end.
struct Repertoire {
    std::string chemin, avant;
    Repertoire()
    {
        char modele[] = "/tmp/atelier-bench-XXXXXX";
        char cwd[4096];
        if (mkdtemp(modele) == nullptr || getcwd(cwd, sizeof cwd) == nullptr ||
            chdir(modele) != 0)
            abort();
        chemin = modele;
        avant = cwd;
    }
    ~Repertoire()
    {
        unlink("tmps.pgm");
        unlink("tmp.pgm");
        if (chdir(avant.c_str()) == 0)
            rmdir(chemin.c_str());
    }
};

// The steps of modif_image_hysteresis without its window calls, on the
// same library functions and the same two working files.
void BM_Cycle(benchmark::State &state)
{
    taire_messages();
    const int n = (int)state.range(0);
    Repertoire rep;
    Image im = image_scene(n);
    commande_Contour(&im);
    EcrireFichierTravail("tmps.pgm", &im);
    LibererImage(&im);
    std::vector<unsigned char> affichage((size_t)n * n);
    for (auto _ : state) {
        if (LireImage("tmps.pgm", &Imslide) != 0) {
            state.SkipWithError("LireImage(tmps.pgm)");
            break;
        }
        // The read made Imslide the working image: both share one array.
        hysteresis(Imtmp, &Imslide, 50, 50);
        CalculHisto(&Imslide);
        EcrireFichierTravail("tmp.pgm", &Imslide);
        LireImage("tmp.pgm", &Imtmp);
        BasculeImage(&Imslide, affichage.data());
        LibererImage(&Imslide);
        // The next cycle's read replaces the working image: the program
        // releases the previous one then.
        LibererImage(&Imtmp);
        benchmark::DoNotOptimize(affichage.data());
    }
    compter_pixels(state, n);
    Itmp = nullptr;
}

} // namespace

BENCHMARK(BM_Commande<commande_Sobel>)->Name("BM_Sobel")->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Commande<commande_Contour>)->Name("BM_ContourSansSeuillage")->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Commande<contour>)->Name("BM_Contour")->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Etape)
    ->ArgsProduct({{2048, 4096}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Cycle)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
