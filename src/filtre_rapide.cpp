// Fast paths of the mean, median and Nagao filters. Each gives the same
// bytes as its plain loop in filtre.cpp, in place in raster order included:
// every read sees the array as the plain loop would see it at that moment,
// mirrored positions too. A copy of pixels is made only where its values
// cannot change before they are read.
//
// - Linear filter, separate destination: every pixel is independent, so
//   rows are converted to floats once (mirrored columns included) and 32 or
//   64 pixels are summed at once, each lane in its own window order.
// - Linear filter, in place: a wavefront over rows. Lane k filters row
//   y0 + k at column j - k * (b + 1) during step j, so each lane reads rows
//   above that are already final at every column of its window and rows
//   below that are still untouched. The lanes work in a skewed, transposed
//   copy of the band, where the values the K lanes need for one kernel term
//   are K consecutive floats; every output goes into the copy (and its
//   mirrored images) as it is written. The top and bottom b rows, whose
//   windows fold back onto rows of the band, take the per-pixel path.
// - Median on levels 0..255: a running histogram along each row, kept equal
//   to the window's current contents, the value just written included.
// - Nagao: direct offsets instead of valMiroir inside the image; the
//   windows that only read unchanged values are scored for the whole row
//   beforehand.
#include "filtre.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The processor's features may be read before libgcc's own constructor
// has filled them in: ask for them first.
bool processeur_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Chooses the AVX2 versions of the vector loops; the portable versions give
// the same bytes. Tests clear it to check the portable path.
bool filtre_rapide_avx2 = processeur_avx2();

// tab[i] is the mirrored coordinate of i - b, for i from 0 to n + 2b - 1.
static std::vector<int> table_miroir(int n, int b)
{
    std::vector<int> tab((size_t)n + 2 * (size_t)b);
    for (int i = 0; i < n + 2 * b; i++)
        tab[i] = coordonnee_miroir(i - b, n);
    return tab;
}

// The plain loop's conversion of a window sum to a level.
static inline Pixel tronque(float s)
{
    return (Pixel)std::abs((long long)s);
}

// ---------------------------------------------------------------------------
// Linear filter

typedef float f32x8 __attribute__((vector_size(32)));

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

static void ligne_separee_sse2(const float *const *lignes, const float *coef, int t, int w,
                               Pixel *sortie)
{
    ligne_separee_impl<4>(lignes, coef, t, w, sortie);
}

__attribute__((target("avx2"))) static void ligne_separee_avx2(const float *const *lignes,
                                                               const float *coef, int t, int w,
                                                               Pixel *sortie)
{
    ligne_separee_impl<8>(lignes, coef, t, w, sortie);
}

// Separate destination: the source does not change during the pass, so its
// rows may be converted ahead. The rows one output row needs span at most t
// consecutive rows (or the whole image when it has no more than t rows), so
// a cache of t rows indexed by row mod t never evicts one still in use.
static void lineaire_separe(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    const int w = Im1->width, h = Im1->height, t = fl->taille, b = t / 2;
    const std::vector<int> lignes = table_miroir(h, b), cols = table_miroir(w, b);
    const size_t largeur = (size_t)w + 2 * b + 64;
    std::vector<float> cache((size_t)t * largeur, 0.0f);
    std::vector<int> ligne_en_cache(t, -1);
    std::vector<const float *> fenetre(t);
    for (int y = 0; y < h; y++) {
        for (int li = 0; li < t; li++) {
            const int r = lignes[y + li], place = r % t;
            float *f = cache.data() + place * largeur;
            if (ligne_en_cache[place] != r) {
                const Pixel *src = Im1->data + (size_t)r * w;
                for (int i = 0; i < w + 2 * b; i++)
                    f[i] = (float)src[cols[i]];
                ligne_en_cache[place] = r;
            }
            fenetre[li] = f;
        }
        Pixel *sortie = Im2->data + (size_t)y * w;
        if (filtre_rapide_avx2)
            ligne_separee_avx2(fenetre.data(), fl->coef, t, w, sortie);
        else
            ligne_separee_sse2(fenetre.data(), fl->coef, t, w, sortie);
    }
}

