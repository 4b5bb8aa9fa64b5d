// Histogram statistics and the dynamic expansion; the histogram window is
// in src/histogramme_fenetre.cpp.
#include "histogramme.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "parallele.h"

Hist h;

static void vider_histogramme(Hist *hist, int largeur, int hauteur)
{
    hist->ClasseMax = 0;
    hist->Max = 0;
    hist->NbPixels = (uint32_t)((long long)largeur * hauteur);
    for (int v = 0; v < NBNIVGRIS; v++)
        hist->t[v] = 0;
}

void initHisto(int largeur, int hauteur)
{
    vider_histogramme(&h, largeur, hauteur);
}

void CalculHisto_reference(const Image *image)
{
    initHisto(image->width, image->height);
    const int n = image->width * image->height;
    for (int i = 0; i < n; i++) {
        const int v = image->data[i];
        // Levels outside 0..255 have no class and are left uncounted.
        if (v < 0 || v >= NBNIVGRIS)
            continue;
        h.t[v] = h.t[v] + 1;
        if (h.t[v] > h.Max) {
            h.ClasseMax = v;
            h.Max = h.t[v];
        }
    }
}

// The counts of levels 0..255 in integers, on four sub-histograms so that
// runs of one level (a thresholded image is mostly 255) do not wait on each
// other; bin 256 takes the levels outside, which have no class.
static void compter_tranche(const Pixel *p, int n, uint32_t compte[NBNIVGRIS])
{
    uint32_t c[4][NBNIVGRIS + 1] = {};
    auto classe = [](Pixel v) { return (uint16_t)v < NBNIVGRIS ? (int)v : NBNIVGRIS; };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        c[0][classe(p[i])]++;
        c[1][classe(p[i + 1])]++;
        c[2][classe(p[i + 2])]++;
        c[3][classe(p[i + 3])]++;
    }
    for (; i < n; i++)
        c[0][classe(p[i])]++;
    for (int v = 0; v < NBNIVGRIS; v++)
        compte[v] = c[0][v] + c[1][v] + c[2][v] + c[3][v];
}

// Counts add up in any order: each slice on its own, then added into the
// call's totals (a few hundred additions a slice).
static void compter_niveaux(const Pixel *p, int n, uint32_t compte[NBNIVGRIS])
{
    std::atomic<uint32_t> total[NBNIVGRIS];
    for (auto &t : total)
        t.store(0, std::memory_order_relaxed);
    par_tranches((size_t)n, n >> 18, [&](size_t debut, size_t fin, int, int) {
        uint32_t tranche[NBNIVGRIS];
        compter_tranche(p + debut, (int)(fin - debut), tranche);
        for (int v = 0; v < NBNIVGRIS; v++)
            if (tranche[v] != 0)
                total[v].fetch_add(tranche[v], std::memory_order_relaxed);
    });
    for (int v = 0; v < NBNIVGRIS; v++)
        compte[v] = total[v].load(std::memory_order_relaxed);
}

static bool niveau_compte(int v)
{
    return v >= 0 && v < NBNIVGRIS;
}

// Among the levels that share the top count, the running loop keeps the
// first to reach it, the one whose last pixel comes first in scan order. A
// scan from the end meets the last pixel of each; the level met last is
// that one. Common levels end near the image's end, so the scan is short.
static int premier_au_sommet(const Image *image, const bool au_sommet[NBNIVGRIS], int nombre)
{
    bool vu[NBNIVGRIS] = {false};
    const long long n = (long long)image->width * image->height;
    for (long long i = n - 1; i >= 0; i--) {
        const int v = image->data[i];
        if (niveau_compte(v) && au_sommet[v] && !vu[v]) {
            vu[v] = true;
            if (--nombre == 0)
                return v;
        }
    }
    return 0;
}

// Max and ClasseMax from the counts in hist->t, as the running loop leaves
// them: the top count, and the first level to reach it in scan order.
static void fixer_sommet(const Image *image, Hist *hist)
{
    double max = 0;
    for (int v = 0; v < NBNIVGRIS; v++)
        max = std::max(max, hist->t[v]);
    int premier = 0, nombre = 0;
    bool au_sommet[NBNIVGRIS] = {false};
    for (int v = 0; v < NBNIVGRIS && max > 0; v++)
        if (hist->t[v] == max) {
            au_sommet[v] = true;
            if (nombre++ == 0)
                premier = v;
        }
    hist->Max = max;
    hist->ClasseMax = nombre > 1 ? premier_au_sommet(image, au_sommet, nombre) : premier;
}

// Same h as the running loop: the counts are exact in double.
void calculer_histogramme(const Image *image, Hist *hist)
{
    vider_histogramme(hist, image->width, image->height);
    uint32_t compte[NBNIVGRIS];
    compter_niveaux(image->data, image->width * image->height, compte);
    for (int v = 0; v < NBNIVGRIS; v++)
        hist->t[v] = compte[v];
    fixer_sommet(image, hist);
}

void CalculHisto(const Image *image)
{
    calculer_histogramme(image, &h);
}

