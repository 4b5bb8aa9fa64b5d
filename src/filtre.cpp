// Neighbourhood operations. The *_reference functions are the plain loops
// that define each filter's result; the fast paths of filtre_rapide.cpp must
// give the same bytes.
#include "filtre.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

Pixel valMiroir(const Image *Im, int x, int y)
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
                    s = s + (float)valMiroir(Im1, x + c, y + l) * fl->coef[n];
                    n = n + 1;
                }
            }
            Im2->data[x + (size_t)y * w] = (Pixel)std::abs((long long)s);
        }
    }
}

bool cote_filtre_valide(long long cote)
{
    return cote >= 1 && cote <= 99 && cote % 2 == 1;
}

// One message for a side outside the rule; true when the side holds.
static bool verifier_cote(int cote)
{
    if (cote_filtre_valide(cote))
        return true;
    message("Erreur: cote de filtre invalide (%d), impair de 1 a 99 attendu\n", cote);
    return false;
}

int commande_Lineaire(Image *im, int cote)
{
    if (!verifier_cote(cote))
        return -1;
    Filtre_lineaire fl = {0, nullptr};
    if (initFiltre(cote, &fl) != 0)
        return -1;
    filtreLineaire(im, im, &fl);
    LibererFiltre(&fl);
    return 0;
}

int commande_Median(Image *im, int cote)
{
    if (!verifier_cote(cote))
        return -1;
    filtreMedian(im, im, cote);
    return 0;
}

int commande_Nagao(Image *im)
{
    filtre_de_Nagao(im, im);
    return 0;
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
    std::vector<Pixel> tab((size_t)taille_matrice * taille_matrice);
    const int b = taille_matrice / 2;
    const int w = Im1->width, hh = Im1->height;
    for (int y = 0; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            int n = 0;
            for (int l = -b; l <= b; l++)
                for (int c = -b; c <= b; c++)
                    tab[n++] = valMiroir(Im1, x + c, y + l);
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

void filtre_de_Nagao_reference(const Image *Im1, Image *Im2)
{
    Pixel tab[9][9], var[9];
    const int w = Im1->width, hh = Im1->height;
    for (int y = 0; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            for (int i = 0; i < 9; i++) {
                for (int j = 0; j < 9; j++)
                    tab[i][j] = valMiroir(Im1, x + Px[i][j], y + Py[i][j]);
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
            Im2->data[x + (size_t)y * w] = valMedian(tab[k], 9);
        }
    }
}

// ---------------------------------------------------------------------------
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
static void constantes_etirement(int amax, int amin, double *alpha, double *beta)
{
    *alpha = 0.0;
    *beta = 0.5;
    if (amax != amin) {
        *alpha = 254.5 / (amax - amin);
        *beta = (0.5 * amax - 255.0 * amin) / (amax - amin);
    }
    message("alpha:%f, beta:%f\n", *alpha, *beta);
}

static inline Pixel etirement(double alpha, double beta, int v)
{
    return (Pixel)(long long)((long double)alpha * v + (long double)beta);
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
    message("max %d, min %d\n", amax, amin);
    double alpha, beta;
    constantes_etirement(amax, amin, &alpha, &beta);
    for (size_t i = 0; i < n; i++) {
        NG->data[i] = etirement(alpha, beta, NG->data[i]);
        if (NG->data[i] > norme_max)
            norme_max = NG->data[i];
    }
    message("norme max:%f\n", norme_max);
    *coef = norme_max > 0 ? 50 / norme_max : 50.0 / 255.0;
}

// Truncated norms of pixels [debut, fin): the plain formula, for the tail
// of the fast pass (and the whole pass without SSE2).
static void normes_simples(const Pixel *vx, const Pixel *vy, Pixel *ng, size_t debut, size_t fin,
                           int *tmax, int *tmin)
{
    for (size_t i = debut; i < fin; i++) {
        const long long a = vx[i], b = vy[i];
        const int t = (int)sqrt((double)(a * a + b * b));
        *tmax = t > *tmax ? t : *tmax;
        *tmin = t < *tmin ? t : *tmin;
        ng[i] = (Pixel)t;
    }
}

#if defined(__SSE2__)
// Truncated square roots of four sums taken as unsigned 32-bit integers
// (the one sum that reaches 2^31, two components of -32768, wraps in
// pmaddwd and is read back exactly this way).
static inline __m128i racines_tronquees(__m128i s)
{
    const __m128i x = _mm_xor_si128(s, _mm_set1_epi32(INT32_MIN));
    const __m128d decale = _mm_set1_pd(2147483648.0);
    const __m128d d0 = _mm_add_pd(_mm_cvtepi32_pd(x), decale);
    const __m128d d1 = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2))), decale);
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_sqrt_pd(d0)), _mm_cvttpd_epi32(_mm_sqrt_pd(d1)));
}

