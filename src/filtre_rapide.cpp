// Fast paths of the mean, median and Nagao filters, of the gradient norm
// and its stretch, of the contour's suppression and of the hysteresis. Each
// gives the same bytes as its plain loop in filtre.cpp, in place in raster
// order included: every read sees the array as the plain loop would see it
// at that moment, mirrored positions too. A copy of pixels is made only
// where its values cannot change before they are read.
//
// The vector loops are written once in the compilers' generic vectors, the
// portable path (SSE2 code on x86-64, NEON on aarch64); on x86-64 the same
// bodies are compiled a second time for AVX2, taken when the processor has
// it, and the norm, its stretch and the suppression have SSE2 loops of
// their own (no square root in generic vectors; four doubles compile
// poorly to SSE2). The flags filtre_rapide_avx2, contour_rapide_avx2 and
// contour_rapide_sse2 choose among them.
//
// - Linear filter, separate destination: every pixel is independent, so
//   rows are converted to floats once (mirrored columns included) and 32 or
//   64 pixels are summed at once, each lane in its own window order.
// - Linear filter, in place: a wavefront over rows. Lane k filters row
//   y0 + k at column j - k * (b + 1) during step j, so each lane reads rows
//   above that are already final at every column of its window and rows
//   below that are still untouched. The lanes work in a skewed, transposed
//   copy of the band, where the values the K lanes need for one kernel term
//   are K consecutive floats, and a step's K outputs are consecutive too;
//   every output goes into the copy (and its mirrored images) as it is
//   written. With equal coefficients the copy holds the products, so that
//   a sum takes no multiplication. The top and bottom b rows, whose windows
//   fold back onto rows of the bands, go pixel by pixel as units of the
//   same wavefront.
// - Median on levels 0..255, in place, sides 3 and 7 to 11: the wavefront
//   of the in-place mean on bytes, 32 or 64 rows in the lanes of a vector,
//   each step a min/max network (side 3) or eight rounds of a bitwise
//   selection over the window; the copy filled and read back by 16 x 16
//   transposes. The top and bottom b rows take a sliding histogram.
// - Median on levels 0..255, the other sides from 5 and separate
//   destinations: a histogram per column over the window rows, coarse and
//   fine; along the row, the window's coarse counts and those of the fine
//   bins the median falls in, kept equal to the window's current contents,
//   the value just written included.
// - Nagao on levels 0..255, where the 5 x 5 neighbourhood lies inside the
//   image (elsewhere the plain loop's rule, pixel by pixel, reading the
//   mirrored neighbourhood once). Before the pass over a stretch of a row,
//   the windows that only read unchanged values are scored and their
//   medians taken, 16 columns at once, and the other windows' unchanging
//   entries are summed and sorted; the pass then only brings in the one or
//   two values it has just written, its four open windows in the lanes of
//   one vector. Rows go by pairs, the second one a stretch behind, so that
//   the two passes' chains overlap.
// - Gradient norm (SSE2): square roots of sums below 2^24 in single
//   precision, which truncate as the double ones do; the stretch from a
//   table of the levels, or in double where that truncates as the extended
//   precision does.
// - Suppression: the inner rows from a ring of three rows in double, four
//   pixels at a time, NG inverted in the same pass; the borders per pixel.
// - Sobel command and contour image: two passes over the source rows, the
//   gradient made again where it is needed (exact integer sums), so that
//   no image of Vx, Vy or NG is made; in place, each slice of rows keeps
//   the few source rows around it that other threads rewrite.
// - Hysteresis: a scan that skips the blocks holding only pixels that end
//   0 whatever happens, drops eight weak pixels at once, and does not
//   examine again a pixel the follower has marked; a follower whose stack
//   holds positions.
#include "filtre.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "parallele.h"

#if defined(__x86_64__)
#include <immintrin.h>
// The AVX2 copies of the loops: the same body compiled a second time for
// processors that have it.
#define CIBLE_AVX2 __attribute__((target("avx2")))
#endif

// The processor's features may be read before the runtime's own
// constructor has filled them in: ask for them first.
bool processeur_avx2()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Chooses the AVX2 versions of the vector loops; the portable versions give
// the same bytes. Tests clear it to check the portable path.
bool filtre_rapide_avx2 = processeur_avx2();

bool echec_allocation_test = false;

// Every scratch array of the fast paths comes from here, before the image
// is touched: n values x in v, or false after the allocator's message with
// v empty.
template <typename T>
static bool allouer(std::vector<T> &v, size_t n, const T &x = T())
{
    try {
        if (echec_allocation_test) {
            echec_allocation_test = false;
            throw std::bad_alloc();
        }
        v.assign(n, x);
        return true;
    } catch (const std::exception &) {
        std::vector<T>().swap(v);
        message("ERREUR malloc (%zu)\n", n * sizeof(T));
        return false;
    }
}

// tab[i] is the mirrored coordinate of i - b, for i from 0 to n + 2b - 1.
static bool table_miroir(std::vector<int> &tab, int n, int b)
{
    if (!allouer(tab, (size_t)n + 2 * (size_t)b))
        return false;
    for (int i = 0; i < n + 2 * b; i++)
        tab[i] = coordonnee_miroir(i - b, n);
    return true;
}

// The wavefronts: unit i (a band or a pair of rows) waits for the
// progress of unit i - 1, in columns. At most fils units are under way at
// once, so fils + 1 slots serve them all, unit i in slot i % (fils + 1).
// A slot holds its unit's number in the high half and the columns done in
// the low one, so that what the slot's previous unit left there is always
// below anything unit i waits for.
struct Vagues {
    std::atomic<long long> avance[MAX_FILS + 1];
    int fils;
};

static void initialiser_vagues(Vagues &v, int fils)
{
    v.fils = fils;
    for (auto &a : v.avance)
        a.store(-1, std::memory_order_relaxed);
}

static inline long long marque_vague(int unite, int colonnes)
{
    return (long long)unite << 32 | (unsigned)colonnes;
}

static inline void publier(Vagues &v, int unite, int colonnes)
{
    publier_avancement(v.avance[unite % (v.fils + 1)], marque_vague(unite, colonnes));
}

// Returns once unit `unite` has done `colonnes` columns; unit -1 (the
// rows above the first unit, done before the job) is always ahead.
static inline void attendre(Vagues &v, int unite, int colonnes)
{
    if (unite >= 0)
        attendre_avancement(v.avance[unite % (v.fils + 1)], marque_vague(unite, colonnes));
}

// The plain loop's conversion of a window sum to a level.
static inline Pixel tronque(float s)
{
    return (Pixel)std::abs((long long)s);
}