void histogramme_rectangle(Hist *hist, const Image *image, int x, int y, int l, int ht, const Pixel *avant)
{
    for (int i = 0; i < ht; i++)
        for (int j = 0; j < l; j++) {
            const int ancien = avant[i * l + j];
            const int nouveau = image->data[(size_t)(y + i) * image->width + x + j];
            if (niveau_compte(ancien))
                hist->t[ancien] = hist->t[ancien] - 1;
            if (niveau_compte(nouveau))
                hist->t[nouveau] = hist->t[nouveau] + 1;
        }
    fixer_sommet(image, hist);
}

void bornes_expansion(const Hist *hist, int *amin, int *amax)
{
    int i = 0;
    while (i < NBNIVGRIS && hist->t[i] == 0)
        i++;
    // i is the lowest occupied level (NBNIVGRIS when there is none).
    *amin = (i == 0) ? 0 : i - 1;
    int j = NBNIVGRIS - 1;
    while (j >= 0 && hist->t[j] == 0)
        j--;
    *amax = (j == NBNIVGRIS - 1) ? NBNIVGRIS - 1 : j + 1;
}

void transfAffine(int *amin, int *amax)
{
    bornes_expansion(&h, amin, amax);
}

void lignes_Parametre_Image(const Hist *hist, char ligne1[200], char ligne2[200])
{
    int amin, amax;
    bornes_expansion(hist, &amin, &amax);
    snprintf(ligne1, 200, "ClasseMax: %d      Max: %.1f      NbPixels: %ld", hist->ClasseMax, hist->Max,
             (long)hist->NbPixels);
    snprintf(ligne2, 200, "amin:%d   amax:%d", amin, amax);
}

static inline Pixel etirer(double alpha, double beta, int v)
{
    const long double r = (long double)alpha * v + (long double)beta;
    return (Pixel)(long long)r;
}

void transformation_Expansion(Image *image, int amin, int amax)
{
    const double alpha = 254.5 / (amax - amin);
    const double beta = (0.5 * amax - 255.0 * amin) / (amax - amin);
    message("alpha:%f, beta:%f\n", alpha, beta);
    // Each level maps through the same extended-precision expression: a
    // table of the levels 0..255 gives their pixels their value, and the
    // rare levels outside (a working image holds only those the filters
    // can make) take the expression itself.
    Pixel table[NBNIVGRIS];
    for (int v = 0; v < NBNIVGRIS; v++)
        table[v] = etirer(alpha, beta, v);
    const int n = image->width * image->height;
    par_tranches((size_t)n, n >> 18, [&](size_t debut, size_t fin, int, int) {
        Pixel *p = image->data;
        for (size_t i = debut; i < fin; i++) {
            const Pixel v = p[i];
            p[i] = (uint16_t)v < NBNIVGRIS ? table[v] : etirer(alpha, beta, v);
        }
    });
}

// The lowest and highest of the n levels at p (n > 0), on 32 lanes that
// the compiler turns into vector minima and maxima.
static void extremes_tranche(const Pixel *p, size_t n, Pixel *bas, Pixel *haut)
{
    const int L = 32;
    Pixel b[L], h[L];
    for (int l = 0; l < L; l++)
        b[l] = h[l] = p[0];
    size_t j = 0;
    for (; j + L <= n; j += L)
        for (int l = 0; l < L; l++) {
            const Pixel v = p[j + l];
            b[l] = v < b[l] ? v : b[l];
            h[l] = v > h[l] ? v : h[l];
        }
    for (; j < n; j++) {
        b[0] = p[j] < b[0] ? p[j] : b[0];
        h[0] = p[j] > h[0] ? p[j] : h[0];
    }
    *bas = *std::min_element(b, b + L);
    *haut = *std::max_element(h, h + L);
}

// The same in slices on the threads.
static void extremes(const Pixel *p, int n, Pixel *bas, Pixel *haut)
{
    Pixel bas_tranche[4 * MAX_FILS], haut_tranche[4 * MAX_FILS];
    const int k = par_tranches((size_t)n, n >> 18, [&](size_t debut, size_t fin, int i, int) {
        // A slice may be empty when there are fewer pixels than slices.
        bas_tranche[i] = INT16_MAX;
        haut_tranche[i] = INT16_MIN;
        if (fin > debut)
            extremes_tranche(p + debut, fin - debut, &bas_tranche[i], &haut_tranche[i]);
    });
    *bas = *std::min_element(bas_tranche, bas_tranche + k);
    *haut = *std::max_element(haut_tranche, haut_tranche + k);
}

int commande_Expansion(Image *image)
{
    int amin, amax;
    const int n = image->width * image->height;
    Pixel bas = 0, haut = 0;
    if (n > 0)
        extremes(image->data, n, &bas, &haut);
    if (n > 0 && bas >= 0 && haut < NBNIVGRIS) {
        // The bounds bornes_expansion gives for these extreme levels.
        amin = bas == 0 ? 0 : bas - 1;
        amax = haut == NBNIVGRIS - 1 ? NBNIVGRIS - 1 : haut + 1;
    } else {
        // Levels outside 0..255 have no class: the histogram tells which
        // levels count.
        Hist hist;
        calculer_histogramme(image, &hist);
        bornes_expansion(&hist, &amin, &amax);
    }
    transformation_Expansion(image, amin, amax);
    return 0;
}