static inline __m128i max32(__m128i a, __m128i b)
{
    const __m128i plus = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(plus, a), _mm_andnot_si128(plus, b));
}

static inline __m128i bas16(__m128i t)
{
    return _mm_srai_epi32(_mm_slli_epi32(t, 16), 16);
}

// Truncated square roots of eight sums below 2^24, the usual case (levels
// 0 to 255 give at most 2 080 800). Such a sum is exact in float, and for
// k <= 4096 the root of k * k - 1 lies at least half a float step below k,
// so the single-precision root truncates to floor(sqrt(s)), as the double
// one does (checked over every such sum).
static inline __m128i racines_courtes(__m128i s0, __m128i s1)
{
    const __m128i t0 = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(s0)));
    const __m128i t1 = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(s1)));
    return _mm_packs_epi32(t0, t1);
}
#endif

// First pass of the norm, eight pixels at a time: the same sqrt in double
// and the same truncation. The largest and smallest truncated norms are the
// truncations of the largest and smallest norms, which is what the running
// comparisons of the plain loop leave (amin no higher than its start, 9999).
static void normes_tronquees(const Pixel *vx, const Pixel *vy, Pixel *ng, size_t n, int *amax,
                             int *amin)
{
    int tmax = 0, tmin = 9999;
    size_t i = 0;
#if defined(__SSE2__)
    // Short roots (below 4096) in 16-bit lanes, the others in 32-bit ones.
    __m128i cmax = _mm_setzero_si128(), cmin = _mm_set1_epi16(9999);
    __m128i vmax = _mm_setzero_si128(), vmoins = _mm_set1_epi32(-9999);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(vx + i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(vy + i));
        const __m128i bas = _mm_unpacklo_epi16(a, b), haut = _mm_unpackhi_epi16(a, b);
        const __m128i s0 = _mm_madd_epi16(bas, bas), s1 = _mm_madd_epi16(haut, haut);
        const __m128i hors = _mm_and_si128(_mm_or_si128(s0, s1), _mm_set1_epi32(~0xFFFFFF));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(hors, zero)) == 0xFFFF) {
            const __m128i t = racines_courtes(s0, s1);
            cmax = _mm_max_epi16(cmax, t);
            cmin = _mm_min_epi16(cmin, t);
            _mm_storeu_si128((__m128i *)(ng + i), t);
            continue;
        }
        const __m128i t0 = racines_tronquees(s0), t1 = racines_tronquees(s1);
        vmax = max32(vmax, max32(t0, t1));
        // The minimum as the maximum of the negated norms.
        vmoins = max32(vmoins, max32(_mm_sub_epi32(zero, t0), _mm_sub_epi32(zero, t1)));
        _mm_storeu_si128((__m128i *)(ng + i), _mm_packs_epi32(bas16(t0), bas16(t1)));
    }
    int32_t m[4], mm[4];
    int16_t c[8], cm[8];
    _mm_storeu_si128((__m128i *)m, vmax);
    _mm_storeu_si128((__m128i *)mm, vmoins);
    _mm_storeu_si128((__m128i *)c, cmax);
    _mm_storeu_si128((__m128i *)cm, cmin);
    for (int k = 0; k < 4; k++) {
        tmax = m[k] > tmax ? m[k] : tmax;
        tmin = -mm[k] < tmin ? -mm[k] : tmin;
    }
    for (int k = 0; k < 8; k++) {
        tmax = c[k] > tmax ? c[k] : tmax;
        tmin = cm[k] < tmin ? cm[k] : tmin;
    }
#endif
    normes_simples(vx, vy, ng, i, n, &tmax, &tmin);
    *amax = tmax;
    *amin = tmin;
}

// The second pass of the norm: the stretch of each level from bas to haut,
// formed in extended precision once per level and looked up.
struct Table_etirement {
    double alpha, beta;
    int bas, haut;
    std::vector<Pixel> t;
};

static inline Pixel etirer(const Table_etirement &e, int v)
{
    return (unsigned)(v - e.bas) <= (unsigned)(e.haut - e.bas) ? e.t[v - e.bas]
                                                               : etirement(e.alpha, e.beta, v);
}

static void etirer_simple(const Table_etirement &e, Pixel *ng, size_t debut, size_t fin, int *rmax)
{
    for (size_t i = debut; i < fin; i++) {
        const Pixel r = etirer(e, ng[i]);
        ng[i] = r;
        *rmax = r > *rmax ? r : *rmax;
    }
}

