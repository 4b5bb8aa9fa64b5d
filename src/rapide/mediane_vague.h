// The in-place median's wavefront, shared by the band loops of side 3
// (mediane.cpp) and of the selection (mediane_selection*.cpp, one side per
// file, so that the large bodies compile side by side). Internal to
// src/rapide/.
#pragma once

#include "rapide.h"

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
//
// The copy holds levels 0..255 only. A band that finds another level in
// the rows it reads writes nothing, and neither do the bands below it, so
// that the rows above it are final and the ones from it on untouched, and
// the plain loop goes on from its first row. On several threads, each
// band looks at the rows it is the first to read before it starts, since
// the band below follows its writes; on one, the band sees the levels as
// it copies them and keeps its outputs in the copy until its end.
typedef uint8_t u8x32 __attribute__((vector_size(32)));
typedef int8_t i8x32 __attribute__((vector_size(32)));
typedef int8_t i8x16 __attribute__((vector_size(16)));

// The vectors of lanes a step works on, of 32 bytes (AVX2, and side 3) or
// of 16 (the selection's portable loops: wider generic vectors than the
// target's registers are lowered piece by piece, to far larger and slower
// code): their signed bytes and their 16-bit lanes.
template <typename V>
struct Octets;
template <>
struct Octets<u8x32> {
    typedef i8x32 S;
    typedef u16x16 M;
};
template <>
struct Octets<u8x16> {
    typedef i8x16 S;
    typedef u16x8 M;
};

// The copy holds R = K + 2b rows (image rows y0 - b .. y0 + K - 1 + b) and
// the columns -b .. w + b - 1, position (column c, row r) at
// B[(c + b + r d) R + r], d = b + 1, levels xor biais.
struct VagueMediane {
    Pixel *data;
    int w, h, b, d, R;
    const int *cols;
    uint8_t *B;
    uint8_t biais;
    // The first band that found a level outside 0..255, or more than any.
    std::atomic<int> *arret;
    // Outputs go to the image at the band's end, once its levels are seen.
    bool differe;
    // On several threads: the band's rows are prefetched to be written.
    bool ecrire_devant;
};

