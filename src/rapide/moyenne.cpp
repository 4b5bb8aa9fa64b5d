// Fast path of the mean (linear) filter.
//
// Each gives the same bytes as its plain loop (filtre_reference.cpp), in
// place in raster order included: every read sees the array as the plain
// loop would see it at that moment, mirrored positions too. A copy of
// pixels is made only where its values cannot change before they are read.
//
// - Separate destination: every pixel is independent, so rows are
//   converted to floats once (mirrored columns included) and 32 or 64
//   pixels are summed at once, each lane in its own window order.
// - In place: a wavefront over rows. Lane k filters row y0 + k at column
//   j - k * (b + 1) during step j, so each lane reads rows above that are
//   already final at every column of its window and rows below that are
//   still untouched. The lanes work in a skewed, transposed copy of the
//   band, where the values the K lanes need for one kernel term are K
//   consecutive floats, and a step's K outputs are consecutive too; every
//   output goes into the copy (and its mirrored images) as it is written,
//   and into the image up to 32 steps later, a cache line of its row at a
//   time: nothing reads it there sooner.
//   With equal coefficients the copy holds the products, so that a sum
//   takes no multiplication. The top and bottom b rows, whose windows fold
//   back onto rows of the bands, go pixel by pixel as units of the same
//   wavefront.
//
// Instruction sets: AVX2 or portable (corps_moyenne).
// Scratch: separate, min(t, h) rows of w + 2b + 64 floats per working
// thread, no more threads than h / min(t, h) (about twice the image's
// bytes); in place, per thread a window of the copy (88 KB for side 9),
// no more threads than bands; the mirror tables, w + h + 2t ints.
#include "rapide.h"

struct Vague;

// The mean's loops on one instruction set (corps_moyenne chooses them):
// an output row of a separate destination, a band of the in-place
// wavefront and the band's lanes.
struct Corps_moyenne {
    void (*ligne_separee)(const float *const *lignes, const float *coef, int t, int w, Pixel *sortie);
    void (*bande_vague)(Vague &v, int y0, int n, Vagues &vagues, int unite);
    int voies;
};