// The vector types of the fast paths: the generic vectors that GCC and
// Clang both compile for any target, to SSE2 on x86-64 and to NEON on
// aarch64.
typedef float f32x8 __attribute__((vector_size(32)));
typedef uint16_t u16x16 __attribute__((vector_size(32)));
typedef int16_t i16x16 __attribute__((vector_size(32)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef int64_t i64x4 __attribute__((vector_size(32)));
typedef double f64x4 __attribute__((vector_size(32)));

// Lanes I... of the lanes of a followed by those of b.
template <int... I, typename V>
static inline __attribute__((always_inline)) V melanger(V a, V b)
{
#if __has_builtin(__builtin_shufflevector)
    return __builtin_shufflevector(a, b, I...);
#else
    return __builtin_shuffle(a, b, decltype(a < b){I...});
#endif
}

// Lanes I... of v, as a vector R of that many lanes.
template <typename R, int... I, typename V>
static inline __attribute__((always_inline)) R voies(const V &v)
{
#if __has_builtin(__builtin_shufflevector)
    return __builtin_shufflevector(v, v, I...);
#else
    return R{v[I]...};
#endif
}

// Lanes 8 H .. 8 H + 7 of v, in registers.
template <int H>
static inline __attribute__((always_inline)) u16x8 moitie(const u16x16 &v)
{
    return voies<u16x8, 8 * H, 8 * H + 1, 8 * H + 2, 8 * H + 3, 8 * H + 4, 8 * H + 5, 8 * H + 6,
                 8 * H + 7>(v);
}

// ---------------------------------------------------------------------------
// Linear filter

// One output pixel, summed in window order from the array as it is now.
// lignes[li] and cols[] are the mirror tables shifted by b.
static inline Pixel pixel_lineaire(const Pixel *data, int w, int b, const float *coef,
                                   const int *lignes, const int *cols, int x, int y)
{
    const int t = 2 * b + 1;
    float s = 0.0f;
    int n = 0;
    const bool dedans = x >= b && x + b < w;
    for (int li = 0; li < t; li++) {
        const Pixel *ligne = data + (size_t)lignes[y + li] * w;
        if (dedans) {
            for (int ci = 0; ci < t; ci++, n++)
                s = s + (float)ligne[x - b + ci] * coef[n];
        } else {
            for (int ci = 0; ci < t; ci++, n++)
                s = s + (float)ligne[cols[x + ci]] * coef[n];
        }
    }
    return tronque(s);
}

// Rows y_debut .. y_fin - 1 pixel by pixel, in raster order: exact in place
// and on images of any size, since each read goes to the array.
static void lignes_pixel_par_pixel(const Image *Im1, Image *Im2, const Filtre_lineaire *fl,
                                   const int *lignes, const int *cols, int y_debut, int y_fin)
{
    const int w = Im1->width, b = fl->taille / 2;
    for (int y = y_debut; y < y_fin; y++)
        for (int x = 0; x < w; x++)
            Im2->data[x + (size_t)y * w] =
                pixel_lineaire(Im1->data, w, b, fl->coef, lignes, cols, x, y);
}

// One output row of a separate destination: lignes[li] is window row li as
// floats, column i - b at index i, padded with zeros past the far mirror so
// that the last block reads inside the buffer.
template <int NV>
static inline __attribute__((always_inline)) void ligne_separee_impl(const float *const *lignes,
                                                                     const float *coef, int t,
                                                                     int w, Pixel *sortie)
{
    constexpr int L = 8 * NV;
    for (int x = 0; x < w; x += L) {
        f32x8 acc[NV];
        for (int q = 0; q < NV; q++)
            acc[q] = f32x8{};
        int n = 0;
        for (int li = 0; li < t; li++) {
            const float *p = lignes[li] + x;
            for (int ci = 0; ci < t; ci++, n++) {
                const float k = coef[n];
                for (int q = 0; q < NV; q++) {
                    f32x8 v;
                    memcpy(&v, p + ci + 8 * q, sizeof v);
                    // Product then sum, as two roundings: -ffp-contract=off.
                    acc[q] = acc[q] + v * k;
                }
            }
        }
        float s[L];
        memcpy(s, acc, sizeof s);
        const int m = std::min(L, w - x);
        for (int j = 0; j < m; j++)
            sortie[x + j] = tronque(s[j]);
    }
}

static void ligne_separee_portable(const float *const *lignes, const float *coef, int t, int w,
                                   Pixel *sortie)
{
    ligne_separee_impl<4>(lignes, coef, t, w, sortie);
}

#if defined(__x86_64__)
CIBLE_AVX2 static void ligne_separee_avx2(const float *const *lignes, const float *coef, int t,
                                          int w, Pixel *sortie)
{
    ligne_separee_impl<8>(lignes, coef, t, w, sortie);
}
#endif

// Separate destination: the source does not change during the pass, so its
// rows may be converted ahead, and the rows split freely among threads. The
// rows one output row needs span at most t consecutive rows, or the whole
// image when it has no more than t rows: a cache of min(t, h) rows indexed
// by row mod that never evicts one still in use.
struct CacheLignes {
    const Image *Im1;
    Image *Im2;
    const Filtre_lineaire *fl;
    const int *lignes, *cols;
    int places;
    size_t largeur;
    std::vector<float> cache;         // places rows of largeur floats per thread
    std::vector<int> ligne_en_cache;  // places per thread
    std::vector<const float *> fenetre; // t per thread
};

static void lignes_separees(CacheLignes &c, int fil, int y_debut, int y_fin)
{
    const int w = c.Im1->width, t = c.fl->taille, b = t / 2;
    float *cache = c.cache.data() + (size_t)fil * c.places * c.largeur;
    int *en_cache = c.ligne_en_cache.data() + (size_t)fil * c.places;
    const float **fenetre = c.fenetre.data() + (size_t)fil * t;
    for (int i = 0; i < c.places; i++)
        en_cache[i] = -1;
    for (int y = y_debut; y < y_fin; y++) {
        for (int li = 0; li < t; li++) {
            const int r = c.lignes[y + li], place = r % c.places;
            float *f = cache + place * c.largeur;
            if (en_cache[place] != r) {
                const Pixel *src = c.Im1->data + (size_t)r * w;
                for (int i = 0; i < w + 2 * b; i++)
                    f[i] = (float)src[c.cols[i]];
                en_cache[place] = r;
            }
            fenetre[li] = f;
        }
        Pixel *sortie = c.Im2->data + (size_t)y * w;
#if defined(__x86_64__)
        if (filtre_rapide_avx2) {
            ligne_separee_avx2(fenetre, c.fl->coef, t, w, sortie);
            continue;
        }
#endif
        ligne_separee_portable(fenetre, c.fl->coef, t, w, sortie);
    }
}

// Rows of at least this many pixels' work make a thread's share worth it.
static const long long PIXELS_PAR_FIL = 1 << 16;

// Scratch: per thread, min(t, h) rows of w + 2b + 64 floats (at most twice
// the image's bytes per thread, since min(t, h) <= h), and the mirror
// tables, w + h + 2t ints.
static int lineaire_separe(const Image *Im1, Image *Im2, const Filtre_lineaire *fl,
                           const int *lignes, const int *cols)
{
    const int w = Im1->width, h = Im1->height, t = fl->taille, b = t / 2;
    const int fils = fils_pour((long long)w * h * t / (PIXELS_PAR_FIL * 3));
    CacheLignes c = {Im1, Im2, fl, lignes, cols, std::min(t, h), (size_t)w + 2 * b + 64, {}, {}, {}};
    if (!allouer(c.cache, (size_t)fils * c.places * c.largeur, 0.0f) ||
        !allouer(c.ligne_en_cache, (size_t)fils * c.places) ||
        !allouer(c.fenetre, (size_t)fils * t))
        return -1;
    // A few slices per thread, so that a thread slowed by the machine's
    // other work does not hold the others back.
    const int tranches = std::min(h, 4 * fils);
    en_parallele(tranches, fils, [&](int i, int fil) {
        lignes_separees(c, fil, (int)((long long)h * i / tranches), (int)((long long)h * (i + 1) / tranches));
    });
    return 0;
}

// The in-place wavefront over one band of rows. The copy B holds R rows,
// image rows y0 - b .. y0 - b + R - 1 (R is K + 2b rounded up to a multiple
// of 8; rows past the image hold zeros), and the columns -b .. w + b - 1 of
// each, mirrored ones included. Row r is shifted right by r * d and the
// layout is column-major: position (column c, row r) is
// B[(c + b + r * d) * R + r], and copy column C is B[C * R .. C * R + R - 1].
// Lane k at step j reads, for kernel term (li, ci), B[(j + ci + li * d) * R
// + li + k], and writes its output at B[(j + b + b * d) * R + b + k]: both
// consecutive in k.
//
// When every coefficient is the same, the copy holds each value's product
// by it, rounded as the plain loop rounds it, so that a window's sum takes
// no product: the same roundings in the same order.
//
// Bands go as a wavefront too, one per thread, between the top and the
// bottom b rows, which go pixel by pixel as units of the same wavefront.
// The copy is filled by blocks of columns ahead of the first step that
// reads them (column C at step C - 2b(d + 1)), each block once the unit
// above (whose last b rows are this band's top rows) has passed the image
// columns it takes from them. Lane 0 at column x then reads rows above that
// are final up to x + b, and the unit above, at that moment (b + 1)(K - 1)
// columns and more further, reads this band's rows where they are still
// untouched: the order of the single pass.
typedef uint32_t u32x8 __attribute__((vector_size(32)));

struct Vague {
    Pixel *data;
    int w, h, b, t, d, K, R;
    const float *coef;
    bool produits; // every coefficient equal to c: the copy holds products
    float c;
    const int *cols;
    // The copy's columns origine .. origine + S - 1, column C at B + (C -
    // origine) R: a window that slides along the band.
    float *B;
    int S, origine;
};

static inline size_t place_vague(const Vague &v, int c, int r)
{
    return (size_t)(c + v.b + r * v.d - v.origine) * v.R + r;
}

// The copy's value at copy column C, row r: the level there as the band
// starts, times c when the copy holds products.
static inline float valeur_vague(const Vague &v, int y0, int C, int r)
{
    const int c = C - v.b - r * v.d, yr = y0 - v.b + r;
    if (c < -v.b || c >= v.w + v.b || yr >= v.h)
        return 0.0f;
    const float f = (float)v.data[(size_t)yr * v.w + v.cols[c + v.b]];
    return v.produits ? f * v.c : f;
}

// Copy columns C .. C + 7, rows r0 .. r0 + 7, where the eight rows' levels
// are inside the image: eight levels of each row (row r0 + m from column
// C - b - (r0 + m) d on), transposed.
static inline void remplir_bloc8(const Vague &v, int y0, int C, int r0)
{
    const Pixel *p = v.data + (size_t)(y0 - v.b + r0) * v.w + (C - v.b - r0 * v.d);
    const ptrdiff_t pas = (ptrdiff_t)v.w - v.d;
    u16x8 a[8];
    for (int m = 0; m < 8; m++)
        memcpy(&a[m], p + m * pas, sizeof a[m]);
    u16x8 e[8];
    for (int m = 0; m < 8; m += 2) {
        e[m] = melanger<0, 8, 1, 9, 2, 10, 3, 11>(a[m], a[m + 1]);
        e[m + 1] = melanger<4, 12, 5, 13, 6, 14, 7, 15>(a[m], a[m + 1]);
    }
    u32x4 f[8];
    for (int m = 0; m < 8; m += 4) {
        for (int h = 0; h < 2; h++) {
            f[m + 2 * h] = melanger<0, 4, 1, 5>((u32x4)e[m + h], (u32x4)e[m + h + 2]);
            f[m + 2 * h + 1] = melanger<2, 6, 3, 7>((u32x4)e[m + h], (u32x4)e[m + h + 2]);
        }
    }
    // f[m]: rows 4 (m / 4) .. + 3, columns 2 (m % 4) and the next; so
    // column i is half i % 2 of f[i / 2] and of f[i / 2 + 4].
    for (int i = 0; i < 8; i++) {
        const u64x2 g = i % 2 ? melanger<1, 3>((u64x2)f[i / 2], (u64x2)f[i / 2 + 4])
                              : melanger<0, 2>((u64x2)f[i / 2], (u64x2)f[i / 2 + 4]);
        f32x8 x = __builtin_convertvector((i16x8)g, f32x8);
        if (v.produits)
            x = x * v.c;
        memcpy(v.B + (size_t)(C + i - v.origine) * v.R + r0, &x, sizeof x);
    }
}

// Copy columns C0 .. C1 - 1 (multiples of 8), every row, from the array as
// it is when the band reaches them.
static void remplir_vague(const Vague &v, int y0, int C0, int C1)
{
    for (int C = C0; C < C1; C += 8) {
        for (int r0 = 0; r0 < v.R; r0 += 8) {
            const bool dedans = y0 - v.b + r0 + 7 < v.h && C - v.b - (r0 + 7) * v.d >= 0 &&
                                C + 7 - v.b - r0 * v.d < v.w;
            if (dedans) {
                remplir_bloc8(v, y0, C, r0);
                continue;
            }
            for (int i = C; i < C + 8; i++)
                for (int r = r0; r < r0 + 8; r++)
                    v.B[(size_t)(i - v.origine) * v.R + r] = valeur_vague(v, y0, i, r);
        }
    }
}

// Columns are filled, and progress published, by blocks of this many.
static const int BLOC_VAGUE = 64;

// Columns of the copy read or written from step j on lie between j and
// j + 2b(d + 1), the last one a term reads; the window holds them, the
// block filled ahead, and room to slide by eight blocks at once: a few
// hundred kilobytes that stay in the processor's cache.
static inline int colonnes_fenetre(int b, int d)
{
    return 2 * b * (d + 1) + 9 * BLOC_VAGUE;
}

// Before step j: the copy filled up to the column it reads last, with the
// rows above final at the image columns it takes from them (column C - b
// of the top row at copy column C; the first b + 1 columns for the near
// mirror).
static inline void remplir_devant(Vague &v, Vagues &vagues, int unite, int y0, int j,
                                  int &rempli)
{
    while (rempli <= j + 2 * v.b * (v.d + 1)) {
        const int C1 = rempli + BLOC_VAGUE;
        if (C1 - v.origine > v.S) {
            memmove(v.B, v.B + (size_t)(j - v.origine) * v.R, (size_t)(rempli - j) * v.R * sizeof(float));
            v.origine = j;
        }
        attendre(vagues, unite - 1, std::min(v.w, std::max(C1 - v.b, v.b + 1)));
        remplir_vague(v, y0, rempli, C1);
        rempli = C1;
    }
}

// The outputs of step j, lanes k_min .. k_max: truncated as the plain loop
// does, eight lanes at once where every sum converts to a 32-bit integer
// (the low 16 bits of its magnitude are the level's), into the image, into
// the copy's column (the other lanes keep what it holds) and into its
// mirrored images.
template <int NV, bool PRODUITS>
static inline __attribute__((always_inline)) void ecrire_etape(const Vague &v, const f32x8 *acc,
                                                               int y0, int j, int k_min, int k_max)
{
    constexpr int K = 8 * NV;
    const int w = v.w, b = v.b, d = v.d;
    float *col = v.B + (size_t)(j + b + b * d - v.origine) * v.R + b;
    const bool partiel = k_min > 0 || k_max < K - 1;
    const f32x8 haut = f32x8{} + 2147483648.0f, bas = f32x8{} - 2147483648.0f;
    const i32x8 rang = {0, 1, 2, 3, 4, 5, 6, 7};
    int32_t niveaux[K];
    i32x8 hors{};
    for (int q = 0; q < NV; q++) {
        const i32x8 bon = (acc[q] >= bas) & (acc[q] < haut);
        hors |= ~bon;
        const i32x8 e = __builtin_convertvector(bon ? acc[q] : f32x8{}, i32x8);
        const u32x8 u = (u32x8)e, m = e < 0 ? u32x8{} - u : u;
        const i32x8 n = (i32x8)(m << 16) >> 16;
        memcpy(niveaux + 8 * q, &n, sizeof n);
        f32x8 f = __builtin_convertvector(n, f32x8);
        if constexpr (PRODUITS)
            f = f * v.c;
        if (partiel) {
            const i32x8 k = rang + 8 * q;
            f32x8 avant;
            memcpy(&avant, col + 8 * q, sizeof avant);
            f = ((k >= k_min) & (k <= k_max)) ? f : avant;
        }
        memcpy(col + 8 * q, &f, sizeof f);
    }
    uint64_t h[4];
    memcpy(h, &hors, sizeof h);
    if ((h[0] | h[1] | h[2] | h[3]) != 0) {
        float s[K];
        memcpy(s, acc, sizeof s);
        for (int k = k_min; k <= k_max; k++) {
            if (s[k] >= -2147483648.0f && s[k] < 2147483648.0f)
                continue;
            niveaux[k] = tronque(s[k]);
            col[k] = PRODUITS ? (float)(Pixel)niveaux[k] * v.c : (float)(Pixel)niveaux[k];
        }
    }
    Pixel *sortie = v.data + (size_t)y0 * w + j;
    for (int k = k_min; k <= k_max; k++)
        sortie[(ptrdiff_t)k * (w - d)] = (Pixel)niveaux[k];
    // At most one lane is within b of each edge: lanes are d > b apart.
    if (j >= 1) {
        const int k = (j - 1) / d, x = j - k * d;
        if (x <= b && k >= k_min && k <= k_max)
            v.B[place_vague(v, -x, k + b)] = col[k];
    }
    const int x = j - k_min * d;
    if (k_min <= k_max && x >= w - b)
        v.B[place_vague(v, 2 * w - 1 - x, k_min + b)] = col[k_min];
}

// The window sums of step j in the vectors of lanes q0 .. q1, the others
// cleared (their lanes write nothing). A sum starts from its first term:
// 0 + x is x, or +0 for -0, which truncates alike.
template <int NV, bool PRODUITS>
static inline __attribute__((always_inline)) void sommes_vague(const Vague &v, int j, int q0,
                                                               int q1, f32x8 *acc)
{
    const int t = v.t, d = v.d, R = v.R;
    const float *p0 = v.B + (size_t)(j - v.origine) * R;
    for (int q = 0; q < NV; q++) {
        f32x8 x{};
        if (q >= q0 && q <= q1)
            memcpy(&x, p0 + 8 * q, sizeof x);
        if constexpr (PRODUITS)
            acc[q] = x;
        else
            acc[q] = x * v.coef[0];
    }
    for (int li = 0; li < t; li++) {
        const int ci0 = li == 0 ? 1 : 0;
        const float *p = v.B + (size_t)(j + ci0 + li * d - v.origine) * R + li;
        const float *coef = v.coef + li * t + ci0;
        for (int ci = ci0; ci < t; ci++, p += R, coef++) {
            for (int q = q0; q <= q1; q++) {
                f32x8 x;
                memcpy(&x, p + 8 * q, sizeof x);
                // Product then sum, as two roundings: -ffp-contract=off.
                if constexpr (PRODUITS)
                    acc[q] = acc[q] + x;
                else
                    acc[q] = acc[q] + x * *coef;
            }
        }
    }
}

// Rows y0 .. y0 + n - 1 (n <= K) of the band, unit `unite` of the
// wavefront. Only lanes inside the image write; the vectors whose lanes are
// all outside, while the band enters and leaves the rows, are not summed.
template <int NV, bool PRODUITS>
static inline __attribute__((always_inline)) void bande_vague_impl(Vague &v, int y0, int n,
                                                                   Vagues &vagues, int unite)
{
    const int d = v.d, w = v.w;
    const int derniere_etape = w - 1 + (n - 1) * d;
    int rempli = 0;
    v.origine = 0;
    for (int j = 0; j <= derniere_etape; j++) {
        remplir_devant(v, vagues, unite, y0, j, rempli);
        // Lane k is at column j - k * d: inside the row for
        // (j - w + 1) / d <= k <= j / d.
        const int k_min = j >= w ? (j - w + d) / d : 0;
        const int k_max = std::min(n - 1, j / d);
        f32x8 acc[NV];
        if (k_min < 8 && k_max >= 8 * NV - 8)
            sommes_vague<NV, PRODUITS>(v, j, 0, NV - 1, acc);
        else
            sommes_vague<NV, PRODUITS>(v, j, k_min / 8, k_max / 8, acc);
        ecrire_etape<NV, PRODUITS>(v, acc, y0, j, k_min, k_max);
        // The band's last row has done the columns before j - (n - 1) d + 1.
        if (j % BLOC_VAGUE == BLOC_VAGUE - 1 && j >= (n - 1) * d)
            publier(vagues, unite, std::min(w, j - (n - 1) * d + 1));
    }
    publier(vagues, unite, w);
}

static void bande_vague_portable(Vague &v, int y0, int n, Vagues &vagues, int unite)
{
    if (v.produits)
        bande_vague_impl<4, true>(v, y0, n, vagues, unite);
    else
        bande_vague_impl<4, false>(v, y0, n, vagues, unite);
}

#if defined(__x86_64__)
CIBLE_AVX2 static void bande_vague_avx2(Vague &v, int y0, int n, Vagues &vagues, int unite)
{
    if (v.produits)
        bande_vague_impl<8, true>(v, y0, n, vagues, unite);
    else
        bande_vague_impl<8, false>(v, y0, n, vagues, unite);
}
#endif

// Rows y_debut .. y_fin - 1, pixel by pixel, as unit `unite` of the
// wavefront: row y_debut + i at column j - i d during step j, so that each
// row reads the rows above final and the rows below untouched, mirrored
// ones included, as in raster order. The first row waits for the unit
// above to be final b columns past it.
static void lignes_en_vague(Image *Im, const Filtre_lineaire *fl, const int *lignes,
                            const int *cols, int y_debut, int y_fin, Vagues &vagues, int unite)
{
    const int w = Im->width, b = fl->taille / 2, d = b + 1, n = y_fin - y_debut;
    int attendu = 0;
    for (int j = 0; j <= w - 1 + (n - 1) * d; j++) {
        if (attendu < std::min(w, j + b + 1)) {
            attendu = std::min(w, j + b + 1 + BLOC_VAGUE);
            attendre(vagues, unite - 1, attendu);
        }
        for (int i = 0; i < n && j - i * d >= 0; i++) {
            const int x = j - i * d, y = y_debut + i;
            if (x < w)
                Im->data[x + (size_t)y * w] =
                    pixel_lineaire(Im->data, w, b, fl->coef, lignes, cols, x, y);
        }
        const int dernier = j - (n - 1) * d;
        if (j % BLOC_VAGUE == BLOC_VAGUE - 1 && dernier >= 0)
            publier(vagues, unite, std::min(w, dernier + 1));
    }
    publier(vagues, unite, w);
}

// Whether every coefficient has the same bits as the first.
static bool coefficients_egaux(const Filtre_lineaire *fl)
{
    const int n = fl->taille * fl->taille;
    for (int i = 1; i < n; i++)
        if (memcmp(&fl->coef[i], &fl->coef[0], sizeof(float)) != 0)
            return false;
    return true;
}

// In place. The wavefront needs a full window inside the image in both
// directions (at least t columns and one row whose window does not fold
// back); smaller images go pixel by pixel. Units: the top b rows, the bands
// of K rows, the bottom b rows.
//
// Scratch: per thread, a window of the copy, R min(w + 2b + (R - 1)(b + 1)
// rounded up to a block of 64 columns, 2b(b + 2) + 576) floats, with R =
// K + 2b rounded up to a multiple of 8 and K = 32 or 64 lanes (180
// kilobytes for side 9), and no more threads than units; and the mirror
// tables, w + h + 2t ints.
static int lineaire_en_place(Image *Im, const Filtre_lineaire *fl, const int *lignes,
                             const int *cols)
{
    const int w = Im->width, h = Im->height, t = fl->taille, b = t / 2;
    if (w < t || h < t) {
        lignes_pixel_par_pixel(Im, Im, fl, lignes, cols, 0, h);
        return 0;
    }
#if defined(__x86_64__)
    const bool avx2 = filtre_rapide_avx2;
#else
    const bool avx2 = false;
#endif
    Vague v;
    v.data = Im->data;
    v.w = w;
    v.h = h;
    v.b = b;
    v.t = t;
    v.d = b + 1;
    v.K = avx2 ? 64 : 32;
    v.R = (v.K + 2 * b + 7) / 8 * 8;
    v.coef = fl->coef;
    v.produits = coefficients_egaux(fl);
    v.c = fl->coef[0];
    v.cols = cols;
    const int bandes = (h - 2 * b + v.K - 1) / v.K;
    const int fils = std::min(bandes + 2, fils_pour((long long)w * h * t / (PIXELS_PAR_FIL * 3)));
    const int colonnes = (w + 2 * b + (v.R - 1) * v.d + BLOC_VAGUE - 1) / BLOC_VAGUE * BLOC_VAGUE;
    v.S = std::min(colonnes, colonnes_fenetre(b, v.d));
    std::vector<float> B;
    if (!allouer(B, (size_t)fils * v.S * v.R, 0.0f))
        return -1;
    Vagues vagues;
    initialiser_vagues(vagues, fils);
    en_parallele(bandes + 2, fils, [&](int i, int fil) {
        if (i == 0 || i == bandes + 1) {
            const int y = i == 0 ? 0 : h - b;
            lignes_en_vague(Im, fl, lignes, cols, y, y + b, vagues, i);
            return;
        }
        Vague vf = v;
        vf.B = B.data() + (size_t)fil * v.S * v.R;
        const int y0 = b + (i - 1) * v.K, n = std::min(v.K, h - b - y0);
#if defined(__x86_64__)
        if (avx2) {
            bande_vague_avx2(vf, y0, n, vagues, i);
            return;
        }
#endif
        bande_vague_portable(vf, y0, n, vagues, i);
    });
    return 0;
}

int filtreLineaire_rapide(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    if (Im1->width <= 0 || Im1->height <= 0)
        return 0;
    const int b = fl->taille / 2;
    std::vector<int> lignes, cols;
    if (!table_miroir(lignes, Im1->height, b) || !table_miroir(cols, Im1->width, b))
        return -1;
    // Side 1 reads only the pixel itself: in place and separate agree.
    if (Im1->data == Im2->data && fl->taille > 1)
        return lineaire_en_place(Im2, fl, lignes.data(), cols.data());
    return lineaire_separe(Im1, Im2, fl, lignes.data(), cols.data());
}

void filtreLineaire(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    if (filtreLineaire_rapide(Im1, Im2, fl) != 0)
        filtreLineaire_reference(Im1, Im2, fl);
}

// ---------------------------------------------------------------------------
// Median filter

// Compare-exchange, min and max on levels, for 16-bit vectors and scalars,
// as conditional expressions that compile to conditional moves, not
// branches: on random levels every branch of a median network is a coin
// toss. In place: a function returning an AVX vector outside AVX code
// would change the ABI.
template <typename V>
static inline __attribute__((always_inline)) void echanger(V &a, V &b)
{
    const V lo = a < b ? a : b, hi = a < b ? b : a;
    a = lo;
    b = hi;
}

template <typename V>
static inline __attribute__((always_inline)) void garder_min(V &a, const V &b)
{
    a = a < b ? a : b;
}

template <typename V>
static inline __attribute__((always_inline)) void garder_max(V &a, const V &b)
{
    a = a < b ? b : a;
}

// Fifth smallest of nine, lane by lane: with the three triples sorted, it
// is the median of the largest of the minima, the median of the medians
// and the smallest of the maxima.
template <typename V>
static inline __attribute__((always_inline)) void mediane9_v(const V *v, V &mediane)
{
    V a0 = v[0], a1 = v[1], a2 = v[2], b0 = v[3], b1 = v[4], b2 = v[5];
    V c0 = v[6], c1 = v[7], c2 = v[8];
    echanger(a0, a1), echanger(a1, a2), echanger(a0, a1);
    echanger(b0, b1), echanger(b1, b2), echanger(b0, b1);
    echanger(c0, c1), echanger(c1, c2), echanger(c0, c1);
    V lo = a0, m = b1, hi = a2;
    garder_max(lo, b0), garder_max(lo, c0);
    garder_min(hi, b2), garder_min(hi, c2);
    echanger(a1, m), echanger(m, c1), echanger(a1, m);
    // lo may lie above hi: the middle of the three, in full.
    echanger(lo, m), echanger(m, hi), echanger(lo, m);
    mediane = m;
}

static inline Pixel mediane9(const Pixel *v)
{
    int t[9], m;
    for (int j = 0; j < 9; j++)
        t[j] = v[j];
    mediane9_v(t, m);
    return (Pixel)m;
}

// True when every pixel lies in 0..255, where trier sorts fully and the
// median is the middle of the sorted window.
// A pass over n pixels that splits freely, in slices of par_tranches.
static const long long PIXELS_PAR_TRANCHE = 1 << 18;

template <typename F>
static void par_tranches(size_t n, F &&f)
{
    par_tranches(n, (long long)(n / PIXELS_PAR_TRANCHE), f);
}

static bool niveaux_octets(const Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    std::atomic<bool> hors{false};
    par_tranches(n, [&](size_t debut, size_t fin, int, int) {
        int bas = 0, haut = 255;
        for (size_t i = debut; i < fin; i++) {
            bas = std::min(bas, (int)Im->data[i]);
            haut = std::max(haut, (int)Im->data[i]);
        }
        if (bas < 0 || haut > 255)
            hors.store(true, std::memory_order_relaxed);
    });
    return !hors.load();
}

// Median on levels 0..255, from column histograms in two levels. Each
// column keeps the histogram of its values on the t window rows of the
// current row, a row the mirror repeats counted as often as the window
// reads it: 256 fine counts and 16 coarse ones (one per 16 levels), as
// bytes since a column holds at most t <= 99 values. A window's 16 coarse
// counts are the sum of its columns' ones, carried along the row by adding
// the column coming in and taking away the one going out, one vector
// operation each; only the coarse bin holding the median then needs its 16
// fine counts, kept per bin and carried along the row from the last window
// that used them when it is at most b columns back, else summed from the t
// columns. A window whose columns fold back through the mirror sums its
// columns from scratch.
//
// The histograms always hold the array as it is now. Going down a row, a
// column takes away the value of the row leaving the window and adds the
// one of the row entering it, both read a few columns before the column
// comes into the window, when neither can change any more before the row
// reaches it (a folded row's value there is not yet written, and its write
// is then counted as below). In place, the value just written replaces the
// old one in its column's histogram, once per window row that is the row
// itself (more than one where the mirror folds back onto it), and in the
// window's running sums, which the next window shares that column with.


// Columns are brought down to the current row this many columns ahead of
// entering the window, so that the vector loads of a column's counts do not
// wait for its byte stores.
static constexpr int AVANCE_COLONNES = 8;

// The vector steps, portable and AVX2: adding or taking away 16 byte
// counts, and bins_jusqu_a, the number of leading bins of v whose running
// total stays at or below r (a later bin always passes it), with their
// total in avant and, in unite, all ones in the first bin past them (the
// next vector sums need the bin without waiting for the scalar count).
// Counts stay below 99 * 99, so signed comparisons hold.
struct VecteursPortables {
    static inline void ajouter(u16x16 &s, const uint8_t *p)
    {
        u8x16 v;
        memcpy(&v, p, sizeof v);
        s += __builtin_convertvector(v, u16x16);
    }
    static inline void retirer(u16x16 &s, const uint8_t *p)
    {
        u8x16 v;
        memcpy(&v, p, sizeof v);
        s -= __builtin_convertvector(v, u16x16);
    }
    // Lanes moved up by one, two and four, zeros coming in.
    static inline u16x8 monter1(u16x8 v) { return melanger<7, 8, 9, 10, 11, 12, 13, 14>(u16x8{}, v); }
    static inline u16x8 monter2(u16x8 v) { return melanger<6, 7, 8, 9, 10, 11, 12, 13>(u16x8{}, v); }
    static inline u16x8 monter4(u16x8 v) { return melanger<4, 5, 6, 7, 8, 9, 10, 11>(u16x8{}, v); }
    static inline int bins_jusqu_a(const u16x16 &v, int r, int &avant, u16x16 &unite)
    {
        u16x8 lo = moitie<0>(v), hi = moitie<1>(v);
        lo += monter1(lo);
        hi += monter1(hi);
        lo += monter2(lo);
        hi += monter2(hi);
        lo += monter4(lo);
        hi += monter4(hi);
        hi += melanger<7, 7, 7, 7, 7, 7, 7, 7>(lo, lo);
        const i16x8 seuil = i16x8{} + (int16_t)r;
        const u16x8 d_lo = (u16x8)((i16x8)lo > seuil), d_hi = (u16x8)((i16x8)hi > seuil);
        // The bins past r, counted four at a time in 64-bit words.
        const u16x8 un = (d_lo & 1) + (d_hi & 1);
        uint64_t mots[2];
        memcpy(mots, &un, sizeof mots);
        const int n = 16 - (int)(((mots[0] + mots[1]) * 0x0001000100010001ull) >> 48);
        const u16x8 u_lo = d_lo ^ monter1(d_lo);
        const u16x8 u_hi = d_hi ^ melanger<7, 8, 9, 10, 11, 12, 13, 14>(d_lo, d_hi);
        memcpy(&unite, &u_lo, 16);
        memcpy((char *)&unite + 16, &u_hi, 16);
        uint16_t cumul[17];
        cumul[0] = 0;
        memcpy(cumul + 1, &lo, 16);
        memcpy(cumul + 9, &hi, 16);
        avant = cumul[n];
        return n;
    }
};

#if defined(__x86_64__)
struct VecteursAvx2 {
    CIBLE_AVX2 static inline void ajouter(u16x16 &s, const uint8_t *p)
    {
        const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
        u16x16 u;
        memcpy(&u, &v, sizeof u);
        s += u;
    }
    CIBLE_AVX2 static inline void retirer(u16x16 &s, const uint8_t *p)
    {
        const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
        u16x16 u;
        memcpy(&u, &v, sizeof u);
        s -= u;
    }
    CIBLE_AVX2 static inline int bins_jusqu_a(const u16x16 &v, int r,
                                                                   int &avant, u16x16 &unite)
    {
        __m256i p;
        memcpy(&p, &v, sizeof p);
        p = _mm256_add_epi16(p, _mm256_slli_si256(p, 2));
        p = _mm256_add_epi16(p, _mm256_slli_si256(p, 4));
        p = _mm256_add_epi16(p, _mm256_slli_si256(p, 8));
        // Each half is summed on its own: the low half's total goes to
        // every bin of the high one.
        __m256i total = _mm256_shufflehi_epi16(p, 0xFF);
        total = _mm256_unpackhi_epi64(total, total);
        p = _mm256_add_epi16(p, _mm256_permute2x128_si256(total, total, 0x08));
        const __m256i d = _mm256_cmpgt_epi16(p, _mm256_set1_epi16((short)r));
        const unsigned au_dela = (unsigned)_mm256_movemask_epi8(d);
        const int n = __builtin_ctz(au_dela) >> 1;
        // d moved up by one bin, across the halves.
        const __m256i d_avant = _mm256_alignr_epi8(d, _mm256_permute2x128_si256(d, d, 0x08), 14);
        const __m256i u = _mm256_xor_si256(d, d_avant);
        memcpy(&unite, &u, sizeof unite);
        uint16_t cumul[17];
        cumul[0] = 0;
        memcpy(cumul + 1, &p, 32);
        avant = cumul[n];
        return n;
    }
};
#endif

// The histograms of every column, and what the passes share.
struct ColonnesMediane {
    uint8_t *fin, *gros; // 256 and 16 counts per column
    const int *lignes, *cols;
    const Pixel *src;
    int w, t, rang;
};

// One row's pass: for each coarse bin, its window's fine counts as of
// column a_jour[bin]; the rows leaving and entering its columns' windows.
// unites[i] holds the row's repetitions at bin i, unites[16] nothing.
struct LigneMediane {
    u16x16 segments[16];
    u16x16 unites[17];
    u16x16 repetitions_v;
    int a_jour[16];
    int repetitions;
    const Pixel *retrait, *ajout;
    Pixel *sortie;
};

// What each pixel of the pass passes to the next, kept apart (in
// registers) from the arrays the byte stores may reach: the window's
// coarse counts and the fine counts of the current median's bin k, whose
// copy in segments[k] is then out of date.
struct CourantMediane {
    u16x16 fenetre, segment;
    int k;
};

// Column c comes down from the previous row's window rows to this row's.
static inline void descendre_colonne(const ColonnesMediane &h, const LigneMediane &l, int c)
{
    const int a = l.retrait[c], n = l.ajout[c];
    uint8_t *fin = h.fin + (size_t)c * 256, *gros = h.gros + (size_t)c * 16;
    fin[a]--;
    gros[a >> 4]--;
    fin[n]++;
    gros[n >> 4]++;
}

// Starts row y: its columns up to the look-ahead come down, the others as
// the pass reaches them.
static inline void commencer_ligne(const ColonnesMediane &h, LigneMediane &l,
                                   CourantMediane &e, Image *Im2, int y)
{
    const int b = h.t / 2;
    l.repetitions = 0;
    for (int li = 0; li < h.t; li++)
        l.repetitions += h.lignes[y + li] == y;
    l.repetitions_v = u16x16{} + (uint16_t)l.repetitions;
    e.k = -1;
    for (int i = 0; i < 17; i++) {
        l.unites[i] = u16x16{};
        if (i < 16)
            l.unites[i][i] = (uint16_t)l.repetitions;
    }
    for (int i = 0; i < 16; i++)
        l.a_jour[i] = -1;
    l.sortie = Im2->data + (size_t)y * h.w;
    // The first row's columns are counted already: they take away and add
    // back the same value.
    l.retrait = h.src + (size_t)h.lignes[y > 0 ? y - 1 : 0] * h.w;
    l.ajout = y > 0 ? h.src + (size_t)h.lignes[y + h.t - 1] * h.w : l.retrait;
    for (int c = 0; c <= b + AVANCE_COLONNES && c < h.w; c++)
        descendre_colonne(h, l, c);
}

// Pixel x of the row, after pixel x - 1. A bin's fine counts, when last
// brought up to date at most b columns before, are carried from there (two
// columns per step) rather than summed over the t columns: the median
// often goes back and forth between two bins.
template <class V, bool EN_PLACE>
static inline void pixel_mediane(const ColonnesMediane &h, LigneMediane &l, CourantMediane &e,
                                 int x)
{
    const int w = h.w, t = h.t, b = t / 2, devant = b + AVANCE_COLONNES;
    const uint8_t *fin = h.fin, *gros = h.gros;
    const int *cols = h.cols;
    Pixel *p = l.sortie + x;
    const int ancien = EN_PLACE ? *p : 0;
    if (x > 0 && x + devant < w)
        descendre_colonne(h, l, x + devant);
    const bool suite = x > b && x + b < w;
    if (suite) {
        V::ajouter(e.fenetre, &gros[(size_t)(x + b) * 16]);
        V::retirer(e.fenetre, &gros[(size_t)(x - b - 1) * 16]);
    } else {
        e.fenetre = u16x16{};
        for (int ci = 0; ci < t; ci++)
            V::ajouter(e.fenetre, &gros[(size_t)cols[x + ci] * 16]);
    }
    int avant;
    u16x16 unite_k;
    const int k = V::bins_jusqu_a(e.fenetre, h.rang, avant, unite_k);
    if (k != e.k) {
        if (e.k >= 0)
            l.segments[e.k] = e.segment;
        e.k = k;
        e.segment = l.segments[k];
    }
    // A window before a_jour[k] > b is carried only through windows inside
    // the image, each reading every column once.
    if (suite && l.a_jour[k] > b && x - l.a_jour[k] <= b) {
        for (int c = l.a_jour[k] + 1; c <= x; c++) {
            V::ajouter(e.segment, &fin[(size_t)(c + b) * 256 + 16 * k]);
            V::retirer(e.segment, &fin[(size_t)(c - b - 1) * 256 + 16 * k]);
        }
    } else {
        e.segment = u16x16{};
        for (int ci = 0; ci < t; ci++)
            V::ajouter(e.segment, &fin[(size_t)cols[x + ci] * 256 + 16 * k]);
    }
    l.a_jour[k] = x;
    int avant_fin;
    u16x16 unite_j;
    const int med = 16 * k + V::bins_jusqu_a(e.segment, h.rang - avant, avant_fin, unite_j);
    if (EN_PLACE) {
        const int r = l.repetitions;
        uint8_t *f = &h.fin[(size_t)x * 256], *g = &h.gros[(size_t)x * 16];
        f[ancien] -= r;
        g[ancien >> 4] -= r;
        f[med] += r;
        g[med >> 4] += r;
        // The next window, if carried, reads column x once (if summed from
        // scratch, these sums are dropped), and so do the bins' windows up
        // to b columns before: the old value's bin is fixed if its window
        // is one of them (the current bin's copy in segments is out of
        // date and takes nothing).
        const int ka = ancien >> 4;
        e.fenetre += (unite_k & l.repetitions_v) - l.unites[ka];
        e.segment += (unite_j & l.repetitions_v) - l.unites[ka == k ? (ancien & 15) : 16];
        l.segments[ka] -= l.unites[ka != k && l.a_jour[ka] + b >= x ? (ancien & 15) : 16];
    }
    *p = (Pixel)med;
}

// Rows go by pairs, row y + 1 trailing row y by RETARD columns, so that the
// processor overlaps the two passes' chains (each pixel waits for the one
// before it, in place). The two share the column histograms: row y is done
// with column c (the last window that takes it away is at c + b + 1, or up
// to b columns later for a bin carried from there) before row y + 1 brings
// it down, at c - b - AVANCE_COLONNES. Raster order's values hold as in any
// pair of rows RETARD > b apart: at column x, row y reads row y + 1 from
// x - b on, still untouched, and row y + 1 reads row y up to x - RETARD + b,
// already final.
//
// Pairs are the units of a wavefront, one per thread, on the same column
// histograms: the first row of a pair trails the second row of the pair
// before by RETARD columns too, as the second row trails the first.
struct PassesMediane {
    const ColonnesMediane *hc;
    Image *Im2;
    int h;
    Vagues *vagues;
};

static const int BLOC_MEDIANE = 32;

template <class V, bool EN_PLACE>
static inline void paire_mediane(const PassesMediane &m, int unite)
{
    const ColonnesMediane &hc = *m.hc;
    const int w = hc.w, b = hc.t / 2, h = m.h, y = 2 * unite;
    const int RETARD = 3 * b + AVANCE_COLONNES + 2;
    Vagues &vagues = *m.vagues;
    // Row y at column x once the row before has done x + RETARD + 1.
    auto suivre = [&](int x) { attendre(vagues, unite - 1, std::min(w, x + RETARD + 1)); };
    LigneMediane l0, l1;
    memset(l0.segments, 0, sizeof l0.segments);
    memset(l1.segments, 0, sizeof l1.segments);
    CourantMediane e0 = {}, e1 = {};
    suivre(0);
    commencer_ligne(hc, l0, e0, m.Im2, y);
    if (y + 1 == h) {
        for (int x0 = 0; x0 < w; x0 += BLOC_MEDIANE) {
            const int x1 = std::min(w, x0 + BLOC_MEDIANE);
            suivre(x1 - 1);
            for (int x = x0; x < x1; x++)
                pixel_mediane<V, EN_PLACE>(hc, l0, e0, x);
        }
        publier(vagues, unite, w);
        return;
    }
    const int seul = std::min(RETARD, w);
    suivre(seul - 1);
    for (int x = 0; x < seul; x++)
        pixel_mediane<V, EN_PLACE>(hc, l0, e0, x);
    commencer_ligne(hc, l1, e1, m.Im2, y + 1);
    for (int x0 = seul; x0 < w; x0 += BLOC_MEDIANE) {
        const int x1 = std::min(w, x0 + BLOC_MEDIANE);
        suivre(x1 - 1);
        for (int x = x0; x < x1; x++) {
            pixel_mediane<V, EN_PLACE>(hc, l0, e0, x);
            pixel_mediane<V, EN_PLACE>(hc, l1, e1, x - RETARD);
        }
        if (x1 < w)
            publier(vagues, unite, x1 - RETARD);
    }
    for (int x = w - seul; x < w; x++)
        pixel_mediane<V, EN_PLACE>(hc, l1, e1, x);
    publier(vagues, unite, w);
}

template <class V, bool EN_PLACE>
static void paires_mediane(void *contexte, int unite, int)
{
    paire_mediane<V, EN_PLACE>(*(const PassesMediane *)contexte, unite);
}

#if defined(__x86_64__)
// flatten: the AVX2 steps are inlined here, where the target allows them.
template <bool EN_PLACE>
CIBLE_AVX2 __attribute__((flatten)) static void paires_mediane_avx2(void *contexte, int unite, int)
{
    paire_mediane<VecteursAvx2, EN_PLACE>(*(const PassesMediane *)contexte, unite);
}
#endif

// Scratch: 272 bytes per column (at most 8 times the image's bytes, since
// this path takes images of at least 17 rows) and the mirror tables,
// w + h + 2t ints.
static int mediane_histogramme(const Image *Im1, Image *Im2, int t)
{
    const int w = Im1->width, h = Im1->height, b = t / 2;
    std::vector<int> lignes, cols;
    std::vector<uint8_t> fin, gros;
    if (!table_miroir(lignes, h, b) || !table_miroir(cols, w, b) || !allouer(fin, (size_t)w * 256) ||
        !allouer(gros, (size_t)w * 16))
        return -1;
    const Pixel *src = Im1->data;
    for (int li = 0; li < t; li++) {
        const Pixel *r = src + (size_t)lignes[li] * w;
        for (int c = 0; c < w; c++) {
            fin[(size_t)c * 256 + r[c]]++;
            gros[(size_t)c * 16 + (r[c] >> 4)]++;
        }
    }
    const ColonnesMediane hc = {fin.data(), gros.data(), lignes.data(), cols.data(),
                                src,        w,           t,            t * t / 2};
    Vagues vagues;
    const int paires = (h + 1) / 2;
    // A pair trails the one before by 2 RETARD columns: only a row several
    // times as wide gains from another thread.
    const int fils = fils_pour(std::min((long long)w * h * t / (PIXELS_PAR_FIL * 3),
                                        (long long)w / (8 * (3 * b + AVANCE_COLONNES + 2))));
    initialiser_vagues(vagues, fils);
    PassesMediane m = {&hc, Im2, h, &vagues};
    const bool en_place = Im1->data == Im2->data;
    Tache tache = en_place ? paires_mediane<VecteursPortables, true> : paires_mediane<VecteursPortables, false>;
#if defined(__x86_64__)
    if (filtre_rapide_avx2)
        tache = en_place ? paires_mediane_avx2<true> : paires_mediane_avx2<false>;
#endif
    executer_taches(paires, fils, tache, &m);
    return 0;
}

// Median of images with fewer rows than pay for a histogram per column:
// one histogram of the window, carried along each row by taking away the
// column leaving it and adding the one coming in, read from the array as
// it is now. In place, the value just written replaces the old one as
// often as the window reads its position. No scratch. Rows y_debut ..
// y_fin - 1, in raster order.
static void mediane_fenetre_glissante(const Image *Im1, Image *Im2, int t, int y_debut, int y_fin)
{
    const int w = Im1->width, h = Im1->height, b = t / 2, rang = t * t / 2;
    const Pixel *src = Im1->data;
    const bool en_place = Im1->data == Im2->data;
    for (int y = y_debut; y < y_fin; y++) {
        int lignes[99], repetitions = 0;
        for (int l = 0; l < t; l++) {
            lignes[l] = coordonnee_miroir(y + l - b, h);
            repetitions += lignes[l] == y;
        }
        int fin[256] = {}, gros[16] = {};
        auto colonne = [&](int c, int signe) {
            for (int l = 0; l < t; l++) {
                const int v = src[(size_t)lignes[l] * w + c];
                fin[v] += signe;
                gros[v >> 4] += signe;
            }
        };
        for (int c = -b; c <= b; c++)
            colonne(coordonnee_miroir(c, w), 1);
        Pixel *sortie = Im2->data + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            int k = 0, avant = 0;
            while (avant + gros[k] <= rang)
                avant += gros[k++];
            int v = 16 * k;
            while (avant + fin[v] <= rang)
                avant += fin[v++];
            if (en_place) {
                int fois = 0;
                for (int c = -b; c <= b; c++)
                    fois += coordonnee_miroir(x + c, w) == x;
                const int ancien = sortie[x];
                fin[ancien] -= fois * repetitions;
                gros[ancien >> 4] -= fois * repetitions;
                fin[v] += fois * repetitions;
                gros[v >> 4] += fois * repetitions;
            }
            sortie[x] = (Pixel)v;
            if (x + 1 < w) {
                colonne(coordonnee_miroir(x - b, w), -1);
                colonne(coordonnee_miroir(x + 1 + b, w), 1);
            }
        }
    }
}

// Side 3: the fifth smallest of the nine values read as the plain loop
// reads them, through the mirror only at the edges; cheaper than keeping
// a histogram for so small a window. In place, rows go as a wavefront, row
// y at column x once row y - 1 has passed x + 1; into a separate image
// they are independent.
struct Mediane3 {
    const Image *Im1;
    Image *Im2;
    Vagues *vagues;
    bool en_place;
};

static void ligne_mediane_3x3(void *contexte, int y, int)
{
    const Mediane3 &m = *(const Mediane3 *)contexte;
    const int w = m.Im1->width, h = m.Im1->height;
    const Pixel *r[3];
    for (int li = 0; li < 3; li++)
        r[li] = m.Im1->data + (size_t)coordonnee_miroir(y + li - 1, h) * w;
    Pixel *sortie = m.Im2->data + (size_t)y * w;
    Pixel tab[9];
    for (int x0 = 0; x0 < w; x0 += 256) {
        const int x1 = std::min(w, x0 + 256);
        if (m.en_place)
            attendre(*m.vagues, y - 1, std::min(w, x1 + 1));
        for (int x = x0; x < x1; x++) {
            if (x >= 1 && x + 1 < w) {
                for (int li = 0; li < 3; li++)
                    for (int ci = 0; ci < 3; ci++)
                        tab[li * 3 + ci] = r[li][x - 1 + ci];
            } else {
                for (int li = 0; li < 3; li++)
                    for (int ci = 0; ci < 3; ci++)
                        tab[li * 3 + ci] = r[li][coordonnee_miroir(x - 1 + ci, w)];
            }
            sortie[x] = mediane9(tab);
        }
        if (m.en_place)
            publier(*m.vagues, y, x1);
    }
}

static void mediane_3x3(const Image *Im1, Image *Im2)
{
    const int w = Im1->width, h = Im1->height;
    Vagues vagues;
    const bool en_place = Im1->data == Im2->data;
    // In place, a row trails the one before by a block: rows far wider
    // than the block gain from threads.
    const int fils = fils_pour(en_place && (h < 3 || w < 4 * 256) ? 1 : (long long)w * h / PIXELS_PAR_FIL);
    initialiser_vagues(vagues, fils);
    Mediane3 m = {Im1, Im2, &vagues, en_place};
    executer_taches(h, fils, ligne_mediane_3x3, &m);
}

// In place, sides 3 and 7 to 11: the wavefront of the in-place mean, on
// bytes. Lane k of a band of K rows (32 or 64) works on row y0 + k at
// column j - k (b + 1) during step j, in a skewed, transposed copy of the
// band's rows where the values the K lanes need for one window term are K
// consecutive bytes. Each output goes into the copy (and its
// mirrored columns) as it is written, and into the image every 16 steps;
// the band below reads the band's last rows from the image once they are
// there. Side 3 takes a fixed min/max network on whole vectors; the others
// a bitwise selection, eight rounds of counting the window's values below
// the candidate, on levels stored with their top bit flipped so that
// signed byte comparisons order them. The top and bottom b rows, whose
// windows fold back onto rows of the bands, take the sliding histogram
// before and after the bands.
typedef uint8_t u8x32 __attribute__((vector_size(32)));
typedef int8_t i8x32 __attribute__((vector_size(32)));

// The copy holds R = K + 2b rows (image rows y0 - b .. y0 + K - 1 + b) and
// the columns -b .. w + b - 1, position (column c, row r) at
// B[(c + b + r d) R + r], d = b + 1, levels xor biais.
struct VagueMediane {
    Pixel *data;
    int w, h, b, d, R;
    const int *cols;
    uint8_t *B;
    uint8_t biais;
};

static inline size_t place_mediane(const VagueMediane &v, int c, int r)
{
    return (size_t)(c + v.b + r * v.d) * v.R + r;
}

// The copy is filled and read back by diagonals: the 16 rows r0 .. r0 + 15
// of diagonal u (column u - r d of each row r) are 16 consecutive bytes,
// so that 16 diagonals of 16 rows are a 16 x 16 transpose of 16 pieces of
// rows, and 16 steps of 16 lanes one of 16 pieces of output rows.
// m[i][c] becomes m[c][i].
static inline __attribute__((always_inline)) void transposer16(u8x16 *m)
{
    for (int tour = 0; tour < 4; tour++) {
        u8x16 t[16];
        for (int i = 0; i < 8; i++) {
            t[2 * i] = melanger<0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23>(m[i], m[i + 8]);
            t[2 * i + 1] =
                melanger<8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31>(m[i], m[i + 8]);
        }
        memcpy(m, t, sizeof t);
    }
}

// Diagonals u0 .. u0 + 15 of rows r0 .. r0 + 15, from the image as it is
// when the band reaches them. Columns past the mirrored ones, and rows
// past the image (last band), are read only by lanes that write nothing.
// The fields are copied out: the byte stores may alias the record.
static void remplir_diagonales(const VagueMediane &v, int y0, int u0, int r0)
{
    const int R = v.R, b = v.b, d = v.d, w = v.w, *cols = v.cols;
    const uint8_t biais = v.biais;
    u8x16 m[16];
    for (int i = 0; i < 16; i++) {
        const int r = r0 + i, c0 = u0 - r * d;
        const Pixel *ligne = v.data + (size_t)std::min(y0 - b + r, v.h - 1) * w;
        if (c0 >= 0 && c0 + 16 <= w) {
            // The band reads its R rows side by side, more streams than
            // the processor follows on its own.
            __builtin_prefetch(ligne + c0 + 4 * BLOC_VAGUE);
            i16x16 p;
            memcpy(&p, ligne + c0, sizeof p);
            m[i] = __builtin_convertvector(p, u8x16) ^ biais;
        } else {
            for (int c = 0; c < 16; c++) {
                const int x = c0 + c;
                m[i][c] = x >= -b && x < w + b ? (uint8_t)(ligne[cols[x + b]] ^ biais) : 0;
            }
        }
    }
    transposer16(m);
    for (int c = 0; c < 16; c++)
        memcpy(v.B + (size_t)(u0 + c + b) * R + r0, &m[c], 16);
}

// Steps s0 .. s0 + 15 to the image: lane k of step s is column s - k d of
// row y0 + k, for the n lanes of the band and the columns inside the row.
static void ecrire_etapes(const VagueMediane &v, int y0, int n, int s0)
{
    const int R = v.R, b = v.b, d = v.d, w = v.w;
    const uint8_t biais = v.biais;
    for (int k0 = 0; k0 < n; k0 += 16) {
        u8x16 m[16];
        for (int i = 0; i < 16; i++)
            memcpy(&m[i], v.B + (size_t)(s0 + i + b + b * d) * R + b + k0, 16);
        transposer16(m);
        for (int i = 0; i < 16 && k0 + i < n; i++) {
            const int k = k0 + i, c0 = s0 - k * d;
            Pixel *ligne = v.data + (size_t)(y0 + k) * w;
            const u8x16 x = m[i] ^ biais;
            if (c0 >= 0 && c0 + 16 <= w) {
                const i16x16 p = __builtin_convertvector(x, i16x16);
                memcpy(ligne + c0, &p, sizeof p);
            } else {
                for (int c = std::max(0, -c0); c < 16 && c0 + c < w; c++)
                    ligne[c0 + c] = x[c];
            }
        }
    }
}

// Before step j: every diagonal up to j + b + 2 b d filled (the last that
// step j reads), the rows above final there first, by blocks of
// BLOC_VAGUE diagonals.
static inline void remplir_devant_mediane(const VagueMediane &v, Vagues &vagues, int unite, int y0,
                                          int j, int &rempli)
{
    const int fin = v.w + v.b + (v.R - 1) * v.d;
    // More than one block at the first step when 2 b d + b > BLOC_VAGUE.
    while (rempli <= j + v.b + 2 * v.b * v.d && rempli < fin) {
        const int u1 = rempli + BLOC_VAGUE;
        // Rows above the band hold columns below u1, mirrored ones included.
        attendre(vagues, unite - 1, std::min(v.w, std::max(u1, v.b + 1)));
        for (int u0 = rempli; u0 < u1 && u0 < fin; u0 += 16) {
            for (int r0 = 0; r0 + 16 < v.R; r0 += 16)
                remplir_diagonales(v, y0, u0, r0);
            remplir_diagonales(v, y0, u0, v.R - 16);
        }
        rempli = u1;
    }
}

// The steps: the K lanes' outputs of step j, by reference (an AVX vector
// returned by value outside AVX code would change the ABI). Lane k's
// window term (li, ci) is byte k of B + (j + ci + li d) R + li; with the
// side known at compile time, a constant offset from the step's.
//
// Side 3, levels as they are: the fifth smallest of nine.
template <int NV>
struct Reseau3 {
    static constexpr int K = 32 * NV;
    static inline __attribute__((always_inline)) void pas(const VagueMediane &v, int j, u8x32 *sortie)
    {
        constexpr int d = 2, R = K + 2;
        const uint8_t *p = v.B + (size_t)j * R;
#pragma GCC unroll 2
        for (int q = 0; q < NV; q++) {
            u8x32 x[9];
#pragma GCC unroll 3
            for (int li = 0; li < 3; li++)
#pragma GCC unroll 3
                for (int ci = 0; ci < 3; ci++)
                    memcpy(&x[li * 3 + ci], p + (ci + li * d) * R + li + 32 * q, sizeof x[0]);
            mediane9_v(x, sortie[q]);
        }
    }
};

// Sides 7 to 11, levels xor 0x80: the median m is the largest level with
// at most T T / 2 of the window's values below it, found bit by bit from
// the top; the counts, at most 121, are signed bytes. The NV vectors of
// lanes are independent chains, which the processor overlaps.
template <int T, int NV>
struct Selection {
    static constexpr int K = 32 * NV;
    static inline __attribute__((always_inline)) void pas(const VagueMediane &v, int j, u8x32 *sortie)
    {
        constexpr int b = T / 2, d = b + 1, R = K + 2 * b;
        const uint8_t *p = v.B + (size_t)j * R;
        u8x32 m[NV] = {};
        for (int bit = 128; bit >= 1; bit >>= 1) {
            // Vector q's round after vector q - 1's: the end of one
            // round's chain overlaps the comparisons of the other.
#pragma GCC unroll 2
            for (int q = 0; q < NV; q++) {
                const i8x32 seuil = (i8x32)((m[q] | (uint8_t)bit) ^ 0x80);
                // One count per window row, summed as 16-bit lanes (no
                // byte carries into the next): the compiler then keeps the
                // rows' chains apart instead of one chain through the
                // whole window.
                u16x16 n = {};
#pragma GCC unroll 11
                for (int li = 0; li < T; li++) {
                    i8x32 ligne = {};
#pragma GCC unroll 11
                    for (int ci = 0; ci < T; ci++) {
                        i8x32 x;
                        memcpy(&x, p + (ci + li * d) * R + li + 32 * q, sizeof x);
                        ligne -= x < seuil;
                    }
                    n += (u16x16)ligne;
                }
                m[q] |= (u8x32)((i8x32)n <= (int8_t)(T * T / 2)) & (uint8_t)bit;
            }
        }
        for (int q = 0; q < NV; q++)
            sortie[q] = m[q] ^ 0x80;
    }
};

// Rows y0 .. y0 + n - 1 (n <= K) of the band, unit `unite` of the
// wavefront. Every lane computes at every step; only those inside the image
// store their output, the others keep what the copy holds.
template <class S>
static inline __attribute__((always_inline)) void bande_mediane_impl(const VagueMediane &v, int y0,
                                                                     int n, Vagues &vagues, int unite)
{
    constexpr int K = S::K, NV = K / 32;
    const int b = v.b, d = v.d, R = v.R, w = v.w;
    const int derniere_etape = w - 1 + (n - 1) * d;
    i8x32 voie;
    for (int k = 0; k < 32; k++)
        voie[k] = (int8_t)k;
    int rempli = -b;
    for (int j = 0; j <= derniere_etape; j++) {
        remplir_devant_mediane(v, vagues, unite, y0, j, rempli);
        u8x32 o[NV];
        S::pas(v, j, o);
        // Lane k is at column j - k d: inside the row for
        // (j - w + 1) / d <= k <= j / d.
        const int k_min = j >= w ? (j - w + d) / d : 0;
        const int k_max = std::min(n - 1, j / d);
        uint8_t *sortie = v.B + (size_t)(j + b + b * d) * R + b;
        for (int q = 0; q < NV; q++) {
            if (k_min > 32 * q || k_max < 32 * q + 31) {
                u8x32 avant;
                memcpy(&avant, sortie + 32 * q, sizeof avant);
                const u8x32 dedans = (u8x32)((voie >= (int8_t)(k_min - 32 * q)) &
                                             (voie <= (int8_t)std::max(-1, k_max - 32 * q)));
                o[q] = (o[q] & dedans) | (avant & ~dedans);
            }
            memcpy(sortie + 32 * q, &o[q], sizeof o[q]);
        }
        // The mirrored columns that read a new output: at most one lane at
        // columns 1 .. b, and one at w - b .. w - 1, since d > b.
        if (j >= 1 && (j - 1) / d < n && (j - 1) % d < b) {
            const int k = (j - 1) / d, x = j - k * d;
            v.B[place_mediane(v, -x, k + b)] = v.B[place_mediane(v, x, k + b)];
        }
        if (j >= w - b && (j - w + b) / d < n && (j - w + b) % d < b) {
            const int k = (j - w + b) / d, x = j - k * d;
            v.B[place_mediane(v, 2 * w - 1 - x, k + b)] = v.B[place_mediane(v, x, k + b)];
        }
        // The band's last row is written up to column j - (n - 1) d.
        if (j % 16 == 15) {
            ecrire_etapes(v, y0, n, j - 15);
            if (j % BLOC_VAGUE == BLOC_VAGUE - 1 && j >= (n - 1) * d)
                publier(vagues, unite, std::min(w, j - (n - 1) * d + 1));
        }
    }
    if (derniere_etape % 16 != 15)
        ecrire_etapes(v, y0, n, derniere_etape - derniere_etape % 16);
    publier(vagues, unite, w);
}

template <class S>
static void bande_mediane_portable(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite)
{
    bande_mediane_impl<S>(v, y0, n, vagues, unite);
}

#if defined(__x86_64__)
template <class S>
CIBLE_AVX2 __attribute__((flatten)) static void bande_mediane_avx2(const VagueMediane &v, int y0,
                                                                   int n, Vagues &vagues, int unite)
{
    bande_mediane_impl<S>(v, y0, n, vagues, unite);
}
#endif

typedef void (*BandeMediane)(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);

// The band's loop for side t, one of mediane_vague's, and its lanes: 32
// on the portable path and for side 3, whose steps are short; 64 for the
// selection on the AVX2 path, two chains of rounds that overlap.
static BandeMediane bande_mediane(int t, bool avx2, int *voies)
{
    *voies = avx2 && t != 3 ? 64 : 32;
#if defined(__x86_64__)
    if (avx2) {
        switch (t) {
        case 3:
            return bande_mediane_avx2<Reseau3<1>>;
        case 7:
            return bande_mediane_avx2<Selection<7, 2>>;
        case 9:
            return bande_mediane_avx2<Selection<9, 2>>;
        default:
            return bande_mediane_avx2<Selection<11, 2>>;
        }
    }
#endif
    (void)avx2;
    switch (t) {
    case 3:
        return bande_mediane_portable<Reseau3<1>>;
    case 7:
        return bande_mediane_portable<Selection<7, 1>>;
    case 9:
        return bande_mediane_portable<Selection<9, 1>>;
    default:
        return bande_mediane_portable<Selection<11, 1>>;
    }
}

// Side 5 keeps the column histograms: its window is small enough for them
// to be quick, and their scratch fails alone on the widest images.
static bool cote_mediane_vague(int t)
{
    return t == 3 || (t >= 7 && t <= 11);
}

// Scratch: per thread, a copy of R (w + 2b + (R - 1)(b + 1) + 64) bytes,
// with R = K + 2b (the last blocks of diagonals and of steps go past the
// band's), and no more threads than bands of K rows; and the column
// mirror table, w + 2b ints. Needs w, h >= t.
static int mediane_vague(Image *Im, int t)
{
    const int w = Im->width, h = Im->height, b = t / 2;
#if defined(__x86_64__)
    const bool avx2 = filtre_rapide_avx2;
#else
    const bool avx2 = false;
#endif
    int K;
    const BandeMediane bande = bande_mediane(t, avx2, &K);
    std::vector<int> cols;
    if (!table_miroir(cols, w, b))
        return -1;
    VagueMediane v;
    v.data = Im->data;
    v.w = w;
    v.h = h;
    v.b = b;
    v.d = b + 1;
    v.R = K + 2 * b;
    v.cols = cols.data();
    v.biais = t == 3 ? 0 : 0x80;
    const int bandes = (h - 2 * b + K - 1) / K;
    const int fils = std::min(bandes, fils_pour((long long)w * h * t / (PIXELS_PAR_FIL * 3)));
    const size_t colonnes = (size_t)w + 2 * b + (size_t)(v.R - 1) * v.d + 64;
    std::vector<uint8_t> B;
    if (!allouer(B, (size_t)fils * colonnes * v.R))
        return -1;
    mediane_fenetre_glissante(Im, Im, t, 0, b);
    Vagues vagues;
    initialiser_vagues(vagues, fils);
    en_parallele(bandes, fils, [&](int i, int fil) {
        VagueMediane vf = v;
        vf.B = B.data() + (size_t)fil * colonnes * v.R;
        const int y0 = b + i * K, n = std::min(K, h - b - y0);
        bande(vf, y0, n, vagues, i);
    });
    mediane_fenetre_glissante(Im, Im, t, h - b, h);
    return 0;
}

int filtreMedian_rapide(const Image *Im1, Image *Im2, int taille_matrice)
{
    if (Im1->width <= 0 || Im1->height <= 0)
        return 0;
    if (taille_matrice == 1) {
        // The median of one value is that value, whatever its level.
        if (Im1->data != Im2->data)
            memcpy(Im2->data, Im1->data, (size_t)Im1->width * Im1->height * sizeof(Pixel));
        return 0;
    }
    // The running counts are bytes per column and assume an odd side: any
    // other window takes the plain loop.
    if (taille_matrice % 2 == 0 || taille_matrice < 1 || taille_matrice > 99 || !niveaux_octets(Im1)) {
        filtreMedian_reference(Im1, Im2, taille_matrice);
        return 0;
    }
    const int t = taille_matrice;
    if (Im1->data == Im2->data && cote_mediane_vague(t) && Im1->width >= t && Im1->height >= t)
        return mediane_vague(Im2, t);
    if (taille_matrice == 3) {
        mediane_3x3(Im1, Im2);
        return 0;
    }
    if (Im1->height < 17) {
        mediane_fenetre_glissante(Im1, Im2, taille_matrice, 0, Im1->height);
        return 0;
    }
    return mediane_histogramme(Im1, Im2, taille_matrice);
}

void filtreMedian(const Image *Im1, Image *Im2, int taille_matrice)
{
    if (filtreMedian_rapide(Im1, Im2, taille_matrice) != 0)
        filtreMedian_reference(Im1, Im2, taille_matrice);
}

// ---------------------------------------------------------------------------
// Nagao filter

// During the pass over row y, the rows above are final and the rows below
// untouched; on row y the pixels left of x are already rewritten, x and
// the pixels to its right not yet. So a window that reads row y only at x
// and to its right (static) sees the same values whenever it is read in
// the pass, and so do the entries of the other windows (dynamic) other
// than (x - 2, y) and (x - 1, y). Before the row starts, the static windows
// of every column are scored and the best one's median taken, and each
// dynamic window's fixed entries are summed and sorted. The pass then only
// brings in the one or two values it has just written: into the sums for
// the score, and into a few order statistics of the fixed entries for the
// median. The four dynamic windows of a pixel are done at once, one in each
// 16-bit lane, so the chain from one pixel to the next (the value written
// at x is read at x + 1) is a short run of vector operations, with no load
// depending on it.
// The row work runs on levels 0..255 in 16-bit lanes: a sum of nine levels
// fits, and the scores need only the low 16 bits of the squares.
//
// The row work is written for the windows of Px and Py: with every place
// known at compile time, the compiler unrolls it and keeps the
// neighbourhood in registers.
struct Forme {
    int idx[9][9]; // places of window i's values in the 5 x 5 neighbourhood
    int statiques[9], nb_statiques;
    // The dynamic windows in lane order: first those reading (x - 2, y) and
    // (x - 1, y), then those reading (x - 1, y) only.
    int dynamiques[9], nb_deux, nb_un;
    bool autre; // a dynamic window of another shape
    int fixe[9][9], nb_fixe[9]; // a dynamic window's fixed entries (places)
};

constexpr Forme forme_nagao()
{
    Forme f{};
    int deux[9] = {}, un[9] = {};
    for (int i = 0; i < 9; i++) {
        // Bit 0: reads (x - 1, y), bit 1: (x - 2, y), bit 2: one of them
        // twice or another column on the left.
        int gauche = 0;
        for (int j = 0; j < 9; j++) {
            f.idx[i][j] = (Py[i][j] + 2) * 5 + Px[i][j] + 2;
            if (Py[i][j] == 0 && Px[i][j] < 0) {
                const int bit = Px[i][j] == -1 ? 1 : Px[i][j] == -2 ? 2 : 4;
                gauche |= (gauche & bit) ? 4 : bit;
            } else {
                f.fixe[i][f.nb_fixe[i]++] = f.idx[i][j];
            }
        }
        if (gauche == 0)
            f.statiques[f.nb_statiques++] = i;
        else if (gauche == 3)
            deux[f.nb_deux++] = i;
        else if (gauche == 1)
            un[f.nb_un++] = i;
        else
            f.autre = true;
    }
    for (int a = 0; a < f.nb_deux; a++)
        f.dynamiques[a] = deux[a];
    for (int a = 0; a < f.nb_un; a++)
        f.dynamiques[f.nb_deux + a] = un[a];
    return f;
}

constexpr Forme FORME = forme_nagao();

// The dynamic windows read both (x - 2, y) and (x - 1, y) (three of them)
// or (x - 1, y) only (one).
const int NB_DEUX = 3, NB_UN = 1, NB_DYNAMIQUES = NB_DEUX + NB_UN;
static_assert(!FORME.autre && FORME.nb_statiques > 0 && FORME.nb_deux == NB_DEUX &&
              FORME.nb_un == NB_UN);

// What the pass reads of a dynamic window, per column: the sum of its
// fixed entries, the sum of their squares (low 16 bits) and RANG + j, the
// (5 - j)th smallest of them, for j up to its number of entries on the
// left.
enum { SOMME, CARRES, RANG, NB_CHAMPS = RANG + 3 };

// Columns are prepared and passed by stretches of this many, so that the
// prepared fields are still in the first-level cache when the pass reads
// them.
const int TRONCON = 256;

// The fields of one stretch of a row, columns base .. base + COLONNES_NAGAO
// - 1: a stretch holds up to TRONCON + 1 columns, and its last block of 16
// may start up to 16 columns before it. A few kilobytes, whatever the
// width.
const int COLONNES_NAGAO = TRONCON + 32;

struct Nagao {
    int w, base;
    // champ[c][4 (x - base) + a]: field c of dynamic window a at column x.
    uint16_t champ[NB_CHAMPS][4 * COLONNES_NAGAO];
    // The best static window's key at each column (see cle_nagao).
    int32_t statique[COLONNES_NAGAO];
};

// A window's key: its score (the low 16 bits, signed) in the high half, its
// index << 8 | its median in the low half. As a signed integer the smallest
// key is the lowest score, the lowest index among equal ones, as in the
// plain loop's scan, and it carries the output in its low byte; a min has
// no branch to mispredict. The vector loops build it by interleaving the
// two halves.
static inline int32_t cle_nagao(uint16_t score, uint16_t indice_mediane)
{
    return (int32_t)((uint32_t)score << 16 | indice_mediane);
}

// Sorting networks of 7 and 8 values (16 and 19 exchanges); the exchanges
// whose results are not used are left out by the compiler.
template <typename V>
static inline __attribute__((always_inline)) void trier7(V *f)
{
    echanger(f[0], f[6]), echanger(f[2], f[3]), echanger(f[4], f[5]);
    echanger(f[0], f[2]), echanger(f[1], f[4]), echanger(f[3], f[6]);
    echanger(f[0], f[1]), echanger(f[2], f[5]), echanger(f[3], f[4]);
    echanger(f[1], f[2]), echanger(f[4], f[6]);
    echanger(f[2], f[3]), echanger(f[4], f[5]);
    echanger(f[1], f[2]), echanger(f[3], f[4]), echanger(f[5], f[6]);
}

template <typename V>
static inline __attribute__((always_inline)) void trier8(V *f)
{
    echanger(f[0], f[2]), echanger(f[1], f[3]), echanger(f[4], f[6]), echanger(f[5], f[7]);
    echanger(f[0], f[4]), echanger(f[1], f[5]), echanger(f[2], f[6]), echanger(f[3], f[7]);
    echanger(f[0], f[1]), echanger(f[2], f[3]), echanger(f[4], f[5]), echanger(f[6], f[7]);
    echanger(f[2], f[4]), echanger(f[3], f[5]);
    echanger(f[1], f[4]), echanger(f[3], f[6]);
    echanger(f[1], f[2]), echanger(f[3], f[4]), echanger(f[5], f[6]);
}

// The row work of L columns, with L lanes of type V (a 16-bit vector or a
// scalar), for one column per lane.
template <typename V>
struct Colonnes {
    V champ[NB_CHAMPS][NB_DYNAMIQUES]; // the fields, by dynamic window
    V score, indice_mediane; // the best static window's key, in two halves
};

// A dynamic window's fixed entries: their sums, and the order statistics
// its median needs (RANG + 2 is not used with one entry on the left).
template <int NF, typename V>
static inline __attribute__((always_inline)) void fixes_nagao(int i, const V *v, const V *c,
                                                              V *champ)
{
    V f[NF], s{}, q{};
#pragma GCC unroll 9
    for (int j = 0; j < NF; j++) {
        f[j] = v[FORME.fixe[i][j]];
        s += f[j];
        q += c[FORME.fixe[i][j]];
    }
    if constexpr (NF == 7)
        trier7(f);
    else
        trier8(f);
    champ[SOMME] = s;
    champ[CARRES] = q;
    for (int j = 0; j < 3; j++)
        champ[RANG + j] = f[4 - j];
}

// v and c are the neighbourhood's levels and squares.
template <typename V, typename S>
static inline __attribute__((always_inline)) void colonnes_nagao(const V *v, const V *c,
                                                                 Colonnes<V> &r)
{
    S meilleur_score{}, meilleur{};
    V tab[9] = {};
#pragma GCC unroll 9
    for (int a = 0; a < FORME.nb_statiques; a++) {
        const int i = FORME.statiques[a];
        V s = v[FORME.idx[i][0]], q = c[FORME.idx[i][0]];
#pragma GCC unroll 9
        for (int j = 1; j < 9; j++) {
            s += v[FORME.idx[i][j]];
            q += c[FORME.idx[i][j]];
        }
        const V moy = s / 9;
        const S score = (S)(V)(9 * moy * moy - 2 * moy * s + q);
        // Static windows come in index order: a later one wins only with a
        // strictly lower score. The winner's values are kept for its median.
        if (a == 0) {
            meilleur_score = score;
            meilleur = meilleur + (int16_t)i;
#pragma GCC unroll 9
            for (int j = 0; j < 9; j++)
                tab[j] = v[FORME.idx[i][j]];
        } else {
            const auto mieux = score < meilleur_score;
            meilleur_score = mieux ? score : meilleur_score;
            meilleur = mieux ? (S)(meilleur - meilleur + (int16_t)i) : meilleur;
#pragma GCC unroll 9
            for (int j = 0; j < 9; j++)
                tab[j] = mieux ? v[FORME.idx[i][j]] : tab[j];
        }
    }
    V mediane;
    mediane9_v(tab, mediane);
    r.score = (V)meilleur_score;
    r.indice_mediane = (V)(meilleur << 8) | mediane;
    V champ[NB_DYNAMIQUES][NB_CHAMPS];
#pragma GCC unroll 4
    for (int a = 0; a < NB_DYNAMIQUES; a++) {
        if (a < NB_DEUX)
            fixes_nagao<7>(FORME.dynamiques[a], v, c, champ[a]);
        else
            fixes_nagao<8>(FORME.dynamiques[a], v, c, champ[a]);
    }
    for (int a = 0; a < NB_DYNAMIQUES; a++)
        for (int k = 0; k < NB_CHAMPS; k++)
            r.champ[k][a] = champ[a][k];
}


// Stores columns x .. x + 7 of four 8-lane vectors, lane k of vector a at
// d[4 (x + k) + a]: interleaved by pairs of words, then by pairs of pairs.
static inline __attribute__((always_inline)) void entrelacer4(const u16x8 *e, uint16_t *d)
{
    const u16x8 ab_bas = melanger<0, 8, 1, 9, 2, 10, 3, 11>(e[0], e[1]);
    const u16x8 ab_haut = melanger<4, 12, 5, 13, 6, 14, 7, 15>(e[0], e[1]);
    const u16x8 cd_bas = melanger<0, 8, 1, 9, 2, 10, 3, 11>(e[2], e[3]);
    const u16x8 cd_haut = melanger<4, 12, 5, 13, 6, 14, 7, 15>(e[2], e[3]);
    const u32x4 bas = (u32x4)ab_bas, haut = (u32x4)ab_haut;
    const u32x4 o[4] = {
        melanger<0, 4, 1, 5>(bas, (u32x4)cd_bas),
        melanger<2, 6, 3, 7>(bas, (u32x4)cd_bas),
        melanger<0, 4, 1, 5>(haut, (u32x4)cd_haut),
        melanger<2, 6, 3, 7>(haut, (u32x4)cd_haut),
    };
    memcpy(d, o, sizeof o);
}

// Column x's results into n, from lanes of one column each.
static inline void ranger(Nagao &n, const Colonnes<uint16_t> &r, int x)
{
    for (int k = 0; k < NB_CHAMPS; k++)
        for (int a = 0; a < NB_DYNAMIQUES; a++)
            n.champ[k][4 * (size_t)(x - n.base) + a] = r.champ[k][a];
    n.statique[x - n.base] = cle_nagao(r.score, r.indice_mediane);
}

// Columns x .. x + 15, transposed so that the pass loads a column's four
// dynamic windows at once. The halves are taken in registers, not through
// memory.
static inline __attribute__((always_inline)) void ranger(Nagao &n, const Colonnes<u16x16> &r,
                                                         int x)
{
#pragma GCC unroll 2
    for (int haute = 0; haute < 2; haute++) {
        const int xm = x - n.base + 8 * haute;
#pragma GCC unroll 8
        for (int k = 0; k < NB_CHAMPS; k++) {
            u16x8 e[NB_DYNAMIQUES];
#pragma GCC unroll 4
            for (int a = 0; a < NB_DYNAMIQUES; a++)
                e[a] = haute ? moitie<1>(r.champ[k][a]) : moitie<0>(r.champ[k][a]);
            entrelacer4(e, &n.champ[k][4 * (size_t)xm]);
        }
        const u16x8 s = haute ? moitie<1>(r.score) : moitie<0>(r.score);
        const u16x8 im = haute ? moitie<1>(r.indice_mediane) : moitie<0>(r.indice_mediane);
        const u16x8 o[2] = {melanger<0, 8, 1, 9, 2, 10, 3, 11>(im, s),
                            melanger<4, 12, 5, 13, 6, 14, 7, 15>(im, s)};
        memcpy(&n.statique[xm], o, sizeof o);
    }
}

// Columns debut .. fin - 1 by blocks of 16, the last block moved left to
// end at fin - 1; fin >= 18. The columns it redoes left of debut are past
// (the pass no longer reads them): their results, from row y as it is now,
// are not used.
static inline __attribute__((always_inline)) void ligne_nagao_impl(Nagao &n, const Pixel *ligne,
                                                                   int debut, int fin)
{
    const int w = n.w;
    for (int x0 = debut; x0 < fin; x0 += 16) {
        const int x = std::min(x0, fin - 16);
        u16x16 v[25], c[25];
        for (int dy = 0; dy < 5; dy++) {
            for (int dx = 0; dx < 5; dx++) {
                u16x16 e;
                memcpy(&e, ligne + (ptrdiff_t)(dy - 2) * w + x + dx - 2, sizeof e);
                v[dy * 5 + dx] = e;
                c[dy * 5 + dx] = e * e;
            }
        }
        Colonnes<u16x16> r;
        colonnes_nagao<u16x16, i16x16>(v, c, r);
        ranger(n, r, x);
    }
}

static void ligne_nagao_portable(Nagao &n, const Pixel *ligne, int debut, int fin)
{
    ligne_nagao_impl(n, ligne, debut, fin);
}

#if defined(__x86_64__)
CIBLE_AVX2 static void ligne_nagao_avx2(Nagao &n, const Pixel *ligne, int debut, int fin)
{
    ligne_nagao_impl(n, ligne, debut, fin);
}
#endif

// The work of row y that does not depend on its rewritten pixels, for the
// columns debut .. fin - 1 (within 2 .. w - 3), done before the pass reaches
// debut. Row y's entries left of the column, loaded with the rest, are not
// used: they are read again during the pass.
static void preparer_ligne_nagao(Nagao &n, int w, const Pixel *ligne, int debut, int fin)
{
    n.w = w;
    n.base = debut - 16;
    if (w < 20) {
        for (int x = debut; x < fin; x++) {
            uint16_t v[25], c[25];
            for (int dy = 0; dy < 5; dy++) {
                for (int dx = 0; dx < 5; dx++) {
                    const uint16_t e = (uint16_t)ligne[(ptrdiff_t)(dy - 2) * w + x + dx - 2];
                    v[dy * 5 + dx] = e;
                    c[dy * 5 + dx] = (uint16_t)(e * e);
                }
            }
            Colonnes<uint16_t> r;
            colonnes_nagao<uint16_t, int16_t>(v, c, r);
            ranger(n, r, x);
        }
        return;
    }
#if defined(__x86_64__)
    if (filtre_rapide_avx2) {
        ligne_nagao_avx2(n, ligne, debut, fin);
        return;
    }
#endif
    ligne_nagao_portable(n, ligne, debut, fin);
}

// Four words into lanes 0 to 3, the others cleared (one 64-bit load).
static inline __attribute__((always_inline)) u16x8 charger4(const uint16_t *p)
{
    uint64_t q;
    memcpy(&q, p, sizeof q);
    return (u16x8)u64x2{q, 0};
}

// Keeps the compiler from moving vector operations across this point.
static inline __attribute__((always_inline)) void barriere(u16x8 &a, u16x8 &b)
{
#if defined(__x86_64__)
    __asm__("" : "+x"(a), "+x"(b));
#elif defined(__aarch64__)
    __asm__("" : "+w"(a), "+w"(b));
#else
    (void)a, (void)b;
#endif
}

// The pass over one row: its prepared fields, its rows in the source and
// the destination, and g2 and g1 (in every lane), the values at (x - 2, y)
// and (x - 1, y) as pixel x reads them: in place the outputs just written,
// kept in registers; into a separate image, the source's.
struct Passe {
    const uint16_t *champ[NB_CHAMPS];
    const int32_t *statique;
    int base;
    const Pixel *ligne;
    Pixel *sortie;
    u16x8 g2, g1;
};

static inline __attribute__((always_inline)) Passe passe_nagao(const Nagao &n,
                                                               const Pixel *ligne,
                                                               Pixel *sortie, int x)
{
    Passe p;
    for (int k = 0; k < NB_CHAMPS; k++)
        p.champ[k] = n.champ[k];
    p.statique = n.statique;
    p.base = n.base;
    p.ligne = ligne;
    p.sortie = sortie;
    p.g2 = u16x8{} + (uint16_t)ligne[x - 2];
    p.g1 = u16x8{} + (uint16_t)ligne[x - 1];
    return p;
}

// The lane constants of the pass.
struct Voies {
    u16x8 deux, hors, indice;
};

static inline __attribute__((always_inline)) Voies voies_nagao()
{
    static_assert(NB_DYNAMIQUES == 4, "one window in each of lanes 0 to 3");
    Voies v = {{0xffff, 0xffff, 0xffff, 0, 0, 0, 0, 0}, {0, 0, 0, 0x7fff, 0, 0, 0, 0}, {}};
    for (int a = 0; a < NB_DYNAMIQUES; a++)
        v.indice[a] = (uint16_t)(FORME.dynamiques[a] << 8);
    return v;
}

// Pixel x of the pass.
// A dynamic window's median is the fifth smallest of its fixed entries
// (sorted, f1 <= f2 <= ...) and of lo <= hi, the values from the left: if
// j of the five smallest come from the left, it is max(f(5 - j), the jth
// of lo, hi), and the smallest of these over j is the right one (each is
// at least the fifth smallest, since at least five values lie below it).
// The lanes of windows with one value on the left take hi out of the way.
template <bool EN_PLACE>
static inline __attribute__((always_inline)) void pixel_nagao(Passe &p, const Voies &c, int x)
{
    const size_t i = 4 * (size_t)(x - p.base);
    // From g2, known a pixel ahead. The empty asm keeps the compiler from
    // adding g1 before the rest, which would lengthen the chain.
    const u16x8 g2_deux = p.g2 & c.deux;
    u16x8 s2 = charger4(p.champ[SOMME] + i) + g2_deux;
    u16x8 q2 = charger4(p.champ[CARRES] + i) + (p.g2 * p.g2 & c.deux);
    barriere(s2, q2);
    const i16x8 autre = (i16x8)(g2_deux | c.hors);
    // Then g1.
    const u16x8 g1 = p.g1;
    const u16x8 s = s2 + g1, q = q2 + g1 * g1;
    const u16x8 moy = s / 9;
    const u16x8 score = moy * (9 * moy - 2 * s) + q;
    const i16x8 v1 = (i16x8)g1;
    const i16x8 lo = v1 < autre ? v1 : autre, hi = v1 < autre ? autre : v1;
    const i16x8 f0 = (i16x8)charger4(p.champ[RANG] + i);
    const i16x8 f1 = (i16x8)charger4(p.champ[RANG + 1] + i);
    const i16x8 f2 = (i16x8)charger4(p.champ[RANG + 2] + i);
    const i16x8 m1 = f1 < lo ? lo : f1, m2 = f2 < hi ? hi : f2;
    i16x8 mediane = f0 < m1 ? f0 : m1;
    mediane = mediane < m2 ? mediane : m2;
    const u16x8 bas = (u16x8)mediane | c.indice;
    i32x4 cle = (i32x4)melanger<0, 8, 1, 9, 2, 10, 3, 11>(bas, score);
    // The smallest of the four keys and the static one, the static key
    // folded in beside the first exchange of lanes.
    const i32x4 st = i32x4{} + p.statique[x - p.base];
    i32x4 autre_cle = melanger<1, 0, 3, 2>(cle, cle);
    cle = cle < st ? cle : st;
    cle = cle < autre_cle ? cle : autre_cle;
    autre_cle = melanger<2, 3, 0, 1>(cle, cle);
    cle = cle < autre_cle ? cle : autre_cle;
    // Every lane holds the smallest key: its low byte is the output.
    p.sortie[x] = (Pixel)(cle[0] & 255);
    p.g2 = g1;
    if constexpr (EN_PLACE)
        p.g1 = melanger<0, 0, 0, 0, 4, 5, 6, 7>((u16x8)cle, (u16x8)cle) & 255;
    else
        p.g1 = u16x8{} + (uint16_t)p.ligne[x];
}

// Pixels a .. a + na - 1 of pass pa and b .. b + nb - 1 of pass pb, the two
// in step while both have pixels left: they are independent, so the
// processor overlaps their chains.
// The passes are copied in and out: their levels could alias the
// outputs, and would otherwise go through memory at every store.
template <bool EN_PLACE>
static inline __attribute__((always_inline)) void pixels_nagao(Passe &passe_a, int a, int na,
                                                               Passe &passe_b, int b, int nb)
{
    const Voies c = voies_nagao();
    Passe pa = passe_a, pb = passe_b;
    const int ensemble = std::min(na, nb);
    for (int t = 0; t < ensemble; t++) {
        pixel_nagao<EN_PLACE>(pa, c, a + t);
        pixel_nagao<EN_PLACE>(pb, c, b + t);
    }
    for (int t = ensemble; t < na; t++)
        pixel_nagao<EN_PLACE>(pa, c, a + t);
    for (int t = ensemble; t < nb; t++)
        pixel_nagao<EN_PLACE>(pb, c, b + t);
    passe_a = pa;
    passe_b = pb;
}

template <bool EN_PLACE>
static void pixels_nagao_portable(Passe &pa, int a, int na, Passe &pb, int b, int nb)
{
    pixels_nagao<EN_PLACE>(pa, a, na, pb, b, nb);
}

#if defined(__x86_64__)
template <bool EN_PLACE>
CIBLE_AVX2 static void pixels_nagao_avx2(Passe &pa, int a, int na, Passe &pb, int b, int nb)
{
    pixels_nagao<EN_PLACE>(pa, a, na, pb, b, nb);
}
#endif

static void pixels(Passe &pa, int a, int na, Passe &pb, int b, int nb, bool en_place)
{
#if defined(__x86_64__)
    if (filtre_rapide_avx2) {
        en_place ? pixels_nagao_avx2<true>(pa, a, na, pb, b, nb)
                 : pixels_nagao_avx2<false>(pa, a, na, pb, b, nb);
        return;
    }
#endif
    en_place ? pixels_nagao_portable<true>(pa, a, na, pb, b, nb)
             : pixels_nagao_portable<false>(pa, a, na, pb, b, nb);
}

// valNagao at (x, y) on levels 0..255, where every read still goes through
// the mirror: the neighbourhood read once, the scores as the row work takes
// them (a sum of nine squares of levels fits in 32 bits) and the best
// window's median by the sorting network. For the first and last two rows
// and columns.
static Pixel nagao_bord(const Image *Im, int x, int y)
{
    const int w = Im->width, h = Im->height;
    const bool bord_x = x < 2 || x >= w - 2, bord_y = y < 2 || y >= h - 2;
    int v[25];
    for (int dy = 0; dy < 5; dy++) {
        const int yl = bord_y ? coordonnee_miroir(y + dy - 2, h) : y + dy - 2;
        const Pixel *ligne = Im->data + (size_t)yl * w;
        for (int dx = 0; dx < 5; dx++)
            v[dy * 5 + dx] = ligne[bord_x ? coordonnee_miroir(x + dx - 2, w) : x + dx - 2];
    }
    int32_t meilleure = INT32_MAX;
#pragma GCC unroll 9
    for (int i = 0; i < 9; i++) {
        int s = 0, q = 0;
#pragma GCC unroll 9
        for (int j = 0; j < 9; j++) {
            s += v[FORME.idx[i][j]];
            q += v[FORME.idx[i][j]] * v[FORME.idx[i][j]];
        }
        const int moy = s / 9;
        const uint16_t score = (uint16_t)(9 * moy * moy - 2 * moy * s + q);
        meilleure = std::min(meilleure, cle_nagao(score, (uint16_t)(i << 8)));
    }
    const int k = (meilleure >> 8) & 255;
    int tab[9], mediane;
    for (int j = 0; j < 9; j++)
        tab[j] = v[FORME.idx[k][j]];
    mediane9_v(tab, mediane);
    return (Pixel)mediane;
}

// Rows y and y + 1 (both with their 5 x 5 neighbourhoods inside), with the
// pass over row y + 1 one stretch behind the pass over row y, the two
// passes in step. Row y + 1 at column x' reads row y up to x' + 2 and row y
// at x reads row y + 1 from x - 2 on: a lag of a stretch and two columns
// keeps both as in raster order. Stretch k of row y + 1 is prepared once
// row y is final up to two columns past it. n0 and n1 hold the prepared
// fields of the two rows; with a single stretch, the rows go one after the
// other.
//
// Pairs are the units of a wavefront, one per thread: the same lag holds
// between row y and row y - 1, the last row of the pair before. Stretch k
// of row y is prepared once row y - 1 has passed two columns beyond it,
// and this pair publishes row y + 1's progress stretch by stretch. The
// pair after reads this pair's rows only where they are final, and this
// pair reads its rows (in a stretch's preparation, at most two columns
// before the stretch) only where that pair, kept two columns behind this
// pair's published progress, has not written yet.
struct PairesNagao {
    const Image *Im1;
    Image *Im2;
    bool en_place;
    Vagues *vagues;
};

static void deux_lignes_nagao(const PairesNagao &m, Nagao &n0, Nagao &n1, int y, int unite)
{
    const Image *Im1 = m.Im1;
    const int w = Im1->width;
    const bool en_place = m.en_place;
    const Pixel *l0 = Im1->data + (size_t)y * w, *l1 = l0 + w;
    Pixel *s0 = m.Im2->data + (size_t)y * w, *s1 = s0 + w;
    // A last stretch of a single column would leave row y's last pixels,
    // after it, reading row y + 1 where its pass has already been: it
    // joins the one before.
    int nb = (w - 4 + TRONCON - 1) / TRONCON;
    if (nb > 1 && (w - 4) % TRONCON == 1)
        nb--;
    auto debut = [](int k) { return 2 + k * TRONCON; };
    auto fin = [w, nb](int k) { return k == nb - 1 ? w - 2 : 2 + (k + 1) * TRONCON; };
    attendre(*m.vagues, unite - 1, std::min(w, fin(0) + 2));
    for (int x = 0; x < 2; x++)
        s0[x] = nagao_bord(Im1, x, y);
    Passe p0{}, p1{};
    for (int k = 0; k <= nb; k++) {
        int a = 0, na = 0;
        if (k < nb) {
            a = debut(k);
            na = fin(k) - a;
            attendre(*m.vagues, unite - 1, std::min(w, fin(k) + 2));
            preparer_ligne_nagao(n0, w, l0, a, fin(k));
            p0 = passe_nagao(n0, l0, s0, a);
        } else {
            attendre(*m.vagues, unite - 1, w);
            for (int x = w - 2; x < w; x++)
                s0[x] = nagao_bord(Im1, x, y);
        }
        if (k == 0) {
            pixels(p0, a, na, p1, 0, 0, en_place);
            continue;
        }
        // Row y two columns into stretch k, then stretch k - 1 of row y + 1
        // can be prepared.
        const int seul = std::min(na, 2);
        pixels(p0, a, seul, p1, 0, 0, en_place);
        if (k == 1)
            for (int x = 0; x < 2; x++)
                s1[x] = nagao_bord(Im1, x, y + 1);
        const int b = debut(k - 1), nb1 = fin(k - 1) - b;
        preparer_ligne_nagao(n1, w, l1, b, fin(k - 1));
        p1 = passe_nagao(n1, l1, s1, b);
        // Two columns of row y + 1 (a stretch may have only one) make it
        // final up to the start of stretch k - 1 plus two: the pair after
        // may then prepare its stretch k - 2.
        const int deux = std::min(2, na - seul), deux1 = std::min(2, nb1);
        pixels(p0, a + seul, deux, p1, b, deux1, en_place);
        publier(*m.vagues, unite, b + deux1);
        pixels(p0, a + seul + deux, na - seul - deux, p1, b + deux1, nb1 - deux1, en_place);
        publier(*m.vagues, unite, fin(k - 1));
    }
    for (int x = w - 2; x < w; x++)
        s1[x] = nagao_bord(Im1, x, y + 1);
    publier(*m.vagues, unite, w);
}

// Pair `unite`: rows 2 + 2 unite and the next, with fields of its own on
// the thread's stack.
static void paire_nagao(void *contexte, int unite, int)
{
    Nagao n0, n1;
    deux_lignes_nagao(*(const PairesNagao *)contexte, n0, n1, 2 + 2 * unite, unite);
}

// One row whose neighbourhood lies inside, alone.
static void ligne_nagao(const Image *Im1, Image *Im2, int y, bool en_place)
{
    const int w = Im1->width;
    const Pixel *ligne = Im1->data + (size_t)y * w;
    Pixel *sortie = Im2->data + (size_t)y * w;
    Nagao n;
    for (int x = 0; x < 2; x++)
        sortie[x] = nagao_bord(Im1, x, y);
    for (int x0 = 2; x0 < w - 2; x0 += TRONCON) {
        const int x1 = std::min(x0 + TRONCON, w - 2);
        preparer_ligne_nagao(n, w, ligne, x0, x1);
        Passe p = passe_nagao(n, ligne, sortie, x0), vide{};
        pixels(p, x0, x1 - x0, vide, 0, 0, en_place);
    }
    for (int x = w - 2; x < w; x++)
        sortie[x] = nagao_bord(Im1, x, y);
}

// Scratch: the fields of two stretches per thread, on its stack; none
// grows with the image.
void filtre_de_Nagao(const Image *Im1, Image *Im2)
{
    const int w = Im1->width, h = Im1->height;
    if (w <= 0 || h <= 0)
        return;
    // Outputs are values of the windows, so a source of levels 0..255 stays
    // so in place. Other levels, and rows whose neighbourhood leaves the
    // image, take the plain loop's pixel.
    const bool octets = niveaux_octets(Im1);
    const bool en_place = Im1->data == Im2->data;
    auto lignes_simples = [&](int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < w; x++)
                Im2->data[x + (size_t)y * w] = octets ? nagao_bord(Im1, x, y) : valNagao(Im1, x, y);
    };
    if (!octets || w < 5 || h < 5) {
        lignes_simples(0, h);
        return;
    }
    // Rows 0 and 1, the pairs of rows with their neighbourhood inside, an
    // odd one alone, the last two rows.
    lignes_simples(0, 2);
    const int paires = (h - 4) / 2;
    // Each pair trails the one before by a stretch and two columns.
    const int fils = fils_pour(std::min((long long)w * h / PIXELS_PAR_FIL, (long long)w / (2 * TRONCON)));
    Vagues vagues;
    initialiser_vagues(vagues, fils);
    PairesNagao m = {Im1, Im2, en_place, &vagues};
    executer_taches(paires, fils, paire_nagao, &m);
    if ((h - 4) % 2 == 1)
        ligne_nagao(Im1, Im2, h - 3, en_place);
    lignes_simples(h - 2, h);
}

