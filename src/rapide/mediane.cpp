// Fast paths of the median filter.
//
// Each gives the same bytes as its plain loop (filtre_reference.cpp), in
// place in raster order included: every read sees the array as the plain
// loop would see it at that moment, mirrored positions too. A copy of
// pixels is made only where its values cannot change before they are read.
//
// - Levels 0..255, in place, sides 3 and 7 to 11: the wavefront of the
//   in-place mean on bytes, 32 or 64 rows in the lanes of a vector, each
//   step a min/max network (side 3) or eight rounds of a bitwise selection
//   over the window; the copy filled and read back by 16 x 16 transposes.
//   The top and bottom b rows take a sliding histogram. The bands' loops
//   are in mediane_vague.cpp.
// - Levels 0..255, the other sides from 5 and separate destinations: a
//   histogram per column over the window rows, coarse and fine; along the
//   row, the window's coarse counts and those of the fine bins the median
//   falls in, kept equal to the window's current contents, the value just
//   written included.
// - Side 3 elsewhere: a nine-value network per pixel; other levels: the
//   plain loop.
//
// Instruction sets: AVX2 or portable (corps_mediane, and bande_mediane in
// mediane_vague.cpp).
// Scratch: histograms, 272 bytes per column (at most 8 times the image's
// bytes); the wavefront, per thread a copy of R (w + 2b + (R - 1)(b + 1) +
// 64) bytes with R = K + 2b; the mirror tables.
#include "mediane_vague.h"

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
    // From the row's entry: y + li may pass INT_MAX.
    const int *lignes = h.lignes + y;
    l.repetitions = 0;
    for (int li = 0; li < h.t; li++)
        l.repetitions += lignes[li] == y;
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
    l.ajout = y > 0 ? h.src + (size_t)lignes[h.t - 1] * h.w : l.retrait;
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