// The in-place wavefront over one band of rows. The copy B holds R = K + 2b
// rows (image rows y0 - b .. y0 + K + b - 1) and the columns -b .. w + b - 1
// of each, mirrored ones included; row r is shifted right by r * d, and the
// layout is column-major: position (column c, row r) is
// B[(c + b + r * d) * R + r]. Lane k at step j then reads, for kernel term
// (li, ci), B[(j + ci + li * d) * R + li + k]: consecutive in k.
struct Vague {
    Pixel *data;
    int w, h, b, t, d, K, R;
    const float *coef;
    const int *cols;
    float *B;
};

static inline size_t place_vague(const Vague &v, int c, int r)
{
    return (size_t)(c + v.b + r * v.d) * v.R + r;
}

// Fills the copy from the array as it is when the band starts: rows above
// are final, the band and the rows below untouched. Rows past the image
// (last band) are read only by lanes that write nothing; they hold zeros.
static void remplir_vague(const Vague &v, int y0)
{
    for (int r = 0; r < v.R; r++) {
        const int yr = y0 - v.b + r;
        for (int c = -v.b; c < v.w + v.b; c++)
            v.B[place_vague(v, c, r)] =
                yr < v.h ? (float)v.data[(size_t)yr * v.w + v.cols[c + v.b]] : 0.0f;
    }
}

// Writes an output into the image and into the copy, at its own column and
// at the mirrored columns that read it, so later reads see the new value.
static inline void ecrire_vague(const Vague &v, int y, int x, int r, Pixel p)
{
    v.data[(size_t)y * v.w + x] = p;
    const float f = (float)p;
    v.B[place_vague(v, x, r)] = f;
    if (x >= 1 && x <= v.b)
        v.B[place_vague(v, -x, r)] = f;
    if (x >= v.w - v.b)
        v.B[place_vague(v, 2 * v.w - 1 - x, r)] = f;
}

// Rows y0 .. y0 + n - 1 (n <= K) of the band. Every lane computes at every
// step; only lanes inside the image write.
template <int NV>
static inline __attribute__((always_inline)) void bande_vague_impl(const Vague &v, int y0, int n)
{
    constexpr int K = 8 * NV;
    const int t = v.t, d = v.d, R = v.R, w = v.w;
    const int derniere_etape = w - 1 + (n - 1) * d;
    for (int j = 0; j <= derniere_etape; j++) {
        f32x8 acc[NV];
        for (int q = 0; q < NV; q++)
            acc[q] = f32x8{};
        int m = 0;
        for (int li = 0; li < t; li++) {
            const float *p = v.B + (size_t)(j + li * d) * R + li;
            for (int ci = 0; ci < t; ci++, m++, p += R) {
                const float k = v.coef[m];
                for (int q = 0; q < NV; q++) {
                    f32x8 x;
                    memcpy(&x, p + 8 * q, sizeof x);
                    acc[q] = acc[q] + x * k;
                }
            }
        }
        float s[K];
        memcpy(s, acc, sizeof s);
        // Lane k is at column j - k * d: inside the row for
        // (j - w + 1) / d <= k <= j / d.
        const int k_min = j >= w ? (j - w + d) / d : 0;
        const int k_max = std::min(n - 1, j / d);
        for (int k = k_min; k <= k_max; k++)
            ecrire_vague(v, y0 + k, j - k * d, k + v.b, tronque(s[k]));
    }
}

static void bande_vague_sse2(const Vague &v, int y0, int n)
{
    bande_vague_impl<4>(v, y0, n);
}

__attribute__((target("avx2"))) static void bande_vague_avx2(const Vague &v, int y0, int n)
{
    bande_vague_impl<8>(v, y0, n);
}