// ---------------------------------------------------------------------------
// Gradient norm and its stretch

#if defined(__x86_64__)
// Chooses the SSE2 loops of the norm, its stretch and the suppression (the
// generic vectors of four doubles compile poorly to SSE2).
bool contour_rapide_sse2 = true;
#else
bool contour_rapide_sse2 = false;
#endif

// Truncated norms of pixels [debut, fin): the plain formula, for the tail
// of the SSE2 pass and for the whole portable one.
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

#if defined(__x86_64__)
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

// First pass of the norm, eight pixels at a time: the same sqrt in double
// and the same truncation. The largest and smallest truncated norms are the
// truncations of the largest and smallest norms, which is what the running
// comparisons of the plain loop leave (amin no higher than its start, 9999).
// Returns the first pixel left to do.
static size_t normes_sse2(const Pixel *vx, const Pixel *vy, Pixel *ng, size_t n, int *tmax,
                          int *tmin)
{
    size_t i = 0;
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
        *tmax = m[k] > *tmax ? m[k] : *tmax;
        *tmin = -mm[k] < *tmin ? -mm[k] : *tmin;
    }
    for (int k = 0; k < 8; k++) {
        *tmax = c[k] > *tmax ? c[k] : *tmax;
        *tmin = cm[k] < *tmin ? cm[k] : *tmin;
    }
    return i;
}
#endif

