// Neighbourhood operations: mirrored access, mean, median and Nagao
// filters, Sobel gradient, negative, contour by non-maximum suppression and
// hysteresis thresholding.
//
// Filters take a source and a destination; when both are the same image
// they run in place in raster order, each window seeing the already
// rewritten positions before it. That order is part of the result.
// Three layers, each calling only the ones below it:
// - the plain loops (the *_reference functions) and the helpers they call,
//   in filtre_reference.cpp: they define every result;
// - the fast paths (the *_rapide functions), in src/rapide/, a file per
//   algorithm: they give the same bytes as the plain loops, whatever the
//   number of threads (parallele.h) and the instruction set;
// - the filter names (filtreLineaire, filtreMedian, filtre_de_Nagao,
//   Creer_Norme_Gradient, contour_Issus_grad, hysteresis, filtre_de_Sobel)
//   and the command cores, in filtre.cpp.
//
// The fast paths that need scratch memory return 0, or -1 after the
// allocator's message with the destination untouched; the filter names
// then run the plain loop. The others need none that grows with the
// image. Each fast path states its scratch in its file's header.
//
// Reentrant: no core keeps state between calls, so any of them may run
// beside any other (lancer_a_cote) on distinct images. The process-wide
// settings they read (the instruction-set flags, echec_allocation_test,
// the thread count) are for the tests and start-up: changing one while a
// core runs is not supported.
#pragma once

#include "image.h"

struct Filtre_lineaire {
    int taille;  // odd side of the square kernel
    float *coef; // taille * taille coefficients, row-major, owned by the record
};

// Nagao windows: offsets (Px[i][j], Py[i][j]) of pixel j of window i. One
// definition for the whole program, known at compile time, so that the fast
// path unrolls on it.
inline constexpr Pixel Px[9][9] = {
    {0, -1, -2, 0, -1, -2, 0, -1, -2},
    {0, 1, 2, 0, 1, 2, 0, 1, 2},
    {0, 1, 2, 0, 1, 2, 0, 1, 2},
    {0, -1, -2, 0, -1, -2, 0, -1, -2},
    {-1, 0, 1, -1, 0, 1, -1, 0, 1},
    {-2, -1, 0, 1, 2, -1, 0, 1, 0},
    {-2, -2, -1, -2, -1, 0, -2, -1, -2},
    {-2, -1, 0, 1, 2, -1, 0, 1, 0},
    {2, 2, 1, 2, 1, 0, 2, 1, 2},
};

inline constexpr Pixel Py[9][9] = {
    {0, 0, 0, -1, -1, -1, -2, -2, -2},
    {0, 0, 0, -1, -1, -1, -2, -2, -2},
    {0, 0, 0, 1, 1, 1, 2, 2, 2},
    {0, 0, 0, 1, 1, 1, 2, 2, 2},
    {-1, -1, -1, 0, 0, 0, 1, 1, 1},
    {-2, -2, -2, -2, -2, -1, -1, -1, 0},
    {-2, -1, -1, 0, 0, 0, 1, 1, 2},
    {2, 2, 2, 2, 2, 1, 1, 1, 0},
    {-2, -1, -1, 0, 0, 0, 1, 1, 2},
};

// Mean kernel of side taille_matrice. Returns 0, or -1 after a message if the
// coefficients cannot be allocated (fl->coef is then null).
int initFiltre(int taille_matrice, Filtre_lineaire *fl);
void LibererFiltre(Filtre_lineaire *fl);

// Mirror of one coordinate against a side of n pixels: below 0 the edge
// pixel is not repeated, at the far side it is. A coordinate the rule
// leaves outside (images smaller than the window) is clamped to the edge.
// x is wide, so that a coordinate plus an offset never wraps on the widest
// images (INT_MAX pixels).
inline int coordonnee_miroir(long long x, int n)
{
    // Inside the side, by far the most frequent case: one test.
    if ((unsigned long long)x < (unsigned long long)n)
        return (int)x;
    if (x < 0)
        x = -x;
    else
        x = n - 1 - (x % n);
    if (x >= n)
        x = n - 1;
    return (int)x;
}