// In place. The wavefront needs a full window inside the image in both
// directions (at least t columns and one row whose window does not fold
// back); smaller images go pixel by pixel.
static void lineaire_en_place(Image *Im, const Filtre_lineaire *fl)
{
    const int w = Im->width, h = Im->height, t = fl->taille, b = t / 2;
    const std::vector<int> lignes = table_miroir(h, b), cols = table_miroir(w, b);
    if (w < t || h < t) {
        lignes_pixel_par_pixel(Im, Im, fl, lignes.data(), cols.data(), 0, h);
        return;
    }
    lignes_pixel_par_pixel(Im, Im, fl, lignes.data(), cols.data(), 0, b);
    const bool avx2 = filtre_rapide_avx2;
    Vague v;
    v.data = Im->data;
    v.w = w;
    v.h = h;
    v.b = b;
    v.t = t;
    v.d = b + 1;
    v.K = avx2 ? 64 : 32;
    v.R = v.K + 2 * b;
    v.coef = fl->coef;
    v.cols = cols.data();
    const size_t colonnes = (size_t)w + 2 * b + (size_t)(v.R - 1) * v.d;
    // Zeros outside the band's skewed rows stay zeros: no lane that writes
    // reads them.
    std::vector<float> B(colonnes * v.R, 0.0f);
    v.B = B.data();
    for (int y0 = b; y0 < h - b; y0 += v.K) {
        const int n = std::min(v.K, h - b - y0);
        remplir_vague(v, y0);
        if (avx2)
            bande_vague_avx2(v, y0, n);
        else
            bande_vague_sse2(v, y0, n);
    }
    lignes_pixel_par_pixel(Im, Im, fl, lignes.data(), cols.data(), h - b, h);
}

void filtreLineaire(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    if (Im1->width <= 0 || Im1->height <= 0)
        return;
    // Side 1 reads only the pixel itself: in place and separate agree.
    if (Im1->data == Im2->data && fl->taille > 1)
        lineaire_en_place(Im2, fl);
    else
        lineaire_separe(Im1, Im2, fl);
}

// ---------------------------------------------------------------------------
// Median filter

// Min and max that GCC compiles to conditional moves, not branches: on
// random levels every branch of a median network is a coin toss.
static inline int plus_petit(int a, int b)
{
    return a < b ? a : b;
}

static inline int plus_grand(int a, int b)
{
    return a < b ? b : a;
}

static inline void trier3(int &a, int &b, int &c)
{
    const int lo = plus_petit(a, b), hi = plus_grand(a, b);
    a = plus_petit(lo, c);
    const int m = plus_grand(lo, c);
    b = plus_petit(m, hi);
    c = plus_grand(m, hi);
}

// Fifth smallest of nine: with the three triples sorted, it is the median
// of the largest of the minima, the median of the medians and the smallest
// of the maxima.
static inline Pixel mediane9(const Pixel *v)
{
    int a0 = v[0], a1 = v[1], a2 = v[2], b0 = v[3], b1 = v[4], b2 = v[5];
    int c0 = v[6], c1 = v[7], c2 = v[8];
    trier3(a0, a1, a2);
    trier3(b0, b1, b2);
    trier3(c0, c1, c2);
    int lo = plus_grand(plus_grand(a0, b0), c0);
    int mi = b1, hi = plus_petit(plus_petit(a2, b2), c2);
    int x = a1, z = c1;
    trier3(x, mi, z);
    trier3(lo, mi, hi);
    return (Pixel)mi;
}


// True when every pixel lies in 0..255, where trier sorts fully and the
// median is the middle of the sorted window.
static bool niveaux_octets(const Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    int bas = 0, haut = 255;
    for (size_t i = 0; i < n; i++) {
        bas = std::min(bas, (int)Im->data[i]);
        haut = std::max(haut, (int)Im->data[i]);
    }
    return bas >= 0 && haut <= 255;
}

// Running median of one row. hist holds the window's current contents,
// med the median and sous the count of values below it; a window whose
// columns fold back through the mirror is counted from scratch.
struct Mediane {
    int hist[256];
    int med, sous, rang;
};

static void recentrer(Mediane &m)
{
    while (m.sous > m.rang) {
        m.med--;
        m.sous -= m.hist[m.med];
    }
    while (m.sous + m.hist[m.med] <= m.rang) {
        m.sous += m.hist[m.med];
        m.med++;
    }
}