#if defined(__SSE2__)
// The stretch in double on eight lanes. It is taken only after checking,
// level by level, that the double result truncates like the extended one;
// the few levels where it does not (such as amax = 800) are patched from
// the table, and with more of them, or a level outside the table, the
// lookup does it.
static const int MAX_PATCHES = 4;

static inline __m128i etirement_double(__m128i v, __m128d alpha, __m128d beta)
{
    const __m128i e0 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i e1 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    __m128i r[4];
    const __m128i m[4] = {e0, _mm_shuffle_epi32(e0, _MM_SHUFFLE(1, 0, 3, 2)), e1,
                          _mm_shuffle_epi32(e1, _MM_SHUFFLE(1, 0, 3, 2))};
    for (int k = 0; k < 4; k++)
        r[k] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(alpha, _mm_cvtepi32_pd(m[k])), beta));
    return _mm_packs_epi32(bas16(_mm_unpacklo_epi64(r[0], r[1])), bas16(_mm_unpacklo_epi64(r[2], r[3])));
}

static size_t etirer_vectoriel(const Table_etirement &e, Pixel *ng, size_t n, int *rmax)
{
    Pixel niveau[MAX_PATCHES], valeur[MAX_PATCHES];
    int patches = 0;
    for (int v = e.bas; v <= e.haut; v++) {
        if ((Pixel)(long long)(e.alpha * v + e.beta) == e.t[v - e.bas])
            continue;
        if (patches == MAX_PATCHES)
            return 0;
        niveau[patches] = (Pixel)v;
        valeur[patches++] = e.t[v - e.bas];
    }
    const __m128d alpha = _mm_set1_pd(e.alpha), beta = _mm_set1_pd(e.beta);
    const __m128i bas = _mm_set1_epi16((short)(e.bas - 1)), haut = _mm_set1_epi16((short)(e.haut + 1));
    __m128i vmax = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(ng + i));
        const __m128i dedans = _mm_and_si128(_mm_cmpgt_epi16(v, bas), _mm_cmplt_epi16(v, haut));
        if (_mm_movemask_epi8(dedans) != 0xFFFF) {
            etirer_simple(e, ng, i, i + 8, rmax);
            continue;
        }
        __m128i r = etirement_double(v, alpha, beta);
        for (int k = 0; k < patches; k++) {
            const __m128i ici = _mm_cmpeq_epi16(v, _mm_set1_epi16(niveau[k]));
            r = _mm_or_si128(_mm_andnot_si128(ici, r), _mm_and_si128(ici, _mm_set1_epi16(valeur[k])));
        }
        vmax = _mm_max_epi16(vmax, r);
        _mm_storeu_si128((__m128i *)(ng + i), r);
    }
    int16_t m[8];
    _mm_storeu_si128((__m128i *)m, vmax);
    for (int k = 0; k < 8; k++)
        *rmax = m[k] > *rmax ? m[k] : *rmax;
    return i;
}
#endif

void Creer_Norme_Gradient(const Image *Vx, const Image *Vy, Image *NG, double *coef)
{
    int amax, amin;
    const size_t n = (size_t)Vx->width * Vx->height;
    normes_tronquees(Vx->data, Vy->data, NG->data, n, &amax, &amin);
    message("max %d, min %d\n", amax, amin);
    Table_etirement e;
    constantes_etirement(amax, amin, &e.alpha, &e.beta);
    // The stretch depends on the level only; a level outside amin..amax (a
    // norm that wrapped in 16 bits) is stretched on its own.
    e.bas = amin < amax ? amin : 0;
    e.haut = amax;
    e.t.resize((size_t)(e.haut - e.bas + 1));
    for (int v = e.bas; v <= e.haut; v++)
        e.t[v - e.bas] = etirement(e.alpha, e.beta, v);
    int rmax = 0;
    size_t fait = 0;
#if defined(__SSE2__)
    fait = etirer_vectoriel(e, NG->data, n, &rmax);
#endif
    etirer_simple(e, NG->data, fait, n, &rmax);
    // The largest stretched level, no lower than the start value 0.
    const double norme_max = rmax;
    message("norme max:%f\n", norme_max);
    *coef = norme_max > 0 ? 50 / norme_max : 50.0 / 255.0;
}