// The one place where the histograms' pass chooses its instruction set:
// AVX2 or portable.
static Tache paires_mediane_jeu(Jeu jeu, bool en_place)
{
#if defined(__x86_64__)
    if (jeu == AVX2)
        return en_place ? paires_mediane_avx2<true> : paires_mediane_avx2<false>;
#endif
    (void)jeu;
    return en_place ? paires_mediane<VecteursPortables, true> : paires_mediane<VecteursPortables, false>;
}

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
    const int paires = h / 2 + h % 2;
    // A pair trails the one before by 2 RETARD columns: only a row several
    // times as wide gains from another thread.
    const int fils = fils_pour(std::min((long long)w * h * t / (PIXELS_PAR_FIL * 3),
                                        (long long)w / (8 * (3 * b + AVANCE_COLONNES + 2))));
    initialiser_vagues(vagues, fils);
    PassesMediane m = {&hc, Im2, h, &vagues};
    const bool en_place = Im1->data == Im2->data;
    executer_taches(paires, fils, paires_mediane_jeu(jeu_filtres(), en_place), &m);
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
            lignes[l] = coordonnee_miroir((long long)y + l - b, h);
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
                    fois += coordonnee_miroir((long long)x + c, w) == x;
                const int ancien = sortie[x];
                fin[ancien] -= fois * repetitions;
                gros[ancien >> 4] -= fois * repetitions;
                fin[v] += fois * repetitions;
                gros[v >> 4] += fois * repetitions;
            }
            sortie[x] = (Pixel)v;
            if (x < w - 1) {
                colonne(coordonnee_miroir((long long)x - b, w), -1);
                colonne(coordonnee_miroir((long long)x + 1 + b, w), 1);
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
    for (int x0 = 0, x1; x0 < w; x0 = x1) {
        x1 = x0 + std::min(256, w - x0);
        if (m.en_place)
            attendre(*m.vagues, y - 1, x1 < w ? x1 + 1 : w);
        for (int x = x0; x < x1; x++) {
            if (x >= 1 && x < w - 1) {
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


// Side 3's band loops.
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

// The one place where the in-place median chooses its instruction set:
// the band's loop for side t, one of mediane_vague's, and its lanes: 32
// on the portable path; 64 on the AVX2 path, two independent chains a step
// that overlap (side 3's network, the selection's rounds). For side 3 the
// bands of 64 rows also read their two rows of overlap once per 64 rows,
// and make half as many starts: measured on 4096 x 4096, 15 to 20% faster
// than 32 lanes on one thread and on four.
static BandeMediane bande_mediane(int t, Jeu jeu, int *voies)
{
#if defined(__x86_64__)
    if (jeu == AVX2) {
        *voies = 64;
        switch (t) {
        case 3:
            return bande_mediane_avx2<Reseau3<2>>;
        case 7:
            return bande_selection7_avx2;
        case 9:
            return bande_selection9_avx2;
        default:
            return bande_selection11_avx2;
        }
    }
#endif
    (void)jeu;
    *voies = 32;
    switch (t) {
    case 3:
        return bande_mediane_portable<Reseau3<1>>;
    case 7:
        return bande_selection7_portable;
    case 9:
        return bande_selection9_portable;
    default:
        return bande_selection11_portable;
    }
}

// Side 5 keeps the column histograms: its window is small enough for them
// to be quick, and their scratch fails alone on the widest images.
static bool cote_mediane_vague(int t)
{
    return t == 3 || (t >= 7 && t <= 11);
}

// Whether the image's rows y0 .. y1 - 1 hold levels 0..255 only.
static bool lignes_octets(const Image *Im, int y0, int y1)
{
    return y0 >= y1 || pixels_octets(Im->data, (size_t)y0 * Im->width, (size_t)y1 * Im->width);
}

// The plain loop's median of an image whose levels may not all be 0..255,
// when the scratch of its fast path cannot be had: the allocator's message
// and -1 only where the fast path would have run, on levels 0..255.
static int mediane_sans_memoire(Image *Im, int t, size_t octets)
{
    if (!niveaux_octets(Im)) {
        filtreMedian_reference(Im, Im, t);
        return 0;
    }
    message("ERREUR malloc (%zu)\n", octets);
    return -1;
}

// Scratch: per thread, a copy of R (w + 2b + (R - 1)(b + 1) + 64) bytes,
// with R = K + 2b (the last blocks of diagonals and of steps go past the
// band's), and no more threads than bands of K rows; and the column
// mirror table, w + 2b ints. Needs w, h >= t.
//
// The levels are checked as the pass goes: the top b rows' pass first
// looks at the rows it reads, then each band at those it is the first to
// read (see mediane_vague.h); from the first band that finds a level
// outside 0..255, the plain loop.
static int mediane_vague(Image *Im, int t)
{
    const int w = Im->width, h = Im->height, b = t / 2;
    int K;
    const BandeMediane bande = bande_mediane(t, jeu_filtres(), &K);
    std::vector<int> cols;
    if (!allouer_sans_message(cols, (size_t)w + 2 * (size_t)b))
        return mediane_sans_memoire(Im, t, ((size_t)w + 2 * (size_t)b) * sizeof(int));
    for (size_t i = 0; i < cols.size(); i++)
        cols[i] = coordonnee_miroir((long long)i - b, w);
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
    v.ecrire_devant = fils > 1;
    const size_t colonnes = (size_t)w + 2 * b + (size_t)(v.R - 1) * v.d + 64;
    std::vector<uint8_t> B;
    if (!allouer_sans_message(B, (size_t)fils * colonnes * v.R))
        return mediane_sans_memoire(Im, t, (size_t)fils * colonnes * v.R);
    if (!lignes_octets(Im, 0, std::min(h, 2 * b + 1))) {
        filtreMedian_reference(Im, Im, t);
        return 0;
    }
    mediane_fenetre_glissante(Im, Im, t, 0, b);
    std::atomic<int> arret(bandes);
    v.arret = &arret;
    v.differe = fils == 1;
    Vagues vagues;
    initialiser_vagues(vagues, fils);
    en_parallele(bandes, fils, [&](int i, int fil) {
        const int y0 = b + i * K, n = std::min(K, h - b - y0);
        // The rows this band is the first to read: from the one below the
        // last the band above reads, to b rows below its own.
        if (!v.differe && !lignes_octets(Im, std::max(2 * b + 1, y0 + b), std::min(h, y0 + n + b))) {
            arreter_vague(v, vagues, i);
            return;
        }
        VagueMediane vf = v;
        vf.B = B.data() + (size_t)fil * colonnes * v.R;
        bande(vf, y0, n, vagues, i);
    });
    if (arret.load() < bandes) {
        filtreMedian_reference_depuis(Im, Im, t, b + arret.load() * K);
        return 0;
    }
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
    // other window takes the plain loop. The in-place wavefront checks the
    // levels as it reads them.
    if (taille_matrice % 2 == 0 || taille_matrice < 1 || taille_matrice > 99) {
        filtreMedian_reference(Im1, Im2, taille_matrice);
        return 0;
    }
    const int t = taille_matrice;
    if (Im1->data == Im2->data && cote_mediane_vague(t) && Im1->width >= t && Im1->height >= t)
        return mediane_vague(Im2, t);
    if (!niveaux_octets(Im1)) {
        filtreMedian_reference(Im1, Im2, taille_matrice);
        return 0;
    }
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