static void compter_fenetre(Mediane &m, const Pixel *const *rangs, int t, const int *cols, int x)
{
    memset(m.hist, 0, sizeof m.hist);
    for (int li = 0; li < t; li++)
        for (int ci = 0; ci < t; ci++)
            m.hist[rangs[li][cols[x + ci]]]++;
    m.med = 0;
    m.sous = 0;
    recentrer(m);
}

static void mediane_histogramme(const Image *Im1, Image *Im2, int t)
{
    const int w = Im1->width, h = Im1->height, b = t / 2;
    const std::vector<int> lignes = table_miroir(h, b), cols = table_miroir(w, b);
    const bool en_place = Im1->data == Im2->data;
    std::vector<const Pixel *> rangs(t);
    Mediane m;
    m.rang = t * t / 2;
    for (int y = 0; y < h; y++) {
        // Window rows that are row y itself (more than one where the mirror
        // folds back onto it): each sees the pixel just rewritten.
        int repetitions = 0;
        for (int li = 0; li < t; li++) {
            rangs[li] = Im1->data + (size_t)lignes[y + li] * w;
            repetitions += lignes[y + li] == y;
        }
        for (int x = 0; x < w; x++) {
            if (x <= b || x + b >= w) {
                compter_fenetre(m, rangs.data(), t, cols.data(), x);
            } else {
                int sous = m.sous;
                for (int li = 0; li < t; li++) {
                    const int ancien = rangs[li][x - 1 - b], nouveau = rangs[li][x + b];
                    m.hist[ancien]--;
                    m.hist[nouveau]++;
                    sous += (nouveau < m.med) - (ancien < m.med);
                }
                m.sous = sous;
                recentrer(m);
            }
            Pixel *p = Im2->data + (size_t)y * w + x;
            // In place, the pixel just written is in the next window; its
            // columns then stay inside the image, so it counts once per
            // window row on row y.
            if (en_place && x >= b && x + 1 + b < w) {
                const int ancien = *p;
                m.hist[ancien] -= repetitions;
                m.hist[m.med] += repetitions;
                m.sous -= repetitions * (ancien < m.med);
            }
            *p = (Pixel)m.med;
        }
    }
}

// Side 3: the fifth smallest of the nine values read as the plain loop
// reads them, through the mirror only at the edges; cheaper than keeping
// a histogram for so small a window.
static void mediane_3x3(const Image *Im1, Image *Im2)
{
    const int w = Im1->width, h = Im1->height;
    const std::vector<int> lignes = table_miroir(h, 1), cols = table_miroir(w, 1);
    Pixel tab[9];
    for (int y = 0; y < h; y++) {
        const Pixel *r[3];
        for (int li = 0; li < 3; li++)
            r[li] = Im1->data + (size_t)lignes[y + li] * w;
        Pixel *sortie = Im2->data + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            const bool dedans = x >= 1 && x + 1 < w;
            for (int li = 0; li < 3; li++)
                for (int ci = 0; ci < 3; ci++)
                    tab[li * 3 + ci] = r[li][dedans ? x - 1 + ci : cols[x + ci]];
            sortie[x] = mediane9(tab);
        }
    }
}

void filtreMedian(const Image *Im1, Image *Im2, int taille_matrice)
{
    if (Im1->width <= 0 || Im1->height <= 0)
        return;
    if (taille_matrice == 1) {
        // The median of one value is that value, whatever its level.
        if (Im1->data != Im2->data)
            memcpy(Im2->data, Im1->data, (size_t)Im1->width * Im1->height * sizeof(Pixel));
        return;
    }
    if (!niveaux_octets(Im1)) {
        filtreMedian_reference(Im1, Im2, taille_matrice);
        return;
    }
    if (taille_matrice == 3)
        mediane_3x3(Im1, Im2);
    else
        mediane_histogramme(Im1, Im2, taille_matrice);
}

// ---------------------------------------------------------------------------
// Nagao filter

// Score of one window: the low 16 bits of the sum of squared deviations
// from the truncated mean, as valVariance.
static inline Pixel score_nagao(const Pixel *v)
{
    int s = 0;
    for (int j = 0; j < 9; j++)
        s += v[j];
    const Pixel moy = (Pixel)(s / 9);
    uint32_t q = 0;
    for (int j = 0; j < 9; j++) {
        const uint32_t e = (uint32_t)(moy - v[j]);
        q += e * e;
    }
    return (Pixel)(uint16_t)q;
}