int filtre_de_Sobel(const Image *Im1, Image *Im2, Image *Vx, Image *Vy, double *coef)
{
    Filtre_lineaire fsx = {0, nullptr}, fsy = {0, nullptr};
    int r = -1;
    Vx->data = Vy->data = nullptr;
    if (CreerImage(Vx, Im1->width, Im1->height) == 0 && Creer_Filtre_SobelX(&fsx) == 0 &&
        CreerImage(Vy, Im1->width, Im1->height) == 0 && Creer_Filtre_SobelY(&fsy) == 0) {
        filtreLineaire(Im1, Vx, &fsx);
        filtreLineaire(Im1, Vy, &fsy);
        Creer_Norme_Gradient(Vx, Vy, Im2, coef);
        inverser(Im2);
        r = 0;
    } else {
        LibererImage(Vx);
        LibererImage(Vy);
    }
    LibererFiltre(&fsx);
    LibererFiltre(&fsy);
    return r;
}

void inverser(Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    for (size_t i = 0; i < n; i++)
        Im->data[i] = (Pixel)(255 - Im->data[i]);
}

int commande_Inverser(Image *im)
{
    inverser(im);
    return 0;
}

int commande_Sobel(Image *im)
{
    Image Vx, Vy;
    double coef;
    if (filtre_de_Sobel(im, im, &Vx, &Vy, &coef) != 0)
        return -1;
    LibererImage(&Vx);
    LibererImage(&Vy);
    return 0;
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

static inline int decalage(double u, double haut, double bas)
{
    if (u > haut)
        return 1;
    if (u < bas)
        return -1;
    return 0;
}

int decalx(double ux)
{
    return decalage(ux, seuil_cos(1.1780972450961724), seuil_cos(1.9634954084936207));
}

int decaly(double uy)
{
    return decalage(uy, seuil_sin(0.39269908169872414), seuil_sin(-0.39269908169872414));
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

// The four thresholds of decalx and decaly.
struct Seuils_direction {
    double cx_haut, cx_bas, sy_haut, sy_bas;
};

// Computed once per pass, with the same library calls as decalx and decaly.
static Seuils_direction seuils_direction()
{
    return {seuil_cos(1.1780972450961724), seuil_cos(1.9634954084936207),
            seuil_sin(0.39269908169872414), seuil_sin(-0.39269908169872414)};
}

// The suppression at one pixel, NG already holding the rescaled norm there.
static inline void contour_pixel(const Image &Vx, const Image &Vy, const Image &NG,
                                 Image *Im_contour, int x, int y, const Seuils_direction &s)
{
    const int w = Vx.width;
    const size_t p = (size_t)y * w + x;
    const double ux = compox_vect_grad(Vx, NG, x, y);
    const double uy = compoy_vect_grad(Vy, NG, x, y);
    const int dx = decalage(ux, s.cx_haut, s.cx_bas), dy = decalage(uy, s.sy_haut, s.sy_bas);
    const int x1 = Miroirx(&Vx, x + dx), y1 = Miroiry(&Vx, y + dy);
    const int x2 = Miroirx(&Vx, x - dx), y2 = Miroiry(&Vx, y - dy);
    const size_t p1 = (size_t)y1 * w + x1, p2 = (size_t)y2 * w + x2;
    const double k = Vx.data[p] * ux + Vy.data[p] * uy;
    const double k1 = Vx.data[p1] * ux + Vy.data[p1] * uy;
    const double k2 = Vx.data[p2] * ux + Vy.data[p2] * uy;
    Im_contour->data[p] = (k >= k1 && k >= k2) ? NG.data[p] : 0;
}

void contour_Issus_grad_reference(Image Vx, Image Vy, Image NG, Image *Im_contour)
{
    inverser(&NG);
    const Seuils_direction s = seuils_direction();
    for (int y = 0; y < Vx.height; y++)
        for (int x = 0; x < Vx.width; x++)
            contour_pixel(Vx, Vy, NG, Im_contour, x, y, s);
}

// One pixel with the mirrors and NG's inversion at that pixel: the border
// pixels of the fast path.
static inline void contour_pixel_bord(const Image &Vx, const Image &Vy, const Image &NG,
                                      Image *Im_contour, int x, int y, const Seuils_direction &s)
{
    const size_t p = (size_t)y * Vx.width + x;
    NG.data[p] = (Pixel)(255 - NG.data[p]);
    contour_pixel(Vx, Vy, NG, Im_contour, x, y, s);
}

// Vx and Vy rows converted to double once (exactly), three rows in a ring:
// row r in slot r % 3. The inner rows read their neighbours from there.
struct Anneau_lignes {
    int w;
    std::vector<double> x, y;
    const double *ligne_x(int r) const { return x.data() + (size_t)(r % 3) * w; }
    const double *ligne_y(int r) const { return y.data() + (size_t)(r % 3) * w; }
};

static void charger_ligne(Anneau_lignes &a, const Image &Vx, const Image &Vy, int r)
{
    const Pixel *sx = Vx.data + (size_t)r * a.w, *sy = Vy.data + (size_t)r * a.w;
    double *dx = a.x.data() + (size_t)(r % 3) * a.w, *dy = a.y.data() + (size_t)(r % 3) * a.w;
    for (int i = 0; i < a.w; i++) {
        dx[i] = sx[i];
        dy[i] = sy[i];
    }
}

#if defined(__SSE2__)
// Four levels (the low 64 bits of v) as two pairs of doubles.
static inline void en_doubles(__m128i v, __m128d *bas, __m128d *haut)
{
    const __m128i e = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    *bas = _mm_cvtepi32_pd(e);
    *haut = _mm_cvtepi32_pd(_mm_shuffle_epi32(e, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The component over the norm, and 0 for a zero component whatever the
// norm (0 / 0 is not NaN): the quotient of compox_vect_grad, two lanes.
static inline __m128d composante(__m128d v, __m128d n)
{
    return _mm_andnot_pd(_mm_cmpeq_pd(v, _mm_setzero_pd()), _mm_div_pd(v, n));
}

// Ring offsets of the two neighbours of two lanes, from decalx and decaly
// as masks: (x + dx, y + dy) is at d, (x - dx, y - dy) at e. plus and moins
// are the offsets of the rows below and above in the ring.
struct Decalages {
    __m128d cx_haut, cx_bas, sy_haut, sy_bas;
    __m128i plus, moins;
};

static inline void decalages(__m128d ux, __m128d uy, const Decalages &c, __m128i *d, __m128i *e)
{
    const __m128i gx = _mm_castpd_si128(_mm_cmpgt_pd(ux, c.cx_haut));
    const __m128i lx = _mm_castpd_si128(_mm_cmplt_pd(ux, c.cx_bas));
    const __m128i gy = _mm_castpd_si128(_mm_cmpgt_pd(uy, c.sy_haut));
    const __m128i ly = _mm_castpd_si128(_mm_cmplt_pd(uy, c.sy_bas));
    // A mask is -1: lx - gx is decalx.
    *d = _mm_add_epi64(_mm_sub_epi64(lx, gx),
                       _mm_or_si128(_mm_and_si128(gy, c.plus), _mm_and_si128(ly, c.moins)));
    *e = _mm_add_epi64(_mm_sub_epi64(gx, lx),
                       _mm_or_si128(_mm_and_si128(gy, c.moins), _mm_and_si128(ly, c.plus)));
}

// The values at base + d (lane 0) and base + 1 + d (lane 1).
static inline __m128d paire(const double *base, __m128i d)
{
    const long long d0 = _mm_cvtsi128_si64(d), d1 = _mm_cvtsi128_si64(_mm_unpackhi_epi64(d, d));
    return _mm_loadh_pd(_mm_load_sd(base + d0), base + 1 + d1);
}

static inline __m128d projection(__m128d a, __m128d b, __m128d ux, __m128d uy)
{
    return _mm_add_pd(_mm_mul_pd(a, ux), _mm_mul_pd(b, uy));
}

// k >= k1 && k >= k2 for the two lanes at x (two 32-bit masks in the low
// half); a comparison with a NaN is false.
static inline __m128i garde_paire(const double *cx, const double *cy, ptrdiff_t x, __m128d n,
                                  const Decalages &c)
{
    const __m128d a = _mm_loadu_pd(cx + x), b = _mm_loadu_pd(cy + x);
    const __m128d ux = composante(a, n), uy = composante(b, n);
    __m128i d, e;
    decalages(ux, uy, c, &d, &e);
    const __m128d k = projection(a, b, ux, uy);
    const __m128d k1 = projection(paire(cx + x, d), paire(cy + x, d), ux, uy);
    const __m128d k2 = projection(paire(cx + x, e), paire(cy + x, e), ux, uy);
    const __m128d g = _mm_and_pd(_mm_cmpge_pd(k, k1), _mm_cmpge_pd(k, k2));
    return _mm_shuffle_epi32(_mm_castpd_si128(g), _MM_SHUFFLE(3, 1, 2, 0));
}
#endif

#if defined(__x86_64__)
// Chooses the AVX2 loop of the suppression's inner rows; the SSE2 loop gives
// the same bytes. Tests clear it to check that one.
bool contour_rapide_avx2 = processeur_avx2();

// The SSE2 loop's steps on four lanes at once (no fused multiply-add: the
// target adds AVX2 only, and contraction is off anyway). Returns the first
// pixel left to do.
__attribute__((target("avx2"))) static ptrdiff_t
contour_ligne_avx2(const double *cx, const double *cy, Pixel *ng, Pixel *out, ptrdiff_t w,
                   const Seuils_direction &s, long long plus, long long moins)
{
    const __m256d cxh = _mm256_set1_pd(s.cx_haut), cxb = _mm256_set1_pd(s.cx_bas);
    const __m256d syh = _mm256_set1_pd(s.sy_haut), syb = _mm256_set1_pd(s.sy_bas);
    const __m256i vplus = _mm256_set1_epi64x(plus), vmoins = _mm256_set1_epi64x(moins);
    const __m256i voies = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i bas32 = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
    const __m256d zero = _mm256_setzero_pd();
    ptrdiff_t x = 1;
    for (; x + 4 <= w - 1; x += 4) {
        const __m128i n16 =
            _mm_sub_epi16(_mm_set1_epi16(255), _mm_loadl_epi64((const __m128i *)(ng + x)));
        _mm_storel_epi64((__m128i *)(ng + x), n16);
        const __m256d n = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(n16));
        const __m256d a = _mm256_loadu_pd(cx + x), b = _mm256_loadu_pd(cy + x);
        const __m256d ux = _mm256_andnot_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_div_pd(a, n));
        const __m256d uy = _mm256_andnot_pd(_mm256_cmp_pd(b, zero, _CMP_EQ_OQ), _mm256_div_pd(b, n));
        const __m256i gx = _mm256_castpd_si256(_mm256_cmp_pd(ux, cxh, _CMP_GT_OQ));
        const __m256i lx = _mm256_castpd_si256(_mm256_cmp_pd(ux, cxb, _CMP_LT_OQ));
        const __m256i gy = _mm256_castpd_si256(_mm256_cmp_pd(uy, syh, _CMP_GT_OQ));
        const __m256i ly = _mm256_castpd_si256(_mm256_cmp_pd(uy, syb, _CMP_LT_OQ));
        const __m256i d = _mm256_add_epi64(
            _mm256_add_epi64(voies, _mm256_sub_epi64(lx, gx)),
            _mm256_or_si256(_mm256_and_si256(gy, vplus), _mm256_and_si256(ly, vmoins)));
        const __m256i e = _mm256_add_epi64(
            _mm256_add_epi64(voies, _mm256_sub_epi64(gx, lx)),
            _mm256_or_si256(_mm256_and_si256(gy, vmoins), _mm256_and_si256(ly, vplus)));
        const __m256d k = _mm256_add_pd(_mm256_mul_pd(a, ux), _mm256_mul_pd(b, uy));
        alignas(32) long long id[4], ie[4];
        _mm256_store_si256((__m256i *)id, d);
        _mm256_store_si256((__m256i *)ie, e);
        const double *px = cx + x, *py = cy + x;
        const __m256d ax1 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(px + id[2]), px + id[3]),
                                              _mm_loadh_pd(_mm_load_sd(px + id[0]), px + id[1]));
        const __m256d by1 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(py + id[2]), py + id[3]),
                                              _mm_loadh_pd(_mm_load_sd(py + id[0]), py + id[1]));
        const __m256d ax2 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(px + ie[2]), px + ie[3]),
                                              _mm_loadh_pd(_mm_load_sd(px + ie[0]), px + ie[1]));
        const __m256d by2 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(py + ie[2]), py + ie[3]),
                                              _mm_loadh_pd(_mm_load_sd(py + ie[0]), py + ie[1]));
        const __m256d k1 = _mm256_add_pd(_mm256_mul_pd(ax1, ux), _mm256_mul_pd(by1, uy));
        const __m256d k2 = _mm256_add_pd(_mm256_mul_pd(ax2, ux), _mm256_mul_pd(by2, uy));
        const __m256d g = _mm256_and_pd(_mm256_cmp_pd(k, k1, _CMP_GE_OQ), _mm256_cmp_pd(k, k2, _CMP_GE_OQ));
        const __m128i g32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(g), bas32));
        _mm_storel_epi64((__m128i *)(out + x), _mm_and_si128(n16, _mm_packs_epi32(g32, g32)));
    }
    return x;
}
#endif