// One output pixel, summed in window order from the array as it is now.
// lignes[li] and cols[] are the mirror tables shifted by b.
static inline Pixel pixel_lineaire(const Pixel *data, int w, int b, const float *coef,
                                   const int *lignes, const int *cols, int x, int y)
{
    const int t = 2 * b + 1;
    float s = 0.0f;
    int n = 0;
    const bool dedans = x >= b && x < w - b;
    for (int li = 0; li < t; li++) {
        const Pixel *ligne = data + (size_t)lignes[(size_t)y + li] * w;
        if (dedans) {
            for (int ci = 0; ci < t; ci++, n++)
                s = s + (float)ligne[x - b + ci] * coef[n];
        } else {
            for (int ci = 0; ci < t; ci++, n++)
                s = s + (float)ligne[cols[(size_t)x + ci]] * coef[n];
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
    for (ptrdiff_t x = 0; x < w; x += L) {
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
        const int m = (int)std::min<ptrdiff_t>(L, w - x);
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
    void (*ligne)(const float *const *lignes, const float *coef, int t, int w, Pixel *sortie);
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
            const int r = c.lignes[(size_t)y + li], place = r % c.places;
            float *f = cache + place * c.largeur;
            if (en_cache[place] != r) {
                const Pixel *src = c.Im1->data + (size_t)r * w;
                for (size_t i = 0; i < (size_t)w + 2 * b; i++)
                    f[i] = (float)src[c.cols[i]];
                en_cache[place] = r;
            }
            fenetre[li] = f;
        }
        c.ligne(fenetre, c.fl->coef, t, w, c.Im2->data + (size_t)y * w);
    }
}

// Scratch: per working thread, min(t, h) rows of w + 2b + 64 floats, with
// no more threads than h / min(t, h) (about twice the image's bytes in
// all, whatever the thread count), and the mirror tables, w + h + 2t ints.
static int lineaire_separe(const Image *Im1, Image *Im2, const Filtre_lineaire *fl,
                           const int *lignes, const int *cols, const Corps_moyenne &corps)
{
    const int w = Im1->width, h = Im1->height, t = fl->taille, b = t / 2;
    // No more threads than slices, each slice at least min(t, h) rows: the
    // caches, min(t, h) rows per thread, then hold at most about twice the
    // image's bytes.
    const int fils = std::min(fils_pour((long long)w * h * t / (PIXELS_PAR_FIL * 3)), std::max(1, h / std::min(t, h)));
    CacheLignes c = {Im1, Im2, fl, lignes, cols, corps.ligne_separee, std::min(t, h), (size_t)w + 2 * b + 64, {}, {}, {}};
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

// The 8 x 8 words a[m][i] as c[i][m].
static inline __attribute__((always_inline)) void transposer8(const u16x8 *a, u16x8 *c)
{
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
    for (int i = 0; i < 8; i++)
        c[i] = (u16x8)(i % 2 ? melanger<1, 3>((u64x2)f[i / 2], (u64x2)f[i / 2 + 4])
                             : melanger<0, 2>((u64x2)f[i / 2], (u64x2)f[i / 2 + 4]));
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
    u16x8 g[8];
    transposer8(a, g);
    for (int i = 0; i < 8; i++) {
        f32x8 x = __builtin_convertvector((i16x8)g[i], f32x8);
        if (v.produits)
            x = x * v.c;
        memcpy(v.B + (size_t)(C + i - v.origine) * v.R + r0, &x, sizeof x);
    }
}

// Copy columns C0 .. C1 - 1 (multiples of 8), every row, from the array as
// it is when the band reaches them. Eight rows at a time across the
// columns: the rows' lines share a few cache sets on widths near a power
// of two, and would not stay while the other rows are read.
static void remplir_vague(const Vague &v, int y0, int C0, int C1)
{
    // The levels of the block after the next, on their way to the cache
    // while this one is filled: the band's rows are more streams than the
    // processor's prefetcher follows.
    for (int r = 0; r < v.R && y0 - v.b + r < v.h; r++) {
        const Pixel *ligne = v.data + (size_t)(y0 - v.b + r) * v.w;
        const int c = C1 + BLOC_VAGUE - v.b - r * v.d;
        for (int i = 0; i <= BLOC_VAGUE; i += 32)
            __builtin_prefetch(ligne + std::max(0, std::min(v.w - 1, c + i)));
    }
    for (int r0 = 0; r0 < v.R; r0 += 8) {
        for (int C = C0; C < C1; C += 8) {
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

// Columns of the copy read or written from step j on lie between j and
// j + 2b(d + 1), the last one a term reads; the window holds them, the
// block filled ahead, and room to slide by three blocks at once: under a
// hundred kilobytes, that stay in the processor's second-level cache
// beside the image rows the band reads and writes.
static inline int colonnes_fenetre(int b, int d)
{
    return 2 * b * (d + 1) + 4 * BLOC_VAGUE;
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
// (the low 16 bits of its magnitude are the level's), into niveaux (lane
// k at k; the image gets them from vider_sorties), into the copy's column
// (the other lanes keep what it holds) and into its mirrored images.
template <int NV, bool PRODUITS>
static inline __attribute__((always_inline)) void ecrire_etape(const Vague &v, const f32x8 *acc,
                                                               int j, int k_min, int k_max,
                                                               Pixel *niveaux)
{
    constexpr int K = 8 * NV;
    const int w = v.w, b = v.b, d = v.d;
    float *col = v.B + (size_t)(j + b + b * d - v.origine) * v.R + b;
    const bool partiel = k_min > 0 || k_max < K - 1;
    const f32x8 haut = f32x8{} + 2147483648.0f, bas = f32x8{} - 2147483648.0f;
    const i32x8 rang = {0, 1, 2, 3, 4, 5, 6, 7};
    i32x8 hors{};
    for (int q = 0; q < NV; q++) {
        const i32x8 bon = (acc[q] >= bas) & (acc[q] < haut);
        hors |= ~bon;
        const i32x8 e = __builtin_convertvector(bon ? acc[q] : f32x8{}, i32x8);
        const u32x8 u = (u32x8)e, m = e < 0 ? u32x8{} - u : u;
        const i32x8 n = (i32x8)(m << 16) >> 16;
        const i16x8 n16 = __builtin_convertvector(n, i16x8);
        memcpy(niveaux + 8 * q, &n16, sizeof n16);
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
            col[k] = PRODUITS ? (float)niveaux[k] * v.c : (float)niveaux[k];
        }
    }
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

// The outputs wait this many steps before they go to the image: a lane
// then writes a cache line's worth of its row at once. A band's rows are a
// row apart in memory, and on widths near a power of two their lines
// compete for a few sets of the caches: written a few pixels at a time,
// a line came back for each write.
static const int ETAPES_SORTIES = 32;

// Steps j0 .. j0 + m - 1 (m <= ETAPES_SORTIES) of rows y0 .. y0 + n - 1 into
// the image, from niveaux[s][k], the level of lane k at step j0 + s: lane
// k's levels are consecutive columns of its row from j0 - k d on, so eight
// lanes and eight steps at a time are transposed and each lane's row takes
// them in one store. The copy, not the image, serves the band's own reads of
// these pixels (its fill reads the band's rows only ahead of every lane),
// and the units below read them only once published: the stores may wait
// this long.
template <int NV>
static inline __attribute__((always_inline)) void vider_sorties(const Vague &v, const Pixel (*niveaux)[8 * NV],
                                                                int y0, int n, int j0, int m)
{
    const int w = v.w, d = v.d;
    for (int g = 0; g < NV && 8 * g < n; g++) {
        for (int s0 = 0; s0 < m; s0 += 8) {
            const int j = j0 + s0, l = std::min(8, m - s0);
            // Lanes 8g .. 8g + 7 at columns from j - (8g + 7) d to j + 7 - 8g d.
            if (j + l - 1 - 8 * g * d < 0 || j - (8 * g + 7) * d >= w)
                continue;
            u16x8 a[8], c[8];
            for (int s = 0; s < 8; s++)
                memcpy(&a[s], niveaux[s0 + s] + 8 * g, sizeof a[s]);
            transposer8(a, c);
            for (int i = 0; i < 8 && 8 * g + i < n; i++) {
                const int k = 8 * g + i, x0 = j - k * d;
                Pixel *ligne = v.data + (size_t)(y0 + k) * w;
                if (l == 8 && x0 >= 0 && x0 + 8 <= w) {
                    memcpy(ligne + x0, &c[i], sizeof c[i]);
                    continue;
                }
                for (int s = 0; s < l; s++)
                    if (x0 + s >= 0 && x0 + s < w)
                        ligne[x0 + s] = (Pixel)c[i][s];
            }
        }
    }
}

// The window sums of step j in the N vectors of lanes 8 q0 .. 8 (q0 + N)
// - 1, kept in registers. A sum starts from its first term: 0 + x is x, or
// +0 for -0, which truncates alike.
template <int N, bool PRODUITS>
static inline __attribute__((always_inline)) void sommes_vague(const Vague &v, int j, int q0,
                                                               f32x8 *acc)
{
    const int t = v.t, d = v.d, R = v.R;
    const float *p0 = v.B + (size_t)(j - v.origine) * R + 8 * q0;
    for (int q = 0; q < N; q++) {
        f32x8 x;
        memcpy(&x, p0 + 8 * q, sizeof x);
        if constexpr (PRODUITS)
            acc[q] = x;
        else
            acc[q] = x * v.coef[0];
    }
    for (int li = 0; li < t; li++) {
        const int ci0 = li == 0 ? 1 : 0;
        const float *p = v.B + (size_t)(j + ci0 + li * d - v.origine) * R + li + 8 * q0;
        const float *coef = v.coef + li * t + ci0;
        for (int ci = ci0; ci < t; ci++, p += R, coef++) {
            for (int q = 0; q < N; q++) {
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

// The same for the vectors q0 .. q1 only, while the band enters and leaves
// the rows; the others cleared (their lanes write nothing).
template <int NV, bool PRODUITS, int N = NV>
static inline __attribute__((always_inline)) void sommes_partielles(const Vague &v, int j, int q0,
                                                                    int q1, f32x8 *acc)
{
    if constexpr (N > 1) {
        if (q1 - q0 + 1 < N) {
            sommes_partielles<NV, PRODUITS, N - 1>(v, j, q0, q1, acc);
            return;
        }
    }
    f32x8 s[N];
    sommes_vague<N, PRODUITS>(v, j, q0, s);
    for (int q = 0; q < NV; q++)
        acc[q] = f32x8{};
    for (int q = 0; q < N; q++)
        acc[q0 + q] = s[q];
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
    // The levels of the last steps, by step, until vider_sorties stores them.
    Pixel niveaux[ETAPES_SORTIES][8 * NV] = {};
    for (int j = 0; j <= derniere_etape; j++) {
        remplir_devant(v, vagues, unite, y0, j, rempli);
        // Lane k is at column j - k * d: inside the row for
        // (j - w + 1) / d <= k <= j / d.
        const int k_min = j >= w ? (j - w + d) / d : 0;
        const int k_max = std::min(n - 1, j / d);
        f32x8 acc[NV];
        if (k_min < 8 && k_max >= 8 * NV - 8)
            sommes_vague<NV, PRODUITS>(v, j, 0, acc);
        else
            sommes_partielles<NV, PRODUITS>(v, j, k_min / 8, k_max / 8, acc);
        ecrire_etape<NV, PRODUITS>(v, acc, j, k_min, k_max, niveaux[j % ETAPES_SORTIES]);
        if (j % ETAPES_SORTIES == ETAPES_SORTIES - 1)
            vider_sorties<NV>(v, niveaux, y0, n, j - (ETAPES_SORTIES - 1), ETAPES_SORTIES);
        // The band's last row has done the columns before j - (n - 1) d + 1.
        if (j % BLOC_VAGUE == BLOC_VAGUE - 1 && j >= (n - 1) * d)
            publier(vagues, unite, std::min(w, j - (n - 1) * d + 1));
    }
    const int reste = (derniere_etape + 1) % ETAPES_SORTIES;
    if (reste > 0)
        vider_sorties<NV>(v, niveaux, y0, n, derniere_etape + 1 - reste, reste);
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
// rounded up to a block of 64 columns, 2b(b + 2) + 256) floats, with R =
// K + 2b rounded up to a multiple of 8 and K = 32 or 64 lanes (88
// kilobytes for side 9), and no more threads than units; and the mirror
// tables, w + h + 2t ints.
static int lineaire_en_place(Image *Im, const Filtre_lineaire *fl, const int *lignes,
                             const int *cols, const Corps_moyenne &corps)
{
    const int w = Im->width, h = Im->height, t = fl->taille, b = t / 2;
    if (w < t || h < t) {
        lignes_pixel_par_pixel(Im, Im, fl, lignes, cols, 0, h);
        return 0;
    }
    Vague v;
    v.data = Im->data;
    v.w = w;
    v.h = h;
    v.b = b;
    v.t = t;
    v.d = b + 1;
    v.K = corps.voies;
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
        corps.bande_vague(vf, y0, n, vagues, i);
    });
    return 0;
}

// The one place where the mean chooses its instruction set: AVX2, 64
// lanes in the wavefront, or the portable loops and 32 lanes.
static Corps_moyenne corps_moyenne(Jeu jeu)
{
#if defined(__x86_64__)
    if (jeu == AVX2)
        return {ligne_separee_avx2, bande_vague_avx2, 64};
#endif
    (void)jeu;
    return {ligne_separee_portable, bande_vague_portable, 32};
}

int filtreLineaire_rapide(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    const Corps_moyenne corps = corps_moyenne(jeu_filtres());
    if (Im1->width <= 0 || Im1->height <= 0)
        return 0;
    const int b = fl->taille / 2;
    std::vector<int> lignes, cols;
    if (!table_miroir(lignes, Im1->height, b) || !table_miroir(cols, Im1->width, b))
        return -1;
    // Side 1 reads only the pixel itself: in place and separate agree.
    if (Im1->data == Im2->data && fl->taille > 1)
        return lineaire_en_place(Im2, fl, lignes.data(), cols.data(), corps);
    return lineaire_separe(Im1, Im2, fl, lignes.data(), cols.data(), corps);
}