// The norm's first pass: truncated norms, and the largest and smallest.
static void normes_tronquees(const Pixel *vx, const Pixel *vy, Pixel *ng, size_t n, int *amax,
                             int *amin)
{
    int tmax = 0, tmin = 9999;
    size_t i = 0;
#if defined(__x86_64__)
    if (contour_rapide_sse2)
        i = normes_sse2(vx, vy, ng, n, &tmax, &tmin);
#endif
    normes_simples(vx, vy, ng, i, n, &tmax, &tmin);
    *amax = tmax;
    *amin = tmin;
}

// The second pass of the norm: the stretch of each level from bas to haut,
// formed in extended precision once per level and looked up (the portable
// pass, and the SSE2 pass's tail and fallback).
struct Table_etirement {
    double alpha, beta;
    int bas, haut;
    const Pixel *t;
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

// The SSE2 stretch, in double on eight lanes. It is taken only after
// checking, level by level, that the double result truncates like the
// extended one; the few levels where it does not (such as amax = 800) are
// patched from the table, and with more of them, or a level outside the
// table, the lookup does it.
static const int MAX_PATCHES = 4;

// The levels of the table where the double stretch truncates otherwise;
// ok false when there are more than MAX_PATCHES of them.
struct Patches_etirement {
    bool ok;
    int n;
    Pixel niveau[MAX_PATCHES], valeur[MAX_PATCHES];
};

static Patches_etirement patches_etirement(const Table_etirement &e)
{
    Patches_etirement p = {true, 0, {}, {}};
    for (int v = e.bas; v <= e.haut; v++) {
        if ((Pixel)(long long)(e.alpha * v + e.beta) == e.t[v - e.bas])
            continue;
        if (p.n == MAX_PATCHES) {
            p.ok = false;
            return p;
        }
        p.niveau[p.n] = (Pixel)v;
        p.valeur[p.n++] = e.t[v - e.bas];
    }
    return p;
}

#if defined(__x86_64__)
static inline __m128i etirement_double(__m128i v, __m128d alpha, __m128d beta)
{
    const __m128i e0 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    const __m128i e1 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
    __m128i r[4];
    const __m128i m[4] = {e0, _mm_shuffle_epi32(e0, _MM_SHUFFLE(1, 0, 3, 2)), e1,
                          _mm_shuffle_epi32(e1, _MM_SHUFFLE(1, 0, 3, 2))};
    // Unrolled, so that r and m stay in registers.
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++)
        r[k] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(alpha, _mm_cvtepi32_pd(m[k])), beta));
    return _mm_packs_epi32(bas16(_mm_unpacklo_epi64(r[0], r[1])), bas16(_mm_unpacklo_epi64(r[2], r[3])));
}