// Pixels 1 to width - 2 of an inner row y: no mirror, the two neighbours
// one offset away on either side, and no branch on the noisy directions.
// Four pixels at a time, each with its own divisions, products, sums and
// comparisons in double, exactly those of the plain loop.
static void contour_ligne_interieure(const Anneau_lignes &anneau, const Image &Vx, const Image &Vy,
                                     const Image &NG, Image *Im_contour, int y,
                                     const Seuils_direction &s)
{
    const ptrdiff_t w = Vx.width;
    Pixel *ng = NG.data + y * w, *out = Im_contour->data + y * w;
    ptrdiff_t x = 1;
#if defined(__SSE2__)
    const double *cx = anneau.ligne_x(y), *cy = anneau.ligne_y(y);
    const long long plus = (long long)((y + 1) % 3 - y % 3) * w;
    const long long moins = (long long)((y + 2) % 3 - y % 3) * w;
#if defined(__x86_64__)
    if (contour_rapide_avx2)
        x = contour_ligne_avx2(cx, cy, ng, out, w, s, plus, moins);
#endif
    const Decalages c = {_mm_set1_pd(s.cx_haut), _mm_set1_pd(s.cx_bas), _mm_set1_pd(s.sy_haut),
                         _mm_set1_pd(s.sy_bas),  _mm_set1_epi64x(plus),  _mm_set1_epi64x(moins)};
    for (; x + 4 <= w - 1; x += 4) {
        const __m128i n16 =
            _mm_sub_epi16(_mm_set1_epi16(255), _mm_loadl_epi64((const __m128i *)(ng + x)));
        _mm_storel_epi64((__m128i *)(ng + x), n16);
        __m128d n0, n1;
        en_doubles(n16, &n0, &n1);
        const __m128i g = _mm_unpacklo_epi64(garde_paire(cx, cy, x, n0, c), garde_paire(cx, cy, x + 2, n1, c));
        _mm_storel_epi64((__m128i *)(out + x), _mm_and_si128(n16, _mm_packs_epi32(g, g)));
    }
#else
    (void)anneau;
#endif
    for (; x < w - 1; x++)
        contour_pixel_bord(Vx, Vy, NG, Im_contour, (int)x, y, s);
}