// Band `unite` has found a level outside 0..255: it marks the pass, and
// publishes its whole row, for the bands below, once the band above has
// done all of its own. A unit shares its slot of progress with one fils + 1
// units before it, which must be done first.
static inline void arreter_vague(const VagueMediane &v, Vagues &vagues, int unite)
{
    int a = v.arret->load();
    while (unite < a && !v.arret->compare_exchange_weak(a, unite)) {
    }
    attendre(vagues, unite - 1, v.w);
    publier(vagues, unite, v.w);
}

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
// Returns the levels read or-ed together.
static uint16_t remplir_diagonales(const VagueMediane &v, int y0, int u0, int r0)
{
    const int R = v.R, b = v.b, d = v.d, w = v.w, *cols = v.cols;
    const uint8_t biais = v.biais;
    u8x16 m[16];
    u16x16 bits = {};
    uint16_t bits_bord = 0;
    for (int i = 0; i < 16; i++) {
        const int r = r0 + i, c0 = u0 - r * d;
        const Pixel *ligne = v.data + (size_t)std::min(y0 - b + r, v.h - 1) * w;
        if (c0 >= 0 && c0 + 16 <= w) {
            // The band reads its R rows side by side, more streams than
            // the processor follows on its own. On several threads, its
            // own rows, which it will write, are asked for to be written:
            // their lines often come from another core's cache (the thread
            // that read the image), and a store to a line held shared
            // waits for the other copies to be dropped (measured on
            // 4096 x 4096 at four threads: the median 3's band loop 40%
            // shorter).
            if (v.ecrire_devant && r >= b && r < R - b)
                __builtin_prefetch(ligne + c0 + 4 * BLOC_VAGUE, 1);
            else
                __builtin_prefetch(ligne + c0 + 4 * BLOC_VAGUE);
            i16x16 p;
            memcpy(&p, ligne + c0, sizeof p);
            bits |= (u16x16)p;
            m[i] = __builtin_convertvector(p, u8x16) ^ biais;
        } else {
            for (int c = 0; c < 16; c++) {
                const int x = c0 + c;
                const uint16_t p = x >= -b && x < w + b ? (uint16_t)ligne[cols[x + b]] : 0;
                bits_bord |= p;
                m[i][c] = (uint8_t)(p ^ biais);
            }
        }
    }
    transposer16(m);
    for (int c = 0; c < 16; c++)
        memcpy(v.B + (size_t)(u0 + c + b) * R + r0, &m[c], 16);
    for (int i = 0; i < 16; i++)
        bits_bord |= bits[i];
    return bits_bord;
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
// BLOC_VAGUE diagonals. False when a band above has stopped the pass: the
// rows above are then not the median's, and this band must write nothing.
static inline bool remplir_devant_mediane(const VagueMediane &v, Vagues &vagues, int unite, int y0,
                                          int j, int &rempli, uint16_t &bits)
{
    const int fin = v.w + v.b + (v.R - 1) * v.d;
    // More than one block at the first step when 2 b d + b > BLOC_VAGUE.
    while (rempli <= j + v.b + 2 * v.b * v.d && rempli < fin) {
        const int u1 = rempli + BLOC_VAGUE;
        // Rows above the band hold columns below u1, mirrored ones included.
        attendre(vagues, unite - 1, std::min(v.w, std::max(u1, v.b + 1)));
        // A band that stops sets the mark, then publishes its whole row, and
        // so does every band below it: the wait orders this load after it.
        if (v.arret->load(std::memory_order_relaxed) < unite)
            return false;
        for (int u0 = rempli; u0 < u1 && u0 < fin; u0 += 16) {
            for (int r0 = 0; r0 + 16 < v.R; r0 += 16)
                bits |= remplir_diagonales(v, y0, u0, r0);
            bits |= remplir_diagonales(v, y0, u0, v.R - 16);
        }
        rempli = u1;
    }
    return true;
}

// The steps: the K lanes' outputs of step j, by reference (an AVX vector
// returned by value outside AVX code would change the ABI). Lane k's
// window term (li, ci) is byte k of B + (j + ci + li d) R + li; with the
// side known at compile time, a constant offset from the step's.
//
// Side 3, levels as they are: the fifth smallest of nine.
template <int NV>
struct Reseau3 {
    typedef u8x32 V;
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

// The selection's window rows, unrolled; in the sanitizer builds, whose
// checks on every load make the unrolled body slow to compile, a loop (the
// same results).
#if defined(ATELIER_ASAN)
#define LIGNES_SELECTION _Pragma("GCC unroll 1")
#else
#define LIGNES_SELECTION _Pragma("GCC unroll 11")
#endif

// Sides 7 to 11, levels xor 0x80: the median m is the largest level with
// at most T T / 2 of the window's values below it, found bit by bit from
// the top; the counts, at most 121, are signed bytes. The NV vectors of
// lanes (of type VO, 16 or 32 bytes) are independent chains, which the
// processor overlaps.
template <int T, int NV, typename VO>
struct Selection {
    typedef VO V;
    typedef typename Octets<V>::S VS;
    typedef typename Octets<V>::M VM;
    static constexpr int L = sizeof(V), K = L * NV;
    static inline __attribute__((always_inline)) void pas(const VagueMediane &v, int j, V *sortie)
    {
        constexpr int b = T / 2, d = b + 1, R = K + 2 * b;
        const uint8_t *p = v.B + (size_t)j * R;
        V m[NV] = {};
        for (int bit = 128; bit >= 1; bit >>= 1) {
            // Vector q's round after vector q - 1's: the end of one
            // round's chain overlaps the comparisons of the other.
#pragma GCC unroll 2
            for (int q = 0; q < NV; q++) {
                const VS seuil = (VS)((m[q] | (uint8_t)bit) ^ 0x80);
                // One count per window row, summed as 16-bit lanes (no
                // byte carries into the next): the compiler then keeps the
                // rows' chains apart instead of one chain through the
                // whole window.
                VM n = {};
                LIGNES_SELECTION
                for (int li = 0; li < T; li++) {
                    VS ligne = {};
#pragma GCC unroll 11
                    for (int ci = 0; ci < T; ci++) {
                        VS x;
                        memcpy(&x, p + (ci + li * d) * R + li + L * q, sizeof x);
                        ligne -= x < seuil;
                    }
                    n += (VM)ligne;
                }
                m[q] |= (V)((VS)n <= (int8_t)(T * T / 2)) & (uint8_t)bit;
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
    typedef typename S::V V;
    typedef typename Octets<V>::S VS;
    constexpr int L = sizeof(V), K = S::K, NV = K / L;
    const int b = v.b, d = v.d, R = v.R, w = v.w;
    const int derniere_etape = w - 1 + (n - 1) * d;
    VS voie;
    for (int k = 0; k < L; k++)
        voie[k] = (int8_t)k;
    int rempli = -b;
    uint16_t bits = 0;
    for (int j = 0; j <= derniere_etape; j++) {
        // The band above has published its whole row, and so has every
        // band above it.
        if (!remplir_devant_mediane(v, vagues, unite, y0, j, rempli, bits)) {
            publier(vagues, unite, w);
            return;
        }
        V o[NV];
        S::pas(v, j, o);
        // Lane k is at column j - k d: inside the row for
        // (j - w + 1) / d <= k <= j / d.
        const int k_min = j >= w ? (j - w + d) / d : 0;
        const int k_max = std::min(n - 1, j / d);
        uint8_t *sortie = v.B + (size_t)(j + b + b * d) * R + b;
        for (int q = 0; q < NV; q++) {
            if (k_min > L * q || k_max < L * q + L - 1) {
                V avant;
                memcpy(&avant, sortie + L * q, sizeof avant);
                const V dedans = (V)((voie >= (int8_t)(k_min - L * q)) &
                                     (voie <= (int8_t)std::max(-1, k_max - L * q)));
                o[q] = (o[q] & dedans) | (avant & ~dedans);
            }
            memcpy(sortie + L * q, &o[q], sizeof o[q]);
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
        if (j % 16 == 15 && !v.differe) {
            ecrire_etapes(v, y0, n, j - 15);
            if (j % BLOC_VAGUE == BLOC_VAGUE - 1 && j >= (n - 1) * d)
                publier(vagues, unite, std::min(w, j - (n - 1) * d + 1));
        }
    }
    if (v.differe) {
        if (bits > 255) {
            arreter_vague(v, vagues, unite);
            return;
        }
        for (int s0 = 0; s0 + 15 <= derniere_etape; s0 += 16)
            ecrire_etapes(v, y0, n, s0);
    }
    if (derniere_etape % 16 != 15)
        ecrire_etapes(v, y0, n, derniere_etape - derniere_etape % 16);
    publier(vagues, unite, w);
}

typedef void (*BandeMediane)(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);

// The selection's band loops of sides 7, 9 and 11: 32 lanes on the
// portable path, 64 on the AVX2 one.
void bande_selection7_portable(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
void bande_selection9_portable(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
void bande_selection11_portable(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
#if defined(__x86_64__)
void bande_selection7_avx2(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
void bande_selection9_avx2(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
void bande_selection11_avx2(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite);
#endif