// x and y are wide: a coordinate plus a window offset never wraps.
Pixel valMiroir(const Image *Im, long long x, long long y);

void filtreLineaire(const Image *Im1, Image *Im2, const Filtre_lineaire *fl);
int filtreLineaire_rapide(const Image *Im1, Image *Im2, const Filtre_lineaire *fl);
void filtreLineaire_reference(const Image *Im1, Image *Im2, const Filtre_lineaire *fl);

void trier(Pixel *tab, int size);
Pixel valMedian(const Pixel *tab, int size);
void filtreMedian(const Image *Im1, Image *Im2, int taille_matrice);
int filtreMedian_rapide(const Image *Im1, Image *Im2, int taille_matrice);
void filtreMedian_reference(const Image *Im1, Image *Im2, int taille_matrice);
// The same from row y_debut on, the rows above taken as already done.
void filtreMedian_reference_depuis(const Image *Im1, Image *Im2, int taille_matrice, int y_debut);

Pixel valMoyenne(const Pixel *tab, int size);
Pixel valVariance(Pixel moy, const Pixel *tab, int size);
// The plain loop's output at (x, y), every read through the mirror.
Pixel valNagao(const Image *Im, int x, int y);
void filtre_de_Nagao(const Image *Im1, Image *Im2);
void filtre_de_Nagao_rapide(const Image *Im1, Image *Im2);
void filtre_de_Nagao_reference(const Image *Im1, Image *Im2);

// Sobel gradient. The Creer_* functions return 0, or -1 after a message if
// their allocation fails.
int Creer_Filtre_SobelX(Filtre_lineaire *fsx);
int Creer_Filtre_SobelY(Filtre_lineaire *fsy);
void Creer_Norme_Gradient(const Image *Vx, const Image *Vy, Image *NG, double *coef);
void Creer_Norme_Gradient_rapide(const Image *Vx, const Image *Vy, Image *NG, double *coef);
void Creer_Norme_Gradient_reference(const Image *Vx, const Image *Vy, Image *NG, double *coef);
// The stretch of the truncated norms amin .. amax, after the trace lines
// "max" and "alpha"; and the probe's scale from the largest stretched norm,
// after the line "norme max".
void constantes_etirement(int amax, int amin, double *alpha, double *beta);
double coef_norme(double norme_max);
// One stretched level, in extended precision, truncated toward zero. The
// 64-bit significand of x86-64 and the 113-bit one of aarch64 truncate
// alike on every level of every stretch that 8-bit images give.
inline Pixel etirement(double alpha, double beta, int v)
{
    return (Pixel)(long long)((long double)alpha * v + (long double)beta);
}
// Creates Vx and Vy (the caller releases them) and writes the inverted,
// stretched norm into Im2, which may be Im1. Returns 0, or -1 after the
// allocator's message, with Im2 untouched and Vx, Vy holding no array.
int filtre_de_Sobel(const Image *Im1, Image *Im2, Image *Vx, Image *Vy, double *coef);
// The same through the plain loops alone: both kernels, the norm and its
// inversion.
int filtre_de_Sobel_reference(const Image *Im1, Image *Im2, Image *Vx, Image *Vy, double *coef);
// Vx and Vy (the caller releases them) made from Im1 with the Sobel kernels
// by the linear filter `lineaire`. Returns 0, or -1 after the allocator's
// message with Vx and Vy holding no array.
typedef int (*Filtre_gradient)(const Image *Im1, Image *Im2, const Filtre_lineaire *fl);
int creer_gradients(const Image *Im1, Image *Vx, Image *Vy, Filtre_gradient lineaire);
void inverser(Image *Im);
// The same image and lines as filtre_de_Sobel, and the contour image as
// filtre_de_Sobel then contour_Issus_grad give it, from Im1 into Im2 (which
// may be Im1) without the images Vx, Vy and NG: the gradient is made again
// from Im1's rows where it is needed. Return 0, or -1 after the allocator's
// message with Im2 untouched.
int filtre_de_Sobel_rapide(const Image *Im1, Image *Im2, double *coef);
int contour_Sobel_rapide(const Image *Im1, Image *Im_contour);