// Same result as the plain loop: NG is read at a pixel only while that pixel
// is processed, so its inversion can be done there, in the same pass; the
// neighbours are read from Vx and Vy alone. Components that share an array
// with NG or the output take the plain loop, whose reads see the whole
// inversion first.
void contour_Issus_grad(Image Vx, Image Vy, Image NG, Image *Im_contour)
{
    const int w = Vx.width, hh = Vx.height;
    const Pixel *sorties[2] = {NG.data, Im_contour->data};
    bool partage = false;
    for (const Pixel *o : sorties)
        partage = partage || o == Vx.data || o == Vy.data;
    if (w < 3 || hh < 3 || partage) {
        contour_Issus_grad_reference(Vx, Vy, NG, Im_contour);
        return;
    }
    const Seuils_direction s = seuils_direction();
    Anneau_lignes anneau = {w, std::vector<double>((size_t)3 * w), std::vector<double>((size_t)3 * w)};
    charger_ligne(anneau, Vx, Vy, 0);
    charger_ligne(anneau, Vx, Vy, 1);
    for (int y = 0; y < hh; y++) {
        if (y == 0 || y == hh - 1) {
            for (int x = 0; x < w; x++)
                contour_pixel_bord(Vx, Vy, NG, Im_contour, x, y, s);
            continue;
        }
        charger_ligne(anneau, Vx, Vy, y + 1);
        contour_pixel_bord(Vx, Vy, NG, Im_contour, 0, y, s);
        contour_ligne_interieure(anneau, Vx, Vy, NG, Im_contour, y, s);
        contour_pixel_bord(Vx, Vy, NG, Im_contour, w - 1, y, s);
    }
}