static size_t etirer_vectoriel(const Table_etirement &e, const Patches_etirement &p, Pixel *ng, size_t n,
                               int *rmax)
{
    if (!p.ok)
        return 0;
    const int patches = p.n;
    const Pixel *niveau = p.niveau, *valeur = p.valeur;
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

// The stretch of n levels in place, the largest result into *rmax.
static void etirer_pixels(const Table_etirement &e, const Patches_etirement &p, Pixel *ng, size_t n,
                          int *rmax)
{
    size_t fait = 0;
#if defined(__x86_64__)
    if (contour_rapide_sse2)
        fait = etirer_vectoriel(e, p, ng, n, rmax);
#else
    (void)p;
#endif
    etirer_simple(e, ng, fait, n, rmax);
}

// The largest truncated norm of two Pixel components: sqrt(2 * 32768^2).
static const int NORME_MAX = 46340;

// The stretch of the truncated norms amin .. amax, after its trace lines.
// The stretch depends on the level only; a level outside amin..amax (a
// norm that wrapped in 16 bits) is stretched on its own.
static Table_etirement table_etirement(int amax, int amin)
{
    Table_etirement e;
    constantes_etirement(amax, amin, &e.alpha, &e.beta);
    static Pixel table[NORME_MAX + 1];
    e.bas = amin < amax ? amin : 0;
    e.haut = amax;
    for (int v = e.bas; v <= e.haut; v++)
        table[v - e.bas] = etirement(e.alpha, e.beta, v);
    e.t = table;
    return e;
}

// Both passes split freely: each pixel on its own, and the largest and
// smallest of slices combine in any order. Scratch: the stretch's table of
// levels, static, and none per pixel.
void Creer_Norme_Gradient(const Image *Vx, const Image *Vy, Image *NG, double *coef)
{
    const size_t n = (size_t)Vx->width * Vx->height;
    int amax_tranche[4 * MAX_FILS], amin_tranche[4 * MAX_FILS], rmax_tranche[4 * MAX_FILS];
    for (int k = 0; k < 4 * MAX_FILS; k++) {
        amax_tranche[k] = rmax_tranche[k] = 0;
        amin_tranche[k] = 9999;
    }
    par_tranches(n, [&](size_t debut, size_t fin, int i, int) {
        normes_tronquees(Vx->data + debut, Vy->data + debut, NG->data + debut, fin - debut,
                         &amax_tranche[i], &amin_tranche[i]);
    });
    int amax = 0, amin = 9999;
    for (int k = 0; k < 4 * MAX_FILS; k++) {
        amax = std::max(amax, amax_tranche[k]);
        amin = std::min(amin, amin_tranche[k]);
    }
    const Table_etirement e = table_etirement(amax, amin);
    const Patches_etirement patches = patches_etirement(e);
    par_tranches(n, [&](size_t debut, size_t fin, int i, int) {
        etirer_pixels(e, patches, NG->data + debut, fin - debut, &rmax_tranche[i]);
    });
    int rmax = 0;
    for (int k = 0; k < 4 * MAX_FILS; k++)
        rmax = std::max(rmax, rmax_tranche[k]);
    // The largest stretched level, no lower than the start value 0.
    *coef = coef_norme(rmax);
}

// ---------------------------------------------------------------------------
// Contour by non-maximum suppression

// The suppression at one pixel, NG already holding the rescaled norm there:
// the plain loop's steps, with the thresholds computed once per pass.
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

// One pixel with the mirrors and NG's inversion at that pixel: the border
// pixels.
static inline void contour_pixel_bord(const Image &Vx, const Image &Vy, const Image &NG,
                                      Image *Im_contour, int x, int y, const Seuils_direction &s)
{
    const size_t p = (size_t)y * Vx.width + x;
    NG.data[p] = (Pixel)(255 - NG.data[p]);
    contour_pixel(Vx, Vy, NG, Im_contour, x, y, s);
}

// Vx and Vy rows converted to double once (exactly), three rows in a ring,
// a stretch of columns at a time: row r in slot r % 3, columns x0 - 1 ..
// x0 + COLONNES_ANNEAU. The inner rows read their neighbours from there.
// On the thread's stack: no scratch grows with the image.
static const int COLONNES_ANNEAU = 1024;
static const int LARGEUR_ANNEAU = COLONNES_ANNEAU + 2;

struct Anneau_lignes {
    int x0;
    double x[3 * LARGEUR_ANNEAU], y[3 * LARGEUR_ANNEAU];
    const double *ligne_x(int r) const { return x + (size_t)(r % 3) * LARGEUR_ANNEAU; }
    const double *ligne_y(int r) const { return y + (size_t)(r % 3) * LARGEUR_ANNEAU; }
};

// Columns x0 - 1 .. x1 of row r.
static void charger_ligne(Anneau_lignes &a, const Image &Vx, const Image &Vy, int r, int x1)
{
    const size_t depart = (size_t)r * Vx.width + a.x0 - 1;
    const Pixel *sx = Vx.data + depart, *sy = Vy.data + depart;
    double *dx = a.x + (size_t)(r % 3) * LARGEUR_ANNEAU, *dy = a.y + (size_t)(r % 3) * LARGEUR_ANNEAU;
    for (int i = 0; i <= x1 - a.x0 + 1; i++) {
        dx[i] = sx[i];
        dy[i] = sy[i];
    }
}

// The inner pixels of a row, four at a time from x = 1, each lane with the
// division, products, sums and comparisons in double of the plain loop.
// cx and cy are the row in the ring; plus and moins the ring offsets of the
// rows below and above. A neighbour is read at the lane's own offset, from
// decalx and decaly as masks (-1 for true): (x + dx, y + dy) at d and
// (x - dx, y - dy) at e. Returns the first pixel left to do.
static inline __attribute__((always_inline)) ptrdiff_t
contour_ligne_impl(const double *cx, const double *cy, Pixel *ng, Pixel *out, ptrdiff_t w,
                   const Seuils_direction &s, int64_t plus, int64_t moins)
{
    const f64x4 zero = {};
    const f64x4 cxh = zero + s.cx_haut, cxb = zero + s.cx_bas;
    const f64x4 syh = zero + s.sy_haut, syb = zero + s.sy_bas;
    const i64x4 vplus = i64x4{} + plus, vmoins = i64x4{} + moins;
    const i64x4 lane = {0, 1, 2, 3};
    ptrdiff_t x = 1;
    for (; x + 4 <= w - 1; x += 4) {
        // Four levels in the low lanes, widened with their sign.
        const u16x8 inverse = 255 - charger4((const uint16_t *)ng + x);
        memcpy(ng + x, &inverse, 4 * sizeof(Pixel));
        const i32x4 n32 = (i32x4)melanger<0, 0, 1, 1, 2, 2, 3, 3>(inverse, inverse) >> 16;
        const f64x4 n = __builtin_convertvector(n32, f64x4);
        f64x4 a, b;
        memcpy(&a, cx + x, sizeof a);
        memcpy(&b, cy + x, sizeof b);
        // compox_vect_grad's quotient: 0 for a zero component whatever the
        // norm (0 / 0 is not NaN).
        const f64x4 ux = a == zero ? zero : a / n;
        const f64x4 uy = b == zero ? zero : b / n;
        const i64x4 gx = (i64x4)(ux > cxh), lx = (i64x4)(ux < cxb);
        const i64x4 gy = (i64x4)(uy > syh), ly = (i64x4)(uy < syb);
        const i64x4 d = lane + (lx - gx) + ((gy & vplus) | (ly & vmoins));
        const i64x4 e = lane + (gx - lx) + ((gy & vmoins) | (ly & vplus));
        const double *px = cx + x, *py = cy + x;
        const f64x4 ax1 = {px[d[0]], px[d[1]], px[d[2]], px[d[3]]};
        const f64x4 by1 = {py[d[0]], py[d[1]], py[d[2]], py[d[3]]};
        const f64x4 ax2 = {px[e[0]], px[e[1]], px[e[2]], px[e[3]]};
        const f64x4 by2 = {py[e[0]], py[e[1]], py[e[2]], py[e[3]]};
        const f64x4 k = a * ux + b * uy;
        const f64x4 k1 = ax1 * ux + by1 * uy, k2 = ax2 * ux + by2 * uy;
        // A comparison with a NaN is false.
        const i64x4 garde = (i64x4)(k >= k1) & (i64x4)(k >= k2);
        const i32x4 garde32 = voies<i32x4, 0, 2, 4, 6>((i32x8)garde);
        const i16x8 sortie = voies<i16x8, 0, 2, 4, 6, 0, 2, 4, 6>((i16x8)(n32 & garde32));
        memcpy(out + x, &sortie, 4 * sizeof(Pixel));
    }
    return x;
}

static ptrdiff_t contour_ligne_portable(const double *cx, const double *cy, Pixel *ng, Pixel *out,
                                        ptrdiff_t w, const Seuils_direction &s, int64_t plus,
                                        int64_t moins)
{
    return contour_ligne_impl(cx, cy, ng, out, w, s, plus, moins);
}

#if defined(__x86_64__)
// Chooses the AVX2 loops of the suppression's inner rows and of the
// gradient rows.
bool contour_rapide_avx2 = processeur_avx2();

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

// The same steps in SSE2, two lanes at a time.
static ptrdiff_t contour_ligne_sse2(const double *cx, const double *cy, Pixel *ng, Pixel *out,
                                    ptrdiff_t w, const Seuils_direction &s, int64_t plus,
                                    int64_t moins)
{
    const Decalages c = {_mm_set1_pd(s.cx_haut), _mm_set1_pd(s.cx_bas), _mm_set1_pd(s.sy_haut),
                         _mm_set1_pd(s.sy_bas),  _mm_set1_epi64x(plus),  _mm_set1_epi64x(moins)};
    ptrdiff_t x = 1;
    for (; x + 4 <= w - 1; x += 4) {
        const __m128i n16 =
            _mm_sub_epi16(_mm_set1_epi16(255), _mm_loadl_epi64((const __m128i *)(ng + x)));
        _mm_storel_epi64((__m128i *)(ng + x), n16);
        __m128d n0, n1;
        en_doubles(n16, &n0, &n1);
        const __m128i g = _mm_unpacklo_epi64(garde_paire(cx, cy, x, n0, c), garde_paire(cx, cy, x + 2, n1, c));
        _mm_storel_epi64((__m128i *)(out + x), _mm_and_si128(n16, _mm_packs_epi32(g, g)));
    }
    return x;
}

CIBLE_AVX2 static ptrdiff_t contour_ligne_avx2(const double *cx, const double *cy, Pixel *ng,
                                               Pixel *out, ptrdiff_t w, const Seuils_direction &s,
                                               int64_t plus, int64_t moins)
{
    return contour_ligne_impl(cx, cy, ng, out, w, s, plus, moins);
}
#else
bool contour_rapide_avx2 = false;
#endif

// Pixels x0 .. x1 - 1 (within 1 .. width - 2) of an inner row y: no
// mirror, the two neighbours one offset away on either side, and no branch
// on the noisy directions. The vector loops see the stretch as a row of
// its own whose pixel 1 is x0.
static void contour_ligne_interieure(const Anneau_lignes &anneau, const Image &Vx, const Image &Vy,
                                     const Image &NG, Image *Im_contour, int y, int x1,
                                     const Seuils_direction &s)
{
    const ptrdiff_t w = Vx.width, x0 = anneau.x0, l = x1 - x0 + 2;
    Pixel *ng = NG.data + y * w + x0 - 1, *out = Im_contour->data + y * w + x0 - 1;
    const double *cx = anneau.ligne_x(y), *cy = anneau.ligne_y(y);
    const int64_t plus = (long long)((y + 1) % 3 - y % 3) * LARGEUR_ANNEAU;
    const int64_t moins = (long long)((y + 2) % 3 - y % 3) * LARGEUR_ANNEAU;
    ptrdiff_t x;
#if defined(__x86_64__)
    if (contour_rapide_avx2)
        x = contour_ligne_avx2(cx, cy, ng, out, l, s, plus, moins);
    else if (contour_rapide_sse2)
        x = contour_ligne_sse2(cx, cy, ng, out, l, s, plus, moins);
    else
#endif
        x = contour_ligne_portable(cx, cy, ng, out, l, s, plus, moins);
    for (x += x0 - 1; x < x1; x++)
        contour_pixel_bord(Vx, Vy, NG, Im_contour, (int)x, y, s);
}

// Rows y0 .. y1 - 1, with the border pixels among them.
static void contour_lignes(const Image &Vx, const Image &Vy, const Image &NG, Image *Im_contour,
                           int y0, int y1, const Seuils_direction &s)
{
    const int w = Vx.width, hh = Vx.height;
    for (int y = y0; y < y1; y++) {
        if (y == 0 || y == hh - 1) {
            for (int x = 0; x < w; x++)
                contour_pixel_bord(Vx, Vy, NG, Im_contour, x, y, s);
            continue;
        }
        contour_pixel_bord(Vx, Vy, NG, Im_contour, 0, y, s);
        contour_pixel_bord(Vx, Vy, NG, Im_contour, w - 1, y, s);
    }
    Anneau_lignes anneau;
    const int i0 = std::max(y0, 1), i1 = std::min(y1, hh - 1);
    for (int x0 = 1; x0 < w - 1 && i0 < i1; x0 += COLONNES_ANNEAU) {
        const int x1 = std::min(x0 + COLONNES_ANNEAU, w - 1);
        anneau.x0 = x0;
        charger_ligne(anneau, Vx, Vy, i0 - 1, x1);
        charger_ligne(anneau, Vx, Vy, i0, x1);
        for (int y = i0; y < i1; y++) {
            charger_ligne(anneau, Vx, Vy, y + 1, x1);
            contour_ligne_interieure(anneau, Vx, Vy, NG, Im_contour, y, x1, s);
        }
    }
}

// Same result as the plain loop: NG is read at a pixel only while that pixel
// is processed, so its inversion can be done there, in the same pass; the
// neighbours are read from Vx and Vy alone. So every pixel is on its own,
// and rows split freely among threads. Components that share an array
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
    const int fils = fils_pour((long long)w * hh / PIXELS_PAR_FIL);
    const int tranches = std::min(hh, fils == 1 ? 1 : 4 * fils);
    en_parallele(tranches, fils, [&](int i, int) {
        contour_lignes(Vx, Vy, NG, Im_contour, (int)((long long)hh * i / tranches),
                       (int)((long long)hh * (i + 1) / tranches), s);
    });
}