// The chosen window's output: trier's middle value. trier sorts fully only
// values below 256; beyond, its own order decides.
static inline Pixel sortie_nagao(Pixel *v, bool octets)
{
    if (octets)
        return mediane9(v);
    trier(v, 9);
    return valMedian(v, 9);
}

// Lowest score, the lowest index winning ties.
static inline int choisir(const Pixel *var)
{
    Pixel min = var[0];
    int k = 0;
    for (int i = 1; i < 9; i++) {
        if (var[i] < min) {
            min = var[i];
            k = i;
        }
    }
    return k;
}

// A pixel whose 5 x 5 neighbourhood leaves the image: every read through
// the mirror.
static Pixel nagao_miroir(const Image *Im, int x, int y, bool octets)
{
    Pixel tab[9][9], var[9];
    for (int i = 0; i < 9; i++) {
        for (int j = 0; j < 9; j++)
            tab[i][j] = valMiroir(Im, x + Px[i][j], y + Py[i][j]);
        var[i] = score_nagao(tab[i]);
    }
    return sortie_nagao(tab[choisir(var)], octets);
}

static bool niveaux_sous_256(const Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    int haut = 255;
    for (size_t i = 0; i < n; i++)
        haut = std::max(haut, (int)Im->data[i]);
    return haut <= 255;
}

// Score from the sum s and the sum of squares q of the nine values:
// sum (moy - v)^2 = 9 moy^2 - 2 moy s + q, exact modulo 2^32, so its low 16
// bits are valVariance's.
static inline Pixel score_sommes(int s, uint32_t q)
{
    const uint32_t moy = (uint32_t)(Pixel)(s / 9);
    return (Pixel)(uint16_t)(9u * moy * moy - 2u * moy * (uint32_t)s + q);
}

// During the pass over row y, the rows above are final and the rows below
// untouched; on row y the pixels left of x are already rewritten. So a
// window that reads row y only at x and to its right sees the same values
// whenever it is read in the pass: such windows (static) are scored for the
// whole row before it starts. The other windows (dynamic) read their row-y
// entries at the pixel's turn; the rest of their sums is prepared ahead.
// The row work runs on levels 0..255 in 16-bit lanes: a sum of nine levels
// fits, and the scores need only the low 16 bits of the squares.
struct Nagao {
    int off[9][9]; // offsets of window i's values from the pixel's address
    int idx[9][9]; // their places in the 5 x 5 neighbourhood, row by row
    int statiques[9], nb_statiques;
    int dynamiques[9], nb_dynamiques;
    int vif[9][9], nb_vif[9];   // a dynamic window's entries on row y
    int fixe[9][9], nb_fixe[9]; // its entries on the other rows (places)
    int w;
    std::vector<Pixel> meilleur_score; // best static window of each column
    std::vector<int16_t> meilleur;
    std::vector<uint16_t> somme[9]; // the fixed part of each dynamic window
    std::vector<uint16_t> carres[9];
};

static void preparer_nagao(Nagao &n, int w)
{
    n.w = w;
    n.nb_statiques = n.nb_dynamiques = 0;
    for (int i = 0; i < 9; i++) {
        bool statique = true;
        n.nb_vif[i] = n.nb_fixe[i] = 0;
        for (int j = 0; j < 9; j++) {
            n.off[i][j] = Py[i][j] * w + Px[i][j];
            n.idx[i][j] = (Py[i][j] + 2) * 5 + Px[i][j] + 2;
            if (Py[i][j] == 0) {
                n.vif[i][n.nb_vif[i]++] = Px[i][j];
                statique = statique && Px[i][j] >= 0;
            } else {
                n.fixe[i][n.nb_fixe[i]++] = n.idx[i][j];
            }
        }
        if (statique) {
            n.statiques[n.nb_statiques++] = i;
        } else {
            n.dynamiques[n.nb_dynamiques++] = i;
            n.somme[i].resize(w);
            n.carres[i].resize(w);
        }
    }
    n.meilleur_score.resize(w);
    n.meilleur.resize(w);
}