int commande_Contour(Image *im)
{
    Image Vx, Vy;
    double coef;
    if (filtre_de_Sobel(im, im, &Vx, &Vy, &coef) != 0)
        return -1;
    contour_Issus_grad(Vx, Vy, *im, im);
    LibererImage(&Vx);
    LibererImage(&Vy);
    return 0;
}

bool seuils_valides(long long Sb, long long Sh)
{
    return Sb >= 0 && Sb <= Sh && Sh <= 255;
}

int commande_Seuillage(Image *im, int Sb, int Sh)
{
    if (!seuils_valides(Sb, Sh)) {
        message("Erreur: seuils invalides (%d, %d), 0 <= Sb <= Sh <= 255 attendu\n", Sb, Sh);
        return -1;
    }
    hysteresis(*im, im, (Pixel)Sb, (Pixel)Sh);
    return 0;
}

// ---------------------------------------------------------------------------
// Hysteresis thresholding

// Three-way rule of the follower at index p: already marked, dropped, or
// newly marked (pushed so that its neighbours are examined in turn).
static inline void suivre_position(Pixel *I, size_t p, Pixel Sb, std::vector<size_t> &pile)
{
    const Pixel v = I[p];
    if (v == 255)
        return;
    if (v <= Sb) {
        I[p] = 0;
        return;
    }
    I[p] = 255;
    pile.push_back(p);
}