// ---------------------------------------------------------------------------
// Sobel command and contour image from the source rows

// The gradient of a row from the source rows above (a), at (b) and below
// (c), already mirrored: exact integer sums, which are what the 3 x 3
// filter's single-precision running sums give (every partial sum is an
// integer below 8 * 32768 < 2^24), made absolute and kept to 16 bits as
// the filter's conversion does.
static inline Pixel composante_sobel(int g)
{
    return (Pixel)(g < 0 ? -g : g);
}

static inline void gradient_pixel(const Pixel *a, const Pixel *b, const Pixel *c, int x, int w, Pixel *vx,
                                  Pixel *vy)
{
    const int g = coordonnee_miroir(x - 1, w), d = coordonnee_miroir(x + 1, w);
    vx[x] = composante_sobel((a[d] + 2 * b[d] + c[d]) - (a[g] + 2 * b[g] + c[g]));
    vy[x] = composante_sobel((a[g] + 2 * a[x] + a[d]) - (c[g] + 2 * c[x] + c[d]));
}

static inline __attribute__((always_inline)) void
gradient_ligne_impl(const Pixel *__restrict a, const Pixel *__restrict b, const Pixel *__restrict c, int w,
                    Pixel *__restrict vx, Pixel *__restrict vy)
{
    for (int x = 1; x < w - 1; x++) {
        const int gx = (a[x + 1] + 2 * b[x + 1] + c[x + 1]) - (a[x - 1] + 2 * b[x - 1] + c[x - 1]);
        const int gy = (a[x - 1] + 2 * a[x] + a[x + 1]) - (c[x - 1] + 2 * c[x] + c[x + 1]);
        vx[x] = composante_sobel(gx);
        vy[x] = composante_sobel(gy);
    }
}