// The row work for columns x .. x + L - 1, with L lanes of type V (a 16-bit
// vector or a scalar): v and c are the neighbourhood's levels and squares.
template <typename V, typename S>
static inline __attribute__((always_inline)) void colonnes_nagao(Nagao &n, const V *v, const V *c,
                                                                 int x)
{
    S meilleur_score{}, meilleur{};
    for (int a = 0; a < n.nb_statiques; a++) {
        const int i = n.statiques[a];
        V s = v[n.idx[i][0]], q = c[n.idx[i][0]];
        for (int j = 1; j < 9; j++) {
            s += v[n.idx[i][j]];
            q += c[n.idx[i][j]];
        }
        const V moy = s / 9;
        const S score = (S)(V)(9 * moy * moy - 2 * moy * s + q);
        // Static windows come in index order: a later one wins only with a
        // strictly lower score.
        if (a == 0) {
            meilleur_score = score;
            meilleur = meilleur + (int16_t)i;
        } else {
            const auto mieux = score < meilleur_score;
            meilleur_score = mieux ? score : meilleur_score;
            meilleur = mieux ? (S)(meilleur - meilleur + (int16_t)i) : meilleur;
        }
    }
    memcpy(&n.meilleur_score[x], &meilleur_score, sizeof meilleur_score);
    memcpy(&n.meilleur[x], &meilleur, sizeof meilleur);
    for (int a = 0; a < n.nb_dynamiques; a++) {
        const int i = n.dynamiques[a];
        V s{}, q{};
        for (int j = 0; j < n.nb_fixe[i]; j++) {
            s += v[n.fixe[i][j]];
            q += c[n.fixe[i][j]];
        }
        memcpy(&n.somme[i][x], &s, sizeof s);
        memcpy(&n.carres[i][x], &q, sizeof q);
    }
}

typedef uint16_t u16x16 __attribute__((vector_size(32)));
typedef int16_t i16x16 __attribute__((vector_size(32)));

// Columns 2 .. w - 3 by blocks of 16, the last block moved left to end at
// w - 3 (its overlap is computed twice, with the same result); w >= 20.
static inline __attribute__((always_inline)) void ligne_nagao_impl(Nagao &n, const Pixel *ligne)
{
    const int w = n.w;
    for (int x0 = 2; x0 < w - 2; x0 += 16) {
        const int x = std::min(x0, w - 2 - 16);
        u16x16 v[25], c[25];
        for (int dy = 0; dy < 5; dy++) {
            for (int dx = 0; dx < 5; dx++) {
                u16x16 e;
                memcpy(&e, ligne + (ptrdiff_t)(dy - 2) * w + x + dx - 2, sizeof e);
                v[dy * 5 + dx] = e;
                c[dy * 5 + dx] = e * e;
            }
        }
        colonnes_nagao<u16x16, i16x16>(n, v, c, x);
    }
}

static void ligne_nagao_sse2(Nagao &n, const Pixel *ligne)
{
    ligne_nagao_impl(n, ligne);
}

__attribute__((target("avx2"))) static void ligne_nagao_avx2(Nagao &n, const Pixel *ligne)
{
    ligne_nagao_impl(n, ligne);
}

// The work of row y that does not depend on its rewritten pixels, for the
// columns 2 .. w - 3.
static void preparer_ligne_nagao(Nagao &n, const Pixel *ligne)
{
    const int w = n.w;
    if (w < 20) {
        for (int x = 2; x < w - 2; x++) {
            uint16_t v[25], c[25];
            for (int dy = 0; dy < 5; dy++) {
                for (int dx = 0; dx < 5; dx++) {
                    const uint16_t e = (uint16_t)ligne[(ptrdiff_t)(dy - 2) * w + x + dx - 2];
                    v[dy * 5 + dx] = e;
                    c[dy * 5 + dx] = (uint16_t)(e * e);
                }
            }
            colonnes_nagao<uint16_t, int16_t>(n, v, c, x);
        }
    } else if (filtre_rapide_avx2) {
        ligne_nagao_avx2(n, ligne);
    } else {
        ligne_nagao_sse2(n, ligne);
    }
}