// Applies the rule to the nine mirrored positions around (x, y), column
// offset outermost, as the follower visits them.
static inline void suivre_voisins(const Image *Im, Pixel *I, int x, int y, Pixel Sb,
                                  std::vector<size_t> &pile)
{
    const int w = Im->width;
    for (int i = -1; i <= 1; i++) {
        const int xi = Miroirx(Im, x + i);
        for (int j = -1; j <= 1; j++)
            suivre_position(I, (size_t)Miroiry(Im, y + j) * w + xi, Sb, pile);
    }
}

// One propagation from (x, y), on an explicit stack: each pixel is marked at
// most once, so the stack never holds more entries than the image has
// pixels, and no nesting depth grows with the image.
static void propager(const Image *Im, Pixel *I, int x, int y, Pixel Sb, std::vector<size_t> &pile)
{
    const int w = Im->width;
    suivre_voisins(Im, I, x, y, Sb, pile);
    while (!pile.empty()) {
        const size_t p = pile.back();
        pile.pop_back();
        suivre_voisins(Im, I, (int)(p % w), (int)(p / w), Sb, pile);
    }
}

void suivi(int x, int y, Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    (void)Sh;
    std::vector<size_t> pile;
    const size_t p = (size_t)y * Im_contour.width + x;
    const Pixel v = Im_res->data[p];
    if (v == 255)
        return;
    if (v <= Sb) {
        Im_res->data[p] = 0;
        return;
    }
    Im_res->data[p] = 255;
    propager(&Im_contour, Im_res->data, x, y, Sb, pile);
}

void hysteresis_reference(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height;
    std::vector<size_t> pile;
    for (int y = 0; y < hh; y++) {
        for (int x = 0; x < w; x++) {
            const size_t p = (size_t)y * w + x;
            if (I[p] < Sh) {
                I[p] = 0;
            } else {
                I[p] = 255;
                propager(&Im_contour, I, x, y, Sb, pile);
            }
        }
    }
    inverser(Im_res);
}

// The fast path. Positions on the stack are (x, y) pairs, so that no
// division recovers them; an inner pixel examines its eight neighbours at
// fixed offsets (its own position is marked already and would return at
// once), a border pixel takes the mirrored nine.
static inline uint64_t position(int x, int y)
{
    return (uint64_t)(uint32_t)x << 32 | (uint32_t)y;
}

static inline bool marquer(Pixel *I, size_t p, Pixel Sb)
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

static void examiner_voisins(const Image *Im, Pixel *I, int x, int y, Pixel Sb,
                             std::vector<uint64_t> &pile)
{
    const int w = Im->width, hh = Im->height;
    if (x > 0 && x < w - 1 && y > 0 && y < hh - 1) {
        const size_t p = (size_t)y * w + x;
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                if ((i != 0 || j != 0) && marquer(I, p + (ptrdiff_t)j * w + i, Sb))
                    pile.push_back(position(x + i, y + j));
        return;
    }
    for (int i = -1; i <= 1; i++) {
        const int xi = Miroirx(Im, x + i);
        for (int j = -1; j <= 1; j++) {
            const int yj = Miroiry(Im, y + j);
            if (marquer(I, (size_t)yj * w + xi, Sb))
                pile.push_back(position(xi, yj));
        }
    }
}

static void propager_rapide(const Image *Im, Pixel *I, int x, int y, Pixel Sb,
                            std::vector<uint64_t> &pile)
{
    examiner_voisins(Im, I, x, y, Sb, pile);
    while (!pile.empty()) {
        const uint64_t q = pile.back();
        pile.pop_back();
        examiner_voisins(Im, I, (int)(q >> 32), (int)(uint32_t)q, Sb, pile);
    }
}

// The scan drops eight pixels below Sh at once; a group holding a strong
// pixel is taken pixel by pixel, each read after the propagations before it.
void hysteresis(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height;
    std::vector<uint64_t> pile;
    for (int y = 0; y < hh; y++) {
        Pixel *ligne = I + (size_t)y * w;
        int x = 0;
        while (x < w) {
#if defined(__SSE2__)
            if (x + 8 <= w) {
                const __m128i v = _mm_loadu_si128((const __m128i *)(ligne + x));
                if (_mm_movemask_epi8(_mm_cmplt_epi16(v, _mm_set1_epi16(Sh))) == 0xFFFF) {
                    _mm_storeu_si128((__m128i *)(ligne + x), _mm_setzero_si128());
                    x += 8;
                    continue;
                }
            }
#endif
            const int fin = x + 8 < w ? x + 8 : w;
            for (; x < fin; x++) {
                if (ligne[x] < Sh) {
                    ligne[x] = 0;
                } else {
                    ligne[x] = 255;
                    propager_rapide(&Im_contour, I, x, y, Sb, pile);
                }
            }
        }
    }
    inverser(Im_res);
}
