// Fast paths of the gradient: its norm and stretch, the contour's
// non-maximum suppression, and the Sobel command and contour image in two
// passes over the source.
//
// Each gives the same bytes as its plain loop (filtre_reference.cpp), in
// place in raster order included: every read sees the array as the plain
// loop would see it at that moment, mirrored positions too. A copy of
// pixels is made only where its values cannot change before they are read.
//
// - Norm (SSE2): square roots of sums below 2^24 in single precision,
//   which truncate as the double ones do; the stretch from a table of the
//   levels, or in double where that truncates as the extended precision
//   does.
// - Suppression: the inner rows from a ring of three rows in double, four
//   pixels at a time, NG inverted in the same pass; the borders per pixel.
// - Sobel command and contour image: two passes over the source rows, the
//   gradient made again where it is needed (exact integer sums), so that
//   no image of Vx, Vy or NG is made; in place, each slice of rows keeps
//   the few source rows around it that other threads rewrite.
//
// Instruction sets: AVX2, SSE2 or portable (corps_gradient).
// Scratch: the norm, the stretch's table of 46341 levels on the stack; the
// suppression, a ring of three rows of 1026 doubles per thread, on its
// stack; the two passes, per working thread 8 rows of Pixel and for the
// contour 6 rows of double, and in place per slice of rows at most 4 rows
// kept, with no more slices and threads than rows: at most 8 (Sobel) or 32
// (contour) times the image's bytes, plus 4 in place.
#include "rapide.h"

struct Table_etirement;
struct Patches_etirement;

// The gradient's loops on one instruction set, which corps_gradient
// chooses. The vector loops of the norm and the stretch do a leading part
// of the n pixels and return its length, the plain loops doing the rest;
// those of the suppression do a leading part of the row from pixel 1 and
// return where they stopped.
struct Corps_gradient {
    size_t (*normes)(const Pixel *vx, const Pixel *vy, Pixel *ng, size_t n, int *tmax, int *tmin);
    size_t (*etirer)(const Table_etirement &e, const Patches_etirement &p, Pixel *ng, size_t n, int *rmax);
    ptrdiff_t (*contour_ligne)(const double *cx, const double *cy, Pixel *ng, Pixel *out, ptrdiff_t w,
                               const Seuils_direction &s, int64_t plus, int64_t moins);
    void (*gradient_ligne)(const Pixel *a, const Pixel *b, const Pixel *c, int w, Pixel *vx, Pixel *vy);
};
static Corps_gradient corps_gradient();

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
    const size_t i = corps_gradient().normes(vx, vy, ng, n, &tmax, &tmin);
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
    const size_t fait = corps_gradient().etirer(e, p, ng, n, rmax);
    etirer_simple(e, ng, fait, n, rmax);
}

// The largest truncated norm of two Pixel components: sqrt(2 * 32768^2).
static const int NORME_MAX = 46340;

// The stretch of the truncated norms amin .. amax, after its trace lines.
// The stretch depends on the level only; a level outside amin..amax (a
// norm that wrapped in 16 bits) is stretched on its own.
// The levels of one stretch, in the caller's frame (92 KB).
struct Niveaux_etirement {
    Pixel t[NORME_MAX + 1];
};

static Table_etirement table_etirement(int amax, int amin, Niveaux_etirement &niveaux)
{
    Table_etirement e;
    constantes_etirement(amax, amin, &e.alpha, &e.beta);
    Pixel *table = niveaux.t;
    e.bas = amin < amax ? amin : 0;
    e.haut = amax;
    for (int v = e.bas; v <= e.haut; v++)
        table[v - e.bas] = etirement(e.alpha, e.beta, v);
    e.t = table;
    return e;
}

