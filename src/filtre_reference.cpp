// The plain loops of the neighbourhood operations and the helpers they
// call: mirrors, sort, scores, stretch, neighbours, follower. The
// *_reference functions define each result; the fast paths (src/rapide/)
// give the same bytes and take their rules from the helpers here. Nothing
// here calls a fast path.
#include "filtre.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parallele.h"

// ---------------------------------------------------------------------------
// Mirrored access and linear filter

int initFiltre(int taille_matrice, Filtre_lineaire *fl)
{
    const int n = taille_matrice * taille_matrice;
    fl->taille = taille_matrice;
    fl->coef = (float *)malloc((size_t)n * sizeof(float));
    if (fl->coef == nullptr) {
        message("ERREUR malloc (%zu)\n", (size_t)n * sizeof(float));
        return -1;
    }
    const float c = 1.0f / n;
    for (int i = 0; i < n; i++)
        fl->coef[i] = c;
    return 0;
}

void LibererFiltre(Filtre_lineaire *fl)
{
    free(fl->coef);
    fl->coef = nullptr;
}

Pixel valMiroir(const Image *Im, long long x, long long y)
{
    return Im->data[coordonnee_miroir(x, Im->width) + (size_t)coordonnee_miroir(y, Im->height) * Im->width];
}

void filtreLineaire_reference(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    const int b = fl->taille / 2;
    const int w = Im1->width, hh = Im1->height;
    for (int y = 0; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            float s = 0.0f;
            int n = 0;
            for (int l = -b; l <= b; l++) {
                for (int c = -b; c <= b; c++) {
                    s = s + (float)valMiroir(Im1, (long long)x + c, (long long)y + l) * fl->coef[n];
                    n = n + 1;
                }
            }
            Im2->data[x + (size_t)y * w] = (Pixel)std::abs((long long)s);
        }
    }
}


// ---------------------------------------------------------------------------
// Median filter

void trier(Pixel *tab, int size)
{
    for (int i = 0; i < size; i++) {
        Pixel min = 256;
        for (int j = i; j < size; j++) {
            if (tab[j] < min) {
                min = tab[j];
                tab[j] = tab[i];
                tab[i] = min;
            }
        }
    }
}

Pixel valMedian(const Pixel *tab, int size)
{
    return tab[size / 2];
}

void filtreMedian_reference(const Image *Im1, Image *Im2, int taille_matrice)
{
    filtreMedian_reference_depuis(Im1, Im2, taille_matrice, 0);
}

void filtreMedian_reference_depuis(const Image *Im1, Image *Im2, int taille_matrice, int y_debut)
{
    std::vector<Pixel> tab((size_t)taille_matrice * taille_matrice);
    const int b = taille_matrice / 2;
    const int w = Im1->width, hh = Im1->height;
    for (int y = y_debut; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            int n = 0;
            for (int l = -b; l <= b; l++)
                for (int c = -b; c <= b; c++)
                    tab[n++] = valMiroir(Im1, (long long)x + c, (long long)y + l);
            trier(tab.data(), n);
            Im2->data[x + (size_t)y * w] = valMedian(tab.data(), n);
        }
    }
}

// ---------------------------------------------------------------------------
// Nagao filter

Pixel valMoyenne(const Pixel *tab, int size)
{
    long long s = 0;
    for (int i = 0; i < size; i++)
        s += tab[i];
    return (Pixel)(s / size);
}

Pixel valVariance(Pixel moy, const Pixel *tab, int size)
{
    // Only the low 16 bits are kept, so an unsigned sum that wraps gives
    // the same score as the 16-bit one.
    uint32_t s = 0;
    for (int i = 0; i < size; i++) {
        uint32_t d = (uint32_t)(moy - tab[i]);
        s += d * d;
    }
    return (Pixel)(uint16_t)s;
}

Pixel valNagao(const Image *Im, int x, int y)
{
    Pixel tab[9][9], var[9];
    for (int i = 0; i < 9; i++) {
        for (int j = 0; j < 9; j++)
            tab[i][j] = valMiroir(Im, (long long)x + Px[i][j], (long long)y + Py[i][j]);
        Pixel moy = valMoyenne(tab[i], 9);
        var[i] = valVariance(moy, tab[i], 9);
    }
    Pixel min = var[0];
    int k = 0;
    for (int i = 0; i < 9; i++) {
        if (var[i] < min) {
            min = var[i];
            k = i;
        }
    }
    trier(tab[k], 9);
    return valMedian(tab[k], 9);
}

void filtre_de_Nagao_reference(const Image *Im1, Image *Im2)
{
    const int w = Im1->width, hh = Im1->height;
    for (int y = 0; y < hh; y++)
        for (int x = 0; x < w; x++)
            Im2->data[x + (size_t)y * w] = valNagao(Im1, x, y);
}


