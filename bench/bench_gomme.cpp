// One eraser step, as the main window runs it on a press or a motion event
// over the image, without its window calls (the feedback square and the
// redisplays): the square of side 5 painted, "tmp.pgm" rewritten, then
//   - BM_PasGomme: the histogram and the display buffer updated where the
//     square lies, as the program does;
//   - BM_PasGommeEntier: the whole histogram and the whole display buffer
//     computed again, "tmp.pgm" written as a save is.
// BM_Ecriture times the two writes alone. BM_Reduction and BM_Apercu time
// a zoomed-out view's reduced buffer and one live preview of the threshold
// window. Each step paints a new place of a
// random image. The step should take less than a frame, 16 ms, at 4096.
// Run by hand on one core, e.g.
//   taskset -c 0 build/bench/atelier-bench-gomme --benchmark_repetitions=5
// and quote the medians: the machines are shared and noisy. The working
// files go to a scratch directory under /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "aleatoire.h"
#include "filtre.h"
#include "histogramme.h"
#include "image.h"
#include "parallele.h"
#include "peers/scene.h"

namespace {

// A scratch directory of its own for "tmp.pgm", removed at the end.
struct Repertoire {
    std::string chemin, avant;
    Repertoire()
    {
        char modele[] = "/tmp/atelier-bench-XXXXXX";
        char cwd[4096];
        if (mkdtemp(modele) == nullptr || getcwd(cwd, sizeof cwd) == nullptr || chdir(modele) != 0)
            abort();
        chemin = modele;
        avant = cwd;
    }
    ~Repertoire()
    {
        unlink("tmp.pgm");
        if (chdir(avant.c_str()) == 0)
            rmdir(chemin.c_str());
    }
};

const int COTE_CARRE = 5;

// The image, its display buffer and its histogram, as the program keeps
// them, and the place of the next step.
struct Atelier {
    Image im;
    std::vector<unsigned char> tampon;
    Hist hist;
    int pas = 0;

    explicit Atelier(int n) : im(image_aleatoire(n)), tampon((size_t)n * n)
    {
        BasculeImage(&im, tampon.data());
        calculer_histogramme(&im, &hist);
    }
    ~Atelier() { LibererImage(&im); }

    // The corner of the next square, along a path that keeps away from
    // the places already painted.
    void place(int *x, int *y)
    {
        pas++;
        *x = (int)((pas * 37LL) % (im.width - COTE_CARRE));
        *y = (int)((pas * 53LL) % (im.height - COTE_CARRE));
    }
};

void BM_PasGomme(benchmark::State &state)
{
    Repertoire rep;
    Atelier a((int)state.range(0));
    for (auto _ : state) {
        int x, y;
        a.place(&x, &y);
        Pixel avant[COTE_CARRE * COTE_CARRE];
        for (int i = 0; i < COTE_CARRE; i++)
            for (int j = 0; j < COTE_CARRE; j++)
                avant[i * COTE_CARRE + j] = a.im.data[(size_t)(y + i) * a.im.width + x + j];
        commande_Gomme(&a.im, x, y, COTE_CARRE);
        EcrireFichierTravail("tmp.pgm", &a.im);
        histogramme_rectangle(&a.hist, &a.im, x, y, COTE_CARRE, COTE_CARRE, avant);
        BasculeRectangle(&a.im, a.tampon.data(), x, y, COTE_CARRE, COTE_CARRE);
        benchmark::DoNotOptimize(a.tampon.data());
    }
    Itmp = nullptr;
}

void BM_PasGommeEntier(benchmark::State &state)
{
    Repertoire rep;
    Atelier a((int)state.range(0));
    for (auto _ : state) {
        int x, y;
        a.place(&x, &y);
        commande_Gomme(&a.im, x, y, COTE_CARRE);
        EcrireImage("tmp.pgm", &a.im);
        calculer_histogramme(&a.im, &a.hist);
        BasculeImage(&a.im, a.tampon.data());
        benchmark::DoNotOptimize(a.tampon.data());
    }
    Itmp = nullptr;
}

// "tmp.pgm" rewritten with the same image: 0 as a working file, 1 as a save.
void BM_Ecriture(benchmark::State &state)
{
    Repertoire rep;
    Image im = image_aleatoire((int)state.range(0));
    const bool sauvegarde = state.range(1) != 0;
    for (auto _ : state) {
        if (sauvegarde)
            EcrireImage("tmp.pgm", &im);
        else
            EcrireFichierTravail("tmp.pgm", &im);
    }
    state.SetLabel(sauvegarde ? "EcrireImage" : "EcrireFichierTravail");
    LibererImage(&im);
}

// A zoomed-out view's reduced buffer made anew (after a command or a new
// zoom) from the display buffer of a random image: range(1) is k of 1:k.
// The view draws it at pixel zoom 1, a quarter or less of the screen's
// pixels.
void BM_Reduction(benchmark::State &state)
{
    const int n = (int)state.range(0), k = (int)state.range(1);
    Atelier a(n);
    std::vector<unsigned char> r((size_t)((n + k - 1) / k) * ((n + k - 1) / k));
    for (auto _ : state) {
        reduire_tampon(a.tampon.data(), n, n, k, r.data());
        benchmark::DoNotOptimize(r.data());
    }
    Itmp = nullptr;
}

// One live preview of the threshold window, without its drawing: the
// contour image kept copied into the preview's image, thresholded, turned
// into the preview's display buffer and, at 4096 on a screen of 1024
// rows, reduced for the view at 1:4. The contour image is the scene's.
// Run with ATELIER_THREADS=4; the target is 15 a second at 4096, 60 at
// 1024.
void BM_Apercu(benchmark::State &state)
{
    const int n = (int)state.range(0);
    const std::vector<unsigned char> p = scene_contour(n);
    Image contour, apercu;
    if (CreerImage(&contour, n, n) != 0 || CreerImage(&apercu, n, n) != 0)
        abort();
    for (size_t i = 0; i < p.size(); i++)
        contour.data[i] = p[i];
    FILE *nul = fopen("/dev/null", "w");
    FILE *avant = flux_messages;
    flux_messages = nul;
    if (commande_Contour(&contour) != 0)
        abort();
    flux_messages = avant;
    fclose(nul);
    std::vector<unsigned char> tampon((size_t)n * n), reduit((size_t)(n / 4) * (n / 4));
    int sh = 100;
    for (auto _ : state) {
        copier_en_parallele(apercu.data, contour.data, (size_t)n * n * sizeof(Pixel));
        commande_Seuillage(&apercu, 50, sh);
        RemplirTampon(&apercu, tampon.data());
        if (n > 1024)
            reduire_tampon(tampon.data(), n, n, 4, reduit.data());
        benchmark::DoNotOptimize(reduit.data());
        sh = sh == 100 ? 200 : 100;
    }
    state.counters["previews/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    LibererImage(&contour);
    LibererImage(&apercu);
}

} // namespace

BENCHMARK(BM_Reduction)->ArgsProduct({{4096}, {4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apercu)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasGomme)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasGommeEntier)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ecriture)->ArgsProduct({{4096}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
