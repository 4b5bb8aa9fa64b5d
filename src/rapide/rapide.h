// What the fast paths share: the instruction-set choice, the scratch
// allocator, the wavefront of the in-place passes, the vector types and
// the small networks of the median and Nagao. Internal to src/rapide/.
#pragma once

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

// The sets of loops a fast path may run. The vector loops are written once
// in the compilers' generic vectors, the portable path (SSE2 code on
// x86-64, NEON on aarch64); on x86-64 the same bodies are compiled a second
// time for AVX2, and the norm, its stretch and the suppression have SSE2
// loops of their own. Every set gives the same bytes.
enum Jeu { PORTABLE, SSE2, AVX2 };

// The set of the mean, median and Nagao (AVX2 or portable: they have no
// SSE2 loops of their own), from filtre_rapide_avx2. Inline: some paths
// ask per stretch of a row.
inline Jeu jeu_filtres()
{
#if defined(__x86_64__)
    if (filtre_rapide_avx2)
        return AVX2;
#endif
    return PORTABLE;
}

// The set of the gradient, its norm and stretch and the suppression, from
// contour_rapide_avx2 then contour_rapide_sse2. Under AVX2 the norm and
// its stretch, which have no AVX2 loops, take their SSE2 ones.
inline Jeu jeu_gradient()
{
#if defined(__x86_64__)
    if (contour_rapide_avx2)
        return AVX2;
    if (contour_rapide_sse2)
        return SSE2;
#endif
    return PORTABLE;
}


// Every scratch array of the fast paths comes from here, before the image
// is touched: n values x in v, or false with v empty (the caller says why).
template <typename T>
inline bool allouer_sans_message(std::vector<T> &v, size_t n, const T &x = T())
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
        return false;
    }
}

// The same, false after the allocator's message.
template <typename T>
inline bool allouer(std::vector<T> &v, size_t n, const T &x = T())
{
    if (allouer_sans_message(v, n, x))
        return true;
    message("ERREUR malloc (%zu)\n", n * sizeof(T));
    return false;
}

// tab[i] is the mirrored coordinate of i - b, for i from 0 to n + 2b - 1;
// false after the allocator's message.
bool table_miroir(std::vector<int> &tab, int n, int b);

// The wavefronts: unit i (a band or a pair of rows) waits for the
// progress of unit i - 1, in columns. At most fils units are under way at
// once, so fils + 1 slots serve them all, unit i in slot i % (fils + 1).
// A slot holds its unit's number in the high half and the columns done in
// the low one, so that what the slot's previous unit left there is always
// below anything unit i waits for. Each slot has a cache line of its own:
// packed side by side, every publication would take the line from the
// threads spinning on the other slots, and wait for it.
struct alignas(64) Avancement {
    std::atomic<long long> a;
};
struct Vagues {
    Avancement avance[MAX_FILS + 1];
    int fils;
};

void initialiser_vagues(Vagues &v, int fils);

static inline long long marque_vague(int unite, int colonnes)
{
    return (long long)unite << 32 | (unsigned)colonnes;
}

static inline void publier(Vagues &v, int unite, int colonnes)
{
    publier_avancement(v.avance[unite % (v.fils + 1)].a, marque_vague(unite, colonnes));
}

// Returns once unit `unite` has done `colonnes` columns; unit -1 (the
// rows above the first unit, done before the job) is always ahead.
static inline void attendre(Vagues &v, int unite, int colonnes)
{
    if (unite >= 0)
        attendre_avancement(v.avance[unite % (v.fils + 1)].a, marque_vague(unite, colonnes));
}

// The wavefronts' columns are filled, and progress published, by blocks of
// this many.
static const int BLOC_VAGUE = 64;

// A pass over n pixels that splits freely, in slices of the pool's
// par_tranches.
static const long long PIXELS_PAR_TRANCHE = 1 << 18;

// Rows of at least this many pixels' work make a thread's share worth it.
static const long long PIXELS_PAR_FIL = 1 << 16;

// True when every pixel lies in 0..255, where trier sorts fully and the
// median is the middle of the sorted window.
bool niveaux_octets(const Image *Im);

// The same of pixels debut .. fin - 1, in one pass on the calling thread.
bool pixels_octets(const Pixel *data, size_t debut, size_t fin);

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

// Four words into lanes 0 to 3, the others cleared (one 64-bit load).
static inline __attribute__((always_inline)) u16x8 charger4(const uint16_t *p)
{
    uint64_t q;
    memcpy(&q, p, sizeof q);
    return (u16x8)u64x2{q, 0};
}
