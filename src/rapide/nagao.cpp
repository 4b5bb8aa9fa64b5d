// Fast path of the Nagao filter.
//
// Each gives the same bytes as its plain loop (filtre_reference.cpp), in
// place in raster order included: every read sees the array as the plain
// loop would see it at that moment, mirrored positions too. A copy of
// pixels is made only where its values cannot change before they are read.
//
// On levels 0..255, where the 5 x 5 neighbourhood lies inside the image
// (elsewhere the plain loop's rule, pixel by pixel, reading the mirrored
// neighbourhood once). Before the pass over a stretch of a row, the
// windows that only read unchanged values are scored and their medians
// taken, 16 columns at once, and the other windows' unchanging entries are
// summed and sorted; the pass then only brings in the one or two values it
// has just written, its four open windows in the lanes of one vector. Rows
// go by pairs, the second one a stretch behind, so that the two passes'
// chains overlap.
//
// Instruction sets: AVX2 or portable (corps_nagao).
// Scratch: the fields of two stretches per thread, on its stack; none
// grows with the image.
#include "rapide.h"

struct Nagao;
struct Passe;

// Nagao's loops on one instruction set, which corps_nagao chooses: the
// preparation of a stretch of a row, and the passes over a pair of rows in
// place and into a separate image.
struct Corps_nagao {
    void (*ligne)(Nagao &n, const Pixel *ligne, int debut, int fin);
    void (*pixels_en_place)(Passe &pa, int a, int na, Passe &pb, int b, int nb);
    void (*pixels_separe)(Passe &pa, int a, int na, Passe &pb, int b, int nb);
};
static Corps_nagao corps_nagao();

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
    corps_nagao().ligne(n, ligne, debut, fin);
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

// The one place where Nagao chooses its instruction set: AVX2 or portable.
static Corps_nagao corps_nagao()
{
#if defined(__x86_64__)
    if (jeu_filtres() == AVX2)
        return {ligne_nagao_avx2, pixels_nagao_avx2<true>, pixels_nagao_avx2<false>};
#endif
    return {ligne_nagao_portable, pixels_nagao_portable<true>, pixels_nagao_portable<false>};
}

static void pixels(Passe &pa, int a, int na, Passe &pb, int b, int nb, bool en_place)
{
    const Corps_nagao c = corps_nagao();
    (en_place ? c.pixels_en_place : c.pixels_separe)(pa, a, na, pb, b, nb);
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
        const int yl = bord_y ? coordonnee_miroir((long long)y + dy - 2, h) : y + dy - 2;
        const Pixel *ligne = Im->data + (size_t)yl * w;
        for (int dx = 0; dx < 5; dx++)
            v[dy * 5 + dx] = ligne[bord_x ? coordonnee_miroir((long long)x + dx - 2, w) : x + dx - 2];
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
        // No publication at the stretch's end: the pair after waits for
        // it plus two columns, which the next step publishes (and the
        // last stretch's end, for the whole row).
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
void filtre_de_Nagao_rapide(const Image *Im1, Image *Im2)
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