static void gradient_ligne_portable(const Pixel *a, const Pixel *b, const Pixel *c, int w, Pixel *vx, Pixel *vy)
{
    gradient_ligne_impl(a, b, c, w, vx, vy);
}

#if defined(__x86_64__)
CIBLE_AVX2 static void gradient_ligne_avx2(const Pixel *a, const Pixel *b, const Pixel *c, int w, Pixel *vx,
                                           Pixel *vy)
{
    gradient_ligne_impl(a, b, c, w, vx, vy);
}
#endif

static void gradient_ligne(const Pixel *a, const Pixel *b, const Pixel *c, int w, Pixel *vx, Pixel *vy)
{
#if defined(__x86_64__)
    if (contour_rapide_avx2)
        gradient_ligne_avx2(a, b, c, w, vx, vy);
    else
#endif
        gradient_ligne_portable(a, b, c, w, vx, vy);
    gradient_pixel(a, b, c, 0, w, vx, vy);
    if (w > 1)
        gradient_pixel(a, b, c, w - 1, w, vx, vy);
}

// The two passes over the source, in the same slices of rows: the first
// reads it only, for the largest and smallest truncated norms; the second
// writes the result row by row, in place when the destination is the
// source. A slice's row is rewritten only once the gradient rows that read
// it are made, so a slice reads its own rows before it rewrites them, and
// the source rows just outside it (at most four), which other threads
// rewrite, are kept by the first pass.
static const int GARDEES = 4;

struct Passe_sobel {
    const Image *src;
    Image *dst;
    bool contour;
    int w, hh, tranches;
    std::vector<Pixel> gardees;       // tranches * GARDEES rows
    std::vector<int> lignes_gardees;  // their source rows, -1 for none
    std::vector<Pixel> lignes_fil;    // per thread: the gradient ring and two rows
    std::vector<double> doubles_fil;  // per thread: the ring as doubles
    size_t pas;                       // the rows' stride in the scratch
};

static int debut_tranche(const Passe_sobel &p, int i)
{
    return (int)((long long)p.hh * i / p.tranches);
}

// Whether slice [y0, y1) makes gradient row r: its own rows, and for the
// suppression the rows just above and below it.
static bool ligne_faite(const Passe_sobel &p, int y0, int y1, int r)
{
    if (r < 0 || r >= p.hh)
        return false;
    return (r >= y0 && r < y1) || (p.contour && (r == y0 - 1 || r == y1));
}

static void garder_lignes(Passe_sobel &p, int i, int y0, int y1)
{
    int *lignes = &p.lignes_gardees[(size_t)i * GARDEES];
    int n = 0;
    for (int r : {y0 - 1, y0, y1 - 1, y1}) {
        if (!ligne_faite(p, y0, y1, r))
            continue;
        for (int q : {coordonnee_miroir(r - 1, p.hh), r, coordonnee_miroir(r + 1, p.hh)}) {
            if ((q >= y0 && q < y1) || std::find(lignes, lignes + n, q) != lignes + n)
                continue;
            lignes[n] = q;
            memcpy(&p.gardees[((size_t)i * GARDEES + n) * p.w], p.src->data + (size_t)q * p.w,
                   (size_t)p.w * sizeof(Pixel));
            n++;
        }
    }
}

// Source row q as slice i sees it.
static const Pixel *ligne_source(const Passe_sobel &p, int i, int y0, int y1, int q)
{
    if (p.dst->data != p.src->data || (q >= y0 && q < y1))
        return p.src->data + (size_t)q * p.w;
    const int *lignes = &p.lignes_gardees[(size_t)i * GARDEES];
    const int k = (int)(std::find(lignes, lignes + GARDEES, q) - lignes);
    return &p.gardees[((size_t)i * GARDEES + k) * p.w];
}

// A thread's rows: the gradient of rows r in slot r % 3, the truncated then
// stretched norms of one row, and the inverted ones that the suppression's
// vector loops take.
struct Lignes_fil {
    Pixel *vx, *vy, *norme, *inverse;
    double *dx, *dy;
};

static Lignes_fil lignes_fil(Passe_sobel &p, int fil)
{
    Pixel *l = &p.lignes_fil[(size_t)fil * 8 * p.pas];
    Lignes_fil f = {l, l + 3 * p.pas, l + 6 * p.pas, l + 7 * p.pas, nullptr, nullptr};
    if (p.contour) {
        f.dx = &p.doubles_fil[(size_t)fil * 6 * p.pas];
        f.dy = f.dx + 3 * p.pas;
    }
    return f;
}

static void faire_gradient(const Passe_sobel &p, const Lignes_fil &f, int i, int y0, int y1, int r)
{
    const size_t s = (size_t)(r % 3) * p.pas;
    gradient_ligne(ligne_source(p, i, y0, y1, coordonnee_miroir(r - 1, p.hh)), ligne_source(p, i, y0, y1, r),
                   ligne_source(p, i, y0, y1, coordonnee_miroir(r + 1, p.hh)), p.w, f.vx + s, f.vy + s);
    if (!p.contour)
        return;
    for (int x = 0; x < p.w; x++) {
        f.dx[s + x] = f.vx[s + x];
        f.dy[s + x] = f.vy[s + x];
    }
}