// Both passes split freely: each pixel on its own, and the largest and
// smallest of slices combine in any order. Scratch: the stretch's table of
// levels, on the stack, and none per pixel.
void Creer_Norme_Gradient_rapide(const Image *Vx, const Image *Vy, Image *NG, double *coef)
{
    const size_t n = (size_t)Vx->width * Vx->height;
    int amax_tranche[4 * MAX_FILS], amin_tranche[4 * MAX_FILS], rmax_tranche[4 * MAX_FILS];
    for (int k = 0; k < 4 * MAX_FILS; k++) {
        amax_tranche[k] = rmax_tranche[k] = 0;
        amin_tranche[k] = 9999;
    }
    par_tranches(n, (long long)(n / PIXELS_PAR_TRANCHE), [&](size_t debut, size_t fin, int i, int) {
        normes_tronquees(Vx->data + debut, Vy->data + debut, NG->data + debut, fin - debut,
                         &amax_tranche[i], &amin_tranche[i]);
    });
    int amax = 0, amin = 9999;
    for (int k = 0; k < 4 * MAX_FILS; k++) {
        amax = std::max(amax, amax_tranche[k]);
        amin = std::min(amin, amin_tranche[k]);
    }
    Niveaux_etirement niveaux;
    const Table_etirement e = table_etirement(amax, amin, niveaux);
    const Patches_etirement patches = patches_etirement(e);
    par_tranches(n, (long long)(n / PIXELS_PAR_TRANCHE), [&](size_t debut, size_t fin, int i, int) {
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
    ptrdiff_t x = corps_gradient().contour_ligne(cx, cy, ng, out, l, s, plus, moins);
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
void contour_Issus_grad_rapide(Image Vx, Image Vy, Image NG, Image *Im_contour)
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

// No leading part done by vector loops: the portable norm and stretch.
static size_t normes_aucune(const Pixel *, const Pixel *, Pixel *, size_t, int *, int *)
{
    return 0;
}

static size_t etirer_aucun(const Table_etirement &, const Patches_etirement &, Pixel *, size_t, int *)
{
    return 0;
}

// The one place where the gradient chooses its instruction set. The norm
// and its stretch have no AVX2 loops: under AVX2 they take the SSE2 ones.
static Corps_gradient corps_gradient()
{
    switch (jeu_gradient()) {
#if defined(__x86_64__)
    case AVX2:
        return {normes_sse2, etirer_vectoriel, contour_ligne_avx2, gradient_ligne_avx2};
    case SSE2:
        return {normes_sse2, etirer_vectoriel, contour_ligne_sse2, gradient_ligne_portable};
#endif
    default:
        return {normes_aucune, etirer_aucun, contour_ligne_portable, gradient_ligne_portable};
    }
}

static void gradient_ligne(const Pixel *a, const Pixel *b, const Pixel *c, int w, Pixel *vx, Pixel *vy)
{
    corps_gradient().gradient_ligne(a, b, c, w, vx, vy);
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
        x = corps_gradient().contour_ligne(cx, cy, f.inverse, out, w, s, plus, moins);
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
// working thread, 8 rows of Pixel and for the contour 6 rows of double; in
// place, per slice of rows, at most 4 rows kept. Threads and slices are at
// most the rows, so the whole is at most 8 (Sobel) or 32 (contour) times
// the image's bytes, plus 4 times in place, whatever the thread count.
static int sobel_en_deux_passes(const Image *Im1, Image *Im2, bool contour, double *coef)
{
    Passe_sobel p;
    p.src = Im1;
    p.dst = Im2;
    p.contour = contour;
    p.w = Im1->width;
    p.hh = Im1->height;
    p.pas = (size_t)p.w + 8;
    // No more slices than rows, and no more threads than slices: a thread
    // with no slice would hold its rows for nothing.
    const int fils_utiles = fils_pour((long long)p.w * p.hh / PIXELS_PAR_FIL);
    p.tranches = std::min(p.hh, fils_utiles == 1 ? 1 : 4 * fils_utiles);
    const int fils = std::min(fils_utiles, p.tranches);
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
    Niveaux_etirement niveaux;
    const Table_etirement e = table_etirement(amax, amin, niveaux);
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