// Pixel x of row y (2 <= x < w - 2): the dynamic windows are completed from
// the array as it is now and compared with the best static one; on equal
// scores the lower index wins, as in the plain loop's scan.
// The windows of Px and Py have four dynamic windows, each with three
// entries on row y; fixed counts let the loops unroll.
const int NB_DYNAMIQUES = 4, NB_VIFS = 3;

static bool forme_attendue(const Nagao &n)
{
    bool oui = n.nb_dynamiques == NB_DYNAMIQUES;
    for (int a = 0; a < n.nb_dynamiques; a++)
        oui = oui && n.nb_vif[n.dynamiques[a]] == NB_VIFS;
    return oui;
}

static inline Pixel pixel_nagao(const Nagao &n, const Pixel *p, int x)
{
    // Score and index in one key: the smallest key is the lowest score,
    // the lowest index among equal ones, and a min has no branch to
    // mispredict.
    int cle = (n.meilleur_score[x] + 32768) << 4 | n.meilleur[x];
    for (int a = 0; a < NB_DYNAMIQUES; a++) {
        const int i = n.dynamiques[a];
        int s = n.somme[i][x], q = n.carres[i][x];
        for (int e = 0; e < NB_VIFS; e++) {
            const int v = p[n.vif[i][e]];
            s += v;
            q += v * v;
        }
        const int moy = s / 9;
        const Pixel score = (Pixel)(uint16_t)(9 * moy * moy - 2 * moy * s + q);
        cle = plus_petit(cle, (score + 32768) << 4 | i);
    }
    const int *off = n.off[cle & 15];
    Pixel tab[9];
    for (int j = 0; j < 9; j++)
        tab[j] = p[off[j]];
    return mediane9(tab);
}

// Row y from column 2 to w - 3, in order.
static void ligne_nagao(const Nagao &n, const Pixel *ligne, Pixel *sortie)
{
    for (int x = 2; x < n.w - 2; x++)
        sortie[x] = pixel_nagao(n, ligne + x, x);
}

// A pixel inside, on images with levels outside 0..255: the plain loop's
// windows through offsets from its address.
static Pixel nagao_direct(const Pixel *p, const int (*off)[9], bool sous_256)
{
    Pixel tab[9][9], var[9];
    for (int i = 0; i < 9; i++) {
        for (int j = 0; j < 9; j++)
            tab[i][j] = p[off[i][j]];
        var[i] = score_nagao(tab[i]);
    }
    return sortie_nagao(tab[choisir(var)], sous_256);
}

void filtre_de_Nagao(const Image *Im1, Image *Im2)
{
    const int w = Im1->width, h = Im1->height;
    if (w <= 0 || h <= 0)
        return;
    // Outputs are values of the windows, so a source of levels 0..255 (or
    // below 256) stays so in place.
    const bool octets = niveaux_octets(Im1), sous_256 = octets || niveaux_sous_256(Im1);
    Nagao n;
    preparer_nagao(n, w);
    const bool par_lignes = octets && forme_attendue(n);
    for (int y = 0; y < h; y++) {
        const size_t debut = (size_t)y * w;
        const Pixel *ligne = Im1->data + debut;
        const bool ligne_dedans = y >= 2 && y + 2 < h && w >= 5;
        if (ligne_dedans && par_lignes)
            preparer_ligne_nagao(n, ligne);
        Pixel *sortie = Im2->data + debut;
        if (!ligne_dedans || !par_lignes) {
            for (int x = 0; x < w; x++)
                sortie[x] = (ligne_dedans && x >= 2 && x + 2 < w)
                                ? nagao_direct(ligne + x, n.off, sous_256)
                                : nagao_miroir(Im1, x, y, sous_256);
            continue;
        }
        for (int x = 0; x < 2; x++)
            sortie[x] = nagao_miroir(Im1, x, y, true);
        ligne_nagao(n, ligne, sortie);
        for (int x = w - 2; x < w; x++)
            sortie[x] = nagao_miroir(Im1, x, y, true);
    }
}