// The suppression at column x of a row whose gradient rows are v[1] (the
// row), v[0] and v[2] (the mirrored rows above and below) and whose
// stretched norm is n: contour_pixel's steps.
static inline Pixel suppression_pixel(const Pixel *const vx[3], const Pixel *const vy[3], const Image &dims,
                                      int x, Pixel n, const Seuils_direction &s)
{
    const Pixel a = vx[1][x], b = vy[1][x];
    const double ux = a == 0 ? 0.0 : (double)a / (double)n;
    const double uy = b == 0 ? 0.0 : (double)b / (double)n;
    const int dx = decalage(ux, s.cx_haut, s.cx_bas), dy = decalage(uy, s.sy_haut, s.sy_bas);
    const int x1 = Miroirx(&dims, x + dx), x2 = Miroirx(&dims, x - dx);
    const double k = a * ux + b * uy;
    const double k1 = vx[1 + dy][x1] * ux + vy[1 + dy][x1] * uy;
    const double k2 = vx[1 - dy][x2] * ux + vy[1 - dy][x2] * uy;
    return (k >= k1 && k >= k2) ? n : 0;
}

// Row y of the contour image into out, its stretched norms in f.norme.
static void suppression_ligne(const Passe_sobel &p, const Lignes_fil &f, int y, Pixel *out,
                              const Seuils_direction &s)
{
    const int w = p.w;
    const Image dims = {w, p.hh, 0, nullptr};
    const int rangs[3] = {Miroiry(&dims, y - 1) % 3, y % 3, Miroiry(&dims, y + 1) % 3};
    const Pixel *vx[3], *vy[3];
    for (int k = 0; k < 3; k++) {
        vx[k] = f.vx + (size_t)rangs[k] * p.pas;
        vy[k] = f.vy + (size_t)rangs[k] * p.pas;
    }
    ptrdiff_t x = 1;
    if (w >= 3) {
        for (int i = 0; i < w; i++)
            f.inverse[i] = (Pixel)(255 - f.norme[i]);
        const double *cx = f.dx + (size_t)rangs[1] * p.pas, *cy = f.dy + (size_t)rangs[1] * p.pas;
        const int64_t plus = (int64_t)(rangs[2] - rangs[1]) * (int64_t)p.pas;
        const int64_t moins = (int64_t)(rangs[0] - rangs[1]) * (int64_t)p.pas;
#if defined(__x86_64__)
        if (contour_rapide_avx2)
            x = contour_ligne_avx2(cx, cy, f.inverse, out, w, s, plus, moins);
        else if (contour_rapide_sse2)
            x = contour_ligne_sse2(cx, cy, f.inverse, out, w, s, plus, moins);
        else
#endif
            x = contour_ligne_portable(cx, cy, f.inverse, out, w, s, plus, moins);
    }
    for (; x < w - 1; x++)
        out[x] = suppression_pixel(vx, vy, dims, (int)x, f.norme[x], s);
    out[0] = suppression_pixel(vx, vy, dims, 0, f.norme[0], s);
    if (w > 1)
        out[w - 1] = suppression_pixel(vx, vy, dims, w - 1, f.norme[w - 1], s);
}

// The first pass over slice i: the rows to keep, then the truncated norms'
// extremes.
static void premiere_passe(Passe_sobel &p, int i, int fil, int *amax, int *amin)
{
    const int y0 = debut_tranche(p, i), y1 = debut_tranche(p, i + 1);
    if (p.dst->data == p.src->data)
        garder_lignes(p, i, y0, y1);
    const Lignes_fil f = lignes_fil(p, fil);
    for (int y = y0; y < y1; y++) {
        const Pixel *a = p.src->data + (size_t)coordonnee_miroir(y - 1, p.hh) * p.w;
        const Pixel *c = p.src->data + (size_t)coordonnee_miroir(y + 1, p.hh) * p.w;
        gradient_ligne(a, p.src->data + (size_t)y * p.w, c, p.w, f.vx, f.vy);
        int tmax, tmin;
        normes_tronquees(f.vx, f.vy, f.norme, (size_t)p.w, &tmax, &tmin);
        *amax = std::max(*amax, tmax);
        *amin = std::min(*amin, tmin);
    }
}

// The second pass over slice i: each row's gradient made one row ahead,
// before the row it reads is rewritten.
static void seconde_passe(Passe_sobel &p, int i, int fil, const Table_etirement &e,
                          const Patches_etirement &patches, const Seuils_direction &s, int *rmax)
{
    const int y0 = debut_tranche(p, i), y1 = debut_tranche(p, i + 1), w = p.w;
    const Lignes_fil f = lignes_fil(p, fil);
    if (ligne_faite(p, y0, y1, y0 - 1))
        faire_gradient(p, f, i, y0, y1, y0 - 1);
    faire_gradient(p, f, i, y0, y1, y0);
    for (int y = y0; y < y1; y++) {
        if (ligne_faite(p, y0, y1, y + 1))
            faire_gradient(p, f, i, y0, y1, y + 1);
        const size_t r = (size_t)(y % 3) * p.pas;
        int tmax, tmin;
        normes_tronquees(f.vx + r, f.vy + r, f.norme, (size_t)w, &tmax, &tmin);
        etirer_pixels(e, patches, f.norme, (size_t)w, rmax);
        Pixel *out = p.dst->data + (size_t)y * w;
        if (p.contour) {
            suppression_ligne(p, f, y, out, s);
        } else {
            for (int x = 0; x < w; x++)
                out[x] = (Pixel)(255 - f.norme[x]);
        }
    }
}

// The Sobel command's image (contour false: the inverted stretched norm) or
// the contour image, from Im1 into Im2, which may be Im1. Scratch: per
// thread, 8 rows of Pixel and for the contour 6 rows of double; per slice
// of rows, at most 4 rows kept.
static int sobel_en_deux_passes(const Image *Im1, Image *Im2, bool contour, double *coef)
{
    Passe_sobel p;
    p.src = Im1;
    p.dst = Im2;
    p.contour = contour;
    p.w = Im1->width;
    p.hh = Im1->height;
    p.pas = (size_t)p.w + 8;
    const int fils = fils_pour((long long)p.w * p.hh / PIXELS_PAR_FIL);
    p.tranches = std::min(p.hh, fils == 1 ? 1 : 4 * fils);
    const bool en_place = Im1->data == Im2->data;
    if (!allouer(p.lignes_fil, (size_t)fils * 8 * p.pas) ||
        (contour && !allouer(p.doubles_fil, (size_t)fils * 6 * p.pas)) ||
        (en_place && !allouer(p.gardees, (size_t)p.tranches * GARDEES * p.w)) ||
        !allouer(p.lignes_gardees, (size_t)p.tranches * GARDEES, -1))
        return -1;
    std::vector<int> amax_tranche(p.tranches, 0), amin_tranche(p.tranches, 9999), rmax_tranche(p.tranches, 0);
    en_parallele(p.tranches, fils,
                 [&](int i, int fil) { premiere_passe(p, i, fil, &amax_tranche[i], &amin_tranche[i]); });
    const int amax = *std::max_element(amax_tranche.begin(), amax_tranche.end());
    const int amin = *std::min_element(amin_tranche.begin(), amin_tranche.end());
    const Table_etirement e = table_etirement(amax, amin);
    const Patches_etirement patches = patches_etirement(e);
    const Seuils_direction s = seuils_direction();
    en_parallele(p.tranches, fils,
                 [&](int i, int fil) { seconde_passe(p, i, fil, e, patches, s, &rmax_tranche[i]); });
    // The largest stretched level, no lower than the start value 0.
    *coef = coef_norme(*std::max_element(rmax_tranche.begin(), rmax_tranche.end()));
    return 0;
}

int filtre_de_Sobel_rapide(const Image *Im1, Image *Im2, double *coef)
{
    return sobel_en_deux_passes(Im1, Im2, false, coef);
}

int contour_Sobel_rapide(const Image *Im1, Image *Im_contour)
{
    double coef;
    return sobel_en_deux_passes(Im1, Im_contour, true, &coef);
}

// ---------------------------------------------------------------------------
// Hysteresis thresholding

// Positions on the stack are (x, y) pairs, so that no division recovers
// them; an inner pixel examines its eight neighbours at fixed offsets (its
// own position is marked already and would return at once), a border pixel
// takes the mirrored nine.
static inline uint64_t position(int x, int y)
{
    return (uint64_t)(uint32_t)x << 32 | (uint32_t)y;
}

// The follower's rule, with the mark it leaves: 255, or SUIVI where the
// scan must tell a pixel the follower has marked (its neighbours examined
// already) from a level 255 of the contour image (a strong pixel not yet
// followed). With marque 255 it is suivre_pixel.
static const Pixel SUIVI = 256;

static inline bool suivre(Pixel *I, size_t p, Pixel Sb, Pixel marque)
{
    const Pixel v = I[p];
    if (v == 255 || v == marque)
        return false;
    if (v <= Sb) {
        I[p] = 0;
        return false;
    }
    I[p] = marque;
    return true;
}

static void examiner_voisins(const Image *Im, Pixel *I, int x, int y, Pixel Sb, Pixel marque,
                             std::vector<uint64_t> &pile)
{
    const int w = Im->width, hh = Im->height;
    if (x > 0 && x < w - 1 && y > 0 && y < hh - 1) {
        const size_t p = (size_t)y * w + x;
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                if ((i != 0 || j != 0) && suivre(I, p + (ptrdiff_t)j * w + i, Sb, marque))
                    pile.push_back(position(x + i, y + j));
        return;
    }
    for (int i = -1; i <= 1; i++) {
        const int xi = Miroirx(Im, x + i);
        for (int j = -1; j <= 1; j++) {
            const int yj = Miroiry(Im, y + j);
            if (suivre(I, (size_t)yj * w + xi, Sb, marque))
                pile.push_back(position(xi, yj));
        }
    }
}

static void propager(const Image *Im, Pixel *I, int x, int y, Pixel Sb, Pixel marque,
                     std::vector<uint64_t> &pile)
{
    examiner_voisins(Im, I, x, y, Sb, marque, pile);
    while (!pile.empty()) {
        const uint64_t q = pile.back();
        pile.pop_back();
        examiner_voisins(Im, I, (int)(q >> 32), (int)(uint32_t)q, Sb, marque, pile);
    }
}

// All eight lanes of a comparison true.
static inline bool toutes(i16x8 masque)
{
    uint64_t m[2];
    memcpy(m, &masque, sizeof m);
    return (m[0] & m[1]) == ~0ull;
}

// The scan goes by blocks of this many pixels of a row.
static const int PIXELS_PAR_BLOC = 32;

// A pixel that ends 0 whatever happens around it, and changes nothing
// around it: the scan drops it (below Sh), a follower drops it (at most Sb)
// and goes no further, and dropped it stays so, since 0 <= Sb and 0 < Sh.
// With other thresholds no pixel is taken for one.
static inline bool inerte(Pixel v, Pixel Sb, Pixel Sh)
{
    return Sb >= 0 && Sh >= 1 && v <= Sb && v < Sh && v != 255;
}

static inline bool compter_bloc_plein(const Pixel *p, Pixel Sb, Pixel Sh, size_t *k, bool *hors)
{
    const i16x8 bas = i16x8{} + Sb, haut = i16x8{} + Sh, marque = i16x8{} + 255, zero = {};
    i16x8 c = {}, actif = {}, dehors = {};
    for (int j = 0; j < PIXELS_PAR_BLOC / 8; j++) {
        i16x8 v;
        memcpy(&v, p + 8 * j, sizeof v);
        const i16x8 au_dessus = v > bas, deja = v == marque;
        c -= au_dessus & ~deja;
        actif |= au_dessus | (v >= haut) | deja;
        dehors |= (v < zero) | (v > marque);
    }
    uint64_t m[2], n[2], d[2];
    memcpy(m, &actif, sizeof m);
    memcpy(n, &c, sizeof n);
    memcpy(d, &dehors, sizeof d);
    // Four lanes of at most PIXELS_PAR_BLOC / 8 each per word.
    const uint64_t somme = n[0] + n[1];
    *k += (somme & 0xFFFF) + (somme >> 16 & 0xFFFF) + (somme >> 32 & 0xFFFF) + (somme >> 48);
    *hors = *hors || (d[0] | d[1]) != 0;
    return (m[0] | m[1]) != 0 || Sb < 0 || Sh < 1;
}

// Whether the n pixels at p hold one that is not inert; the count of those
// the follower may push added to *k, and *hors set if a level lies outside
// 0 .. 255. Without a branch per pixel, so that
// full blocks go by whole vectors.
static inline bool compter_bloc(const Pixel *p, int n, Pixel Sb, Pixel Sh, size_t *k, bool *hors)
{
    if (n == PIXELS_PAR_BLOC)
        return compter_bloc_plein(p, Sb, Sh, k, hors);
    unsigned c = 0;
    bool actif = false;
    for (int i = 0; i < n; i++) {
        c += p[i] > Sb && p[i] != 255;
        actif = actif || !inerte(p[i], Sb, Sh);
        *hors = *hors || p[i] < 0 || p[i] > 255;
    }
    *k += c;
    return actif;
}

// For each block of each row, whether it holds a pixel that is not inert;
// and room for every position the follower may push: each pixel is pushed
// at most once, when it is marked, and only a pixel above Sb and not 255
// can be. Both made before the scan, so that no allocation fails half way.
static bool preparer_scan(std::vector<uint64_t> &pile, std::vector<unsigned char> &actifs, const Image *Im,
                          Pixel Sb, Pixel Sh, bool *octets)
{
    const int w = Im->width, hh = Im->height, blocs = (w + PIXELS_PAR_BLOC - 1) / PIXELS_PAR_BLOC;
    if (!allouer(actifs, (size_t)blocs * hh))
        return false;
    std::atomic<size_t> total{0};
    std::atomic<bool> hors_tout{false};
    const int fils = fils_pour((long long)w * hh / PIXELS_PAR_TRANCHE);
    const int tranches = std::min(hh, fils == 1 ? 1 : 4 * fils);
    en_parallele(tranches, fils, [&](int i, int) {
        size_t k = 0;
        bool hors = false;
        for (int y = (int)((long long)hh * i / tranches); y < (int)((long long)hh * (i + 1) / tranches); y++) {
            const Pixel *ligne = Im->data + (size_t)y * w;
            for (int b = 0; b < blocs; b++)
                actifs[(size_t)y * blocs + b] =
                    compter_bloc(ligne + b * PIXELS_PAR_BLOC, std::min(PIXELS_PAR_BLOC, w - b * PIXELS_PAR_BLOC), Sb,
                                 Sh, &k, &hors);
        }
        total.fetch_add(k, std::memory_order_relaxed);
        if (hors)
            hors_tout.store(true, std::memory_order_relaxed);
    });
    *octets = !hors_tout.load();
    try {
        if (echec_allocation_test) {
            echec_allocation_test = false;
            throw std::bad_alloc();
        }
        pile.reserve(total.load());
        return true;
    } catch (const std::exception &) {
        message("ERREUR malloc (%zu)\n", total.load() * sizeof(uint64_t));
        return false;
    }
}

// Pixels x .. fin - 1 of row y: eight below Sh are dropped at once; a group
// holding a strong pixel is taken pixel by pixel, each read after the
// propagations before it.
static void scanner(const Image *Im, Pixel *I, int y, int x, int fin, Pixel Sb, Pixel Sh, Pixel marque,
                    std::vector<uint64_t> &pile)
{
    Pixel *ligne = I + (size_t)y * Im->width;
    const i16x8 haut = i16x8{} + Sh;
    while (x < fin) {
        if (x + 8 <= fin) {
            i16x8 v;
            memcpy(&v, ligne + x, sizeof v);
            if (toutes(v < haut)) {
                memset(ligne + x, 0, sizeof v);
                x += 8;
                continue;
            }
        }
        const int g = x + 8 < fin ? x + 8 : fin;
        for (; x < g; x++) {
            if (ligne[x] < Sh) {
                ligne[x] = 0;
            } else if (ligne[x] == SUIVI && marque == SUIVI) {
                ligne[x] = 255;
            } else {
                ligne[x] = 255;
                propager(Im, I, x, y, Sb, marque, pile);
            }
        }
    }
}

static inline void inverser_bloc(Pixel *q)
{
    for (int x = 0; x < PIXELS_PAR_BLOC; x++)
        q[x] = (Pixel)(255 - q[x]);
}

static inline void remplir_bloc(Pixel *q)
{
    for (int x = 0; x < PIXELS_PAR_BLOC; x++)
        q[x] = 255;
}

// The scan and its propagations keep their order, on one thread, and skip
// the blocks that hold inert pixels only: those end 0, which the final
// inversion, split among threads, writes as 255 there.
//
// Scratch: the stack, 8 bytes per pixel above Sb and not 255, at most 4
// times the image's bytes; one byte per block of 32 pixels.
int hysteresis_rapide(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height, blocs = (w + PIXELS_PAR_BLOC - 1) / PIXELS_PAR_BLOC;
    std::vector<uint64_t> pile;
    std::vector<unsigned char> actifs;
    bool octets;
    if (!preparer_scan(pile, actifs, Im_res, Sb, Sh, &octets))
        return -1;
    // A pixel the follower has marked needs no second examination when the
    // scan reaches it: its neighbours are 0 or marked and stay so, with
    // these thresholds. The mark must not be a level of the image.
    const Pixel marque = octets && Sb >= 0 && Sh >= 1 && Sh <= 255 ? SUIVI : 255;
    for (int y = 0; y < hh; y++) {
        const unsigned char *a = &actifs[(size_t)y * blocs];
        for (int b = 0; b < blocs; b++)
            if (a[b])
                scanner(&Im_contour, I, y, b * PIXELS_PAR_BLOC, std::min(w, (b + 1) * PIXELS_PAR_BLOC), Sb, Sh,
                        marque, pile);
    }
    const int fils = fils_pour((long long)w * hh / PIXELS_PAR_TRANCHE);
    const int tranches = std::min(hh, fils == 1 ? 1 : 4 * fils);
    en_parallele(tranches, fils, [&](int i, int) {
        for (int y = (int)((long long)hh * i / tranches); y < (int)((long long)hh * (i + 1) / tranches); y++) {
            Pixel *ligne = I + (size_t)y * w;
            const unsigned char *a = &actifs[(size_t)y * blocs];
            for (int b = 0; b < blocs; b++) {
                Pixel *q = ligne + b * PIXELS_PAR_BLOC;
                const int n = std::min(PIXELS_PAR_BLOC, w - b * PIXELS_PAR_BLOC);
                if (n < PIXELS_PAR_BLOC)
                    for (int x = 0; x < n; x++)
                        q[x] = a[b] ? (Pixel)(255 - q[x]) : (Pixel)255;
                else if (a[b])
                    inverser_bloc(q);
                else
                    remplir_bloc(q);
            }
        }
    });
    return 0;
}

void hysteresis(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    if (hysteresis_rapide(Im_contour, Im_res, Sb, Sh) != 0)
        hysteresis_reference(Im_contour, Im_res, Sb, Sh);
}