// Sobel gradient and negative

static int remplir_noyau(Filtre_lineaire *f, const float valeurs[9])
{
    f->taille = 3;
    f->coef = (float *)malloc(9 * sizeof(float));
    if (f->coef == nullptr) {
        message("ERREUR malloc (%zu)\n", 9 * sizeof(float));
        return -1;
    }
    memcpy(f->coef, valeurs, 9 * sizeof(float));
    return 0;
}

int Creer_Filtre_SobelX(Filtre_lineaire *fsx)
{
    static const float x[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    return remplir_noyau(fsx, x);
}

int Creer_Filtre_SobelY(Filtre_lineaire *fsy)
{
    static const float y[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
    return remplir_noyau(fsy, y);
}

// The stretch's constants: amin goes to 0.5 and amax to 255. Every norm
// equal means no edge anywhere: a flat stretch to 0.5, so every level
// truncates to 0, instead of a division by zero.
void constantes_etirement(int amax, int amin, double *alpha, double *beta)
{
    message("max %d, min %d\n", amax, amin);
    *alpha = 0.0;
    *beta = 0.5;
    if (amax != amin) {
        *alpha = 254.5 / (amax - amin);
        *beta = (0.5 * amax - 255.0 * amin) / (amax - amin);
    }
    message("alpha:%f, beta:%f\n", *alpha, *beta);
}

// A uniform image (largest stretched norm 0) still gets a finite scale.
double coef_norme(double norme_max)
{
    message("norme max:%f\n", norme_max);
    return norme_max > 0 ? 50 / norme_max : 50.0 / 255.0;
}

void Creer_Norme_Gradient_reference(const Image *Vx, const Image *Vy, Image *NG, double *coef)
{
    int amax = 0, amin = 9999;
    double norme_max = 0.0;
    const size_t n = (size_t)Vx->width * Vx->height;
    for (size_t i = 0; i < n; i++) {
        const long long vx = Vx->data[i], vy = Vy->data[i];
        const double val = sqrt((double)(vx * vx + vy * vy));
        if (val > amax)
            amax = (int)val;
        if (val < amin)
            amin = (int)val;
        NG->data[i] = (Pixel)(long long)val;
    }
    double alpha, beta;
    constantes_etirement(amax, amin, &alpha, &beta);
    for (size_t i = 0; i < n; i++) {
        NG->data[i] = etirement(alpha, beta, NG->data[i]);
        if (NG->data[i] > norme_max)
            norme_max = NG->data[i];
    }
    *coef = coef_norme(norme_max);
}

int creer_gradients(const Image *Im1, Image *Vx, Image *Vy, Filtre_gradient lineaire)
{
    Filtre_lineaire fsx = {0, nullptr}, fsy = {0, nullptr};
    int r = -1;
    Vx->data = Vy->data = nullptr;
    if (CreerImage(Vx, Im1->width, Im1->height) == 0 && Creer_Filtre_SobelX(&fsx) == 0 &&
        CreerImage(Vy, Im1->width, Im1->height) == 0 && Creer_Filtre_SobelY(&fsy) == 0 &&
        lineaire(Im1, Vx, &fsx) == 0 && lineaire(Im1, Vy, &fsy) == 0) {
        r = 0;
    } else {
        LibererImage(Vx);
        LibererImage(Vy);
    }
    LibererFiltre(&fsx);
    LibererFiltre(&fsy);
    return r;
}

static int lineaire_reference(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    filtreLineaire_reference(Im1, Im2, fl);
    return 0;
}

int filtre_de_Sobel_reference(const Image *Im1, Image *Im2, Image *Vx, Image *Vy, double *coef)
{
    if (creer_gradients(Im1, Vx, Vy, lineaire_reference) != 0)
        return -1;
    Creer_Norme_Gradient_reference(Vx, Vy, Im2, coef);
    inverser(Im2);
    return 0;
}

// Each pixel on its own: slices of the image go to the threads.
void inverser(Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    par_tranches(n, (long long)(n >> 18), [&](size_t debut, size_t fin, int, int) {
        for (size_t i = debut; i < fin; i++)
            Im->data[i] = (Pixel)(255 - Im->data[i]);
    });
}

// ---------------------------------------------------------------------------
// Contour by non-maximum suppression

double compox_vect_grad(Image Vx, Image NG, int x, int y)
{
    const size_t i = (size_t)y * Vx.width + x;
    const Pixel v = Vx.data[i];
    if (v == 0)
        return 0.0;
    return (double)v / (double)NG.data[i];
}

double compoy_vect_grad(Image Vy, Image NG, int x, int y)
{
    const size_t i = (size_t)y * Vy.width + x;
    const Pixel v = Vy.data[i];
    if (v == 0)
        return 0.0;
    return (double)v / (double)NG.data[i];
}

// The thresholds come from the library's cos and sin at run time; volatile
// keeps the compiler from folding them into constants of its own.
static double seuil_cos(double angle)
{
    volatile double a = angle;
    return cos(a);
}

static double seuil_sin(double angle)
{
    volatile double a = angle;
    return sin(a);
}

Seuils_direction seuils_direction()
{
    return {seuil_cos(TROIS_PI_SUR_8), seuil_cos(CINQ_PI_SUR_8), seuil_sin(PI_SUR_8), seuil_sin(-PI_SUR_8)};
}

int decalx(double ux)
{
    const Seuils_direction s = seuils_direction();
    return decalage(ux, s.cx_haut, s.cx_bas);
}

int decaly(double uy)
{
    const Seuils_direction s = seuils_direction();
    return decalage(uy, s.sy_haut, s.sy_bas);
}

// One step outside is mirrored across the first or last line; the clamp
// keeps images one pixel wide or high inside.
static inline int miroir_voisin(int x, int n)
{
    if (x < 0)
        x = x + 2;
    else if (x >= n)
        x = x - 2;
    if (x >= n)
        x = n - 1;
    if (x < 0)
        x = 0;
    return x;
}

int Miroirx(const Image *Im, int x)
{
    return miroir_voisin(x, Im->width);
}

int Miroiry(const Image *Im, int y)
{
    return miroir_voisin(y, Im->height);
}

void voisin(const Image *Im, int x, int y, double ux, double uy, int *x1, int *y1, int *x2, int *y2)
{
    const int dx = decalx(ux), dy = decaly(uy);
    *x1 = Miroirx(Im, x + dx);
    *y1 = Miroiry(Im, y + dy);
    *x2 = Miroirx(Im, x - dx);
    *y2 = Miroiry(Im, y - dy);
}

void contour_Issus_grad_reference(Image Vx, Image Vy, Image NG, Image *Im_contour)
{
    inverser(&NG);
    const int w = Vx.width;
    for (int y = 0; y < Vx.height; y++) {
        for (int x = 0; x < w; x++) {
            const double ux = compox_vect_grad(Vx, NG, x, y);
            const double uy = compoy_vect_grad(Vy, NG, x, y);
            int x1, y1, x2, y2;
            voisin(&Vx, x, y, ux, uy, &x1, &y1, &x2, &y2);
            const size_t p = (size_t)y * w + x, p1 = (size_t)y1 * w + x1, p2 = (size_t)y2 * w + x2;
            const double k = Vx.data[p] * ux + Vy.data[p] * uy;
            const double k1 = Vx.data[p1] * ux + Vy.data[p1] * uy;
            const double k2 = Vx.data[p2] * ux + Vy.data[p2] * uy;
            Im_contour->data[p] = (k >= k1 && k >= k2) ? NG.data[p] : 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Hysteresis thresholding

// Applies the follower's rule to the nine mirrored positions around (x, y),
// column offset outermost, as the follower visits them; the newly marked
// ones are pushed, so that their own neighbours are examined in turn.
static void suivre_voisins(const Image *Im, Pixel *I, int x, int y, Pixel Sb,
                           std::vector<size_t> &pile)
{
    const int w = Im->width;
    for (int i = -1; i <= 1; i++) {
        const int xi = Miroirx(Im, x + i);
        for (int j = -1; j <= 1; j++) {
            const size_t p = (size_t)Miroiry(Im, y + j) * w + xi;
            if (suivre_pixel(I, p, Sb))
                pile.push_back(p);
        }
    }
}

// The follower on an explicit stack: each pixel is marked at most once, so
// the stack never holds more entries than the image has pixels, and no
// nesting depth grows with the image.
void suivi(int x, int y, Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    (void)Sh;
    const int w = Im_contour.width;
    if (!suivre_pixel(Im_res->data, (size_t)y * w + x, Sb))
        return;
    std::vector<size_t> pile;
    suivre_voisins(&Im_contour, Im_res->data, x, y, Sb, pile);
    while (!pile.empty()) {
        const size_t p = pile.back();
        pile.pop_back();
        suivre_voisins(&Im_contour, Im_res->data, (int)(p % w), (int)(p / w), Sb, pile);
    }
}

void hysteresis_reference(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height;
    for (int y = 0; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            const size_t p = (size_t)y * w + x;
            if (I[p] < Sh) {
                I[p] = 0;
                continue;
            }
            I[p] = 255;
            for (int i = -1; i <= 1; i++) {
                const int xi = Miroirx(&Im_contour, x + i);
                for (int j = -1; j <= 1; j++)
                    suivi(xi, Miroiry(&Im_contour, y + j), Im_contour, Im_res, Sb, Sh);
            }
        }
    }
    inverser(Im_res);
}