// Contour by non-maximum suppression.
double compox_vect_grad(Image Vx, Image NG, int x, int y);
double compoy_vect_grad(Image Vy, Image NG, int x, int y);
int decalx(double ux);
int decaly(double uy);
// The direction's angles, pi/8, 3 pi/8 and 5 pi/8 as doubles.
inline constexpr double PI_SUR_8 = 0.39269908169872414;
inline constexpr double TROIS_PI_SUR_8 = 1.1780972450961724;
inline constexpr double CINQ_PI_SUR_8 = 1.9634954084936207;
// The thresholds of decalx (cx_*) and decaly (sy_*), the library's cos of
// 3 pi/8 and 5 pi/8 and sin of pi/8 and -pi/8 at run time; decalage is
// their common rule.
struct Seuils_direction {
    double cx_haut, cx_bas, sy_haut, sy_bas;
};
Seuils_direction seuils_direction();
inline int decalage(double u, double haut, double bas)
{
    if (u > haut)
        return 1;
    if (u < bas)
        return -1;
    return 0;
}
int Miroirx(const Image *Im, int x);
int Miroiry(const Image *Im, int y);
void voisin(const Image *Im, int x, int y, double ux, double uy, int *x1, int *y1, int *x2, int *y2);
void contour_Issus_grad(Image Vx, Image Vy, Image NG, Image *Im_contour);
void contour_Issus_grad_rapide(Image Vx, Image Vy, Image NG, Image *Im_contour);
void contour_Issus_grad_reference(Image Vx, Image Vy, Image NG, Image *Im_contour);

// Hysteresis thresholding, in place: Im_contour and *Im_res share one array.
void hysteresis(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh);
int hysteresis_rapide(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh);
void hysteresis_reference(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh);
void suivi(int x, int y, Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh);
// The follower's three-way rule at index p: an already marked pixel (255)
// is left, one at or below Sb is dropped (0), any other is marked (255) and
// the result is true: its neighbours are to be examined.
inline bool suivre_pixel(Pixel *I, size_t p, Pixel Sb)
{
    const Pixel v = I[p];
    if (v == 255)
        return false;
    if (v <= Sb) {
        I[p] = 0;
        return false;
    }
    I[p] = 255;
    return true;
}

// Whether the fast paths take their x86-64 loops: the AVX2 ones, set when
// the processor has it, and the SSE2 ones of the norm, its stretch and the
// suppression. The portable loops give the same bytes; the tests clear
// these flags to check them. Each fast path turns them into one choice of
// instruction set in one place (src/rapide/rapide.h).
bool processeur_avx2();
extern bool filtre_rapide_avx2;
extern bool contour_rapide_avx2;
extern bool contour_rapide_sse2;

// For the tests: when set, the next scratch allocation of a fast path fails
// as if memory had run out (and the flag is cleared).
extern bool echec_allocation_test;

// Cores of the menu commands, shared with the program's handlers, the
// threshold window and the batch tool: in place on *im, no window, no
// working file, no process-wide state. Each checks its parameters and
// returns 0, or -1 after one message with the image as it was.
//
// The parameter rules, for callers that check before running anything:
// a filter side is odd, 1 to 99; thresholds satisfy 0 <= Sb <= Sh <= 255.
bool cote_filtre_valide(long long cote);
bool seuils_valides(long long Sb, long long Sh);
int commande_Lineaire(Image *im, int cote);
int commande_Median(Image *im, int cote);
int commande_Nagao(Image *im);
int commande_Sobel(Image *im);
int commande_Inverser(Image *im);
int commande_Contour(Image *im); // Sobel then suppression
// The same two with their result in resultat, an image of im's size (or im
// itself), im then left as it was: the program keeps im as the undo step.
int commande_Sobel(const Image *im, Image *resultat);
int commande_Contour(const Image *im, Image *resultat);
// Hysteresis of a contour image with thresholds (Sb, Sh), the
// re-thresholding of the threshold window.
int commande_Seuillage(Image *im, int Sb, int Sh);
