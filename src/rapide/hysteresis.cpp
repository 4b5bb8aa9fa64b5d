// Fast path of the hysteresis thresholding.
//
// Each gives the same bytes as its plain loop (filtre_reference.cpp), in
// place in raster order included: every read sees the array as the plain
// loop would see it at that moment, mirrored positions too. A copy of
// pixels is made only where its values cannot change before they are read.
//
// A scan that skips the blocks holding only pixels that end 0 whatever
// happens, drops eight weak pixels at once, and does not examine again a
// pixel the follower has marked; a follower whose stack holds positions.
// With equal thresholds no pixel is weak, and every pixel but those at the
// threshold itself ends as its level says, on any number of threads.
//
// Instruction sets: generic vectors only, one set for every processor.
// Scratch: the stack, 8 bytes per pixel above Sb and not 255, at most 4
// times the image's bytes; one byte per block of 32 pixels. With equal
// thresholds, 5 bytes per pixel at the threshold, and a table of the ridges'
// pixels that touch them (at most a sixteenth of the image's pixels, some
// 40 bytes each: about the image's bytes), or the general path.
#include "rapide.h"

#include <unordered_map>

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

// The blocks of a row of w pixels, the last one maybe short; w + 31 may
// pass INT_MAX.
static inline int nombre_de_blocs(int w)
{
    return (int)(((long long)w + PIXELS_PAR_BLOC - 1) / PIXELS_PAR_BLOC);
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
    const int w = Im->width, hh = Im->height, blocs = nombre_de_blocs(w);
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
        if (x <= fin - 8) {
            i16x8 v;
            memcpy(&v, ligne + x, sizeof v);
            if (toutes(v < haut)) {
                memset(ligne + x, 0, sizeof v);
                x += 8;
                continue;
            }
        }
        const int g = fin - x > 8 ? x + 8 : fin;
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

// ---------------------------------------------------------------------------
// Equal thresholds
//
// With Sb = Sh = s (1 .. 254) on levels 0..255, a followable pixel (above s,
// not 255) is strong too: it ends 255 whether the scan or a follower gets
// there first, and a pixel below s ends 0. Only a pixel at s itself (a
// "seuil" pixel) depends on the order: strong for the scan, but dropped by
// a follower that examines it first. A follower examines the neighbours of
// every pixel that ends 255, at a time of its own (a position of the scan):
//   - a pixel at 255 on entry, or a seuil pixel kept: its own position;
//   - a followable pixel: the first strong position from which a
//     propagation reaches it. Within its ridge C (the 8-connected
//     followable pixels, clipped at the borders as the mirror of one step
//     is), that is the smallest of C's first position and of the strong
//     pixels next to C that are not followable (255 on entry, seuil pixels
//     kept): from the first of these, every other pixel of C lies later,
//     and a propagation only enters pixels later than its start.
// A seuil pixel q is dropped when a neighbour's time comes before q: a
// neighbour before q that ends 255, or a followable one after q whose
// ridge's time is before q. Seuil pixels are decided in raster order, each
// kept one bringing its position to the ridges around it, so that the
// later ones see it. The ridges are walked only where seuil pixels touch
// them.

// Returned by hysteresis_seuils_egaux when the general path must run: a
// level outside 0..255, or ridges too large to walk here.
static const int SEUILS_EGAUX_GENERAL = 1;

struct SeuilsEgaux {
    const Pixel *I;
    int w, h;
    Pixel s;
    const std::vector<uint32_t> *seuil; // positions of the seuil pixels, in raster order
    std::vector<unsigned char> garde;   // kept, per seuil pixel decided
    std::unordered_map<uint32_t, uint32_t> arete; // followable pixel walked: its ridge
    std::vector<uint32_t> temps;        // per ridge, the time its neighbours are examined
    std::vector<uint32_t> pile;
    size_t limite;
};

// The neighbours of p = (x, y) inside the image, p excluded.
template <class F>
static inline void pour_les_voisins(const SeuilsEgaux &e, int x, int y, F &&f)
{
    for (int j = -1; j <= 1; j++) {
        if (y + j < 0 || y + j >= e.h)
            continue;
        for (int i = -1; i <= 1; i++)
            if ((i != 0 || j != 0) && x + i >= 0 && x + i < e.w)
                f(x + i, y + j, (uint32_t)((size_t)(y + j) * e.w + (x + i)));
    }
}

static inline bool suivable(const SeuilsEgaux &e, uint32_t p)
{
    return e.I[p] > e.s && e.I[p] != 255;
}

// The ridge of followable pixel p, walked the first time it is asked for;
// false when the walks pass the limit.
static bool arete_de(SeuilsEgaux &e, uint32_t p, uint32_t *id)
{
    const auto trouve = e.arete.find(p);
    if (trouve != e.arete.end()) {
        *id = trouve->second;
        return true;
    }
    const uint32_t n = (uint32_t)e.temps.size();
    uint32_t t = p;
    e.arete.emplace(p, n);
    e.pile.assign(1, p);
    while (!e.pile.empty()) {
        const uint32_t q = e.pile.back();
        e.pile.pop_back();
        t = std::min(t, q);
        pour_les_voisins(e, (int)(q % (uint32_t)e.w), (int)(q / (uint32_t)e.w), [&](int, int, uint32_t v) {
            if (e.I[v] == 255)
                t = std::min(t, v);
            else if (suivable(e, v) && e.arete.emplace(v, n).second)
                e.pile.push_back(v);
        });
        if (e.arete.size() > e.limite)
            return false;
    }
    e.temps.push_back(t);
    *id = n;
    return true;
}

// Whether seuil pixel k, at q, ends 255 (kept); false in *ok when the walks
// pass the limit.
static bool decider_seuil(SeuilsEgaux &e, size_t k, bool *ok)
{
    const uint32_t q = (*e.seuil)[k];
    const int x = (int)(q % (uint32_t)e.w), y = (int)(q / (uint32_t)e.w);
    bool garde = true;
    pour_les_voisins(e, x, y, [&](int, int, uint32_t m) {
        if (!garde || !*ok)
            return;
        if (m < q) {
            if (e.I[m] > e.s) {
                garde = false;
            } else if (e.I[m] == e.s) {
                const auto it = std::lower_bound(e.seuil->begin(), e.seuil->begin() + (ptrdiff_t)k, m);
                garde = !e.garde[(size_t)(it - e.seuil->begin())];
            }
        } else if (suivable(e, m)) {
            uint32_t id;
            if (!arete_de(e, m, &id))
                *ok = false;
            else if (e.temps[id] < q)
                garde = false;
        }
    });
    if (!garde || !*ok)
        return false;
    // Kept: its scan examines the ridges around it at q.
    pour_les_voisins(e, x, y, [&](int, int, uint32_t m) {
        uint32_t id;
        if (!*ok || !suivable(e, m))
            return;
        if (!arete_de(e, m, &id))
            *ok = false;
        else
            e.temps[id] = std::min(e.temps[id], q);
    });
    return true;
}

// Decides every seuil pixel in raster order; false when the general path
// must run (the walks pass the limit, or their memory cannot be had).
static bool decider_seuils(SeuilsEgaux &e)
{
    try {
        bool ok = true;
        for (size_t k = 0; k < e.seuil->size() && ok; k++)
            e.garde[k] = decider_seuil(e, k, &ok);
        return ok;
    } catch (const std::exception &) {
        return false;
    }
}

// The passes over the levels go by vectors of 8 pixels, the width of the
// generic vectors' registers on every target.
static inline bool aucun(i16x8 masque)
{
    uint64_t m[2];
    memcpy(m, &masque, sizeof m);
    return (m[0] | m[1]) == 0;
}

// Pixels debut .. fin - 1: their levels or-ed together into *bits, and the
// count of those at s. A lane counts at most 4096 of them before it is
// added up.
static void compter_seuils(const Pixel *I, size_t debut, size_t fin, Pixel s, size_t *compte,
                           uint16_t *bits)
{
    const i16x8 sv = i16x8{} + s;
    u16x8 ou = {};
    size_t p = debut, c = 0;
    while (p + 8 <= fin) {
        const size_t bloc = std::min(fin, p + (size_t)8 * 4096);
        i16x8 n = {};
        for (; p + 8 <= bloc; p += 8) {
            i16x8 v;
            memcpy(&v, I + p, sizeof v);
            ou |= (u16x8)v;
            n -= (i16x8)(v == sv);
        }
        for (int k = 0; k < 8; k++)
            c += (uint16_t)n[k];
    }
    uint16_t b = 0;
    for (int k = 0; k < 8; k++)
        b |= ou[k];
    for (; p < fin; p++) {
        b |= (uint16_t)I[p];
        c += I[p] == s;
    }
    *compte = c;
    *bits = b;
}

// The positions of the pixels at s among debut .. fin - 1 into sortie,
// eight pixels skipped at once where none is.
static void relever_seuils(const Pixel *I, size_t debut, size_t fin, Pixel s, uint32_t *sortie)
{
    const i16x8 sv = i16x8{} + s;
    size_t p = debut;
    for (; p + 8 <= fin; p += 8) {
        i16x8 v;
        memcpy(&v, I + p, sizeof v);
        if (aucun((i16x8)(v == sv)))
            continue;
        for (size_t q = p; q < p + 8; q++)
            if (I[q] == s)
                *sortie++ = (uint32_t)q;
    }
    for (; p < fin; p++)
        if (I[p] == s)
            *sortie++ = (uint32_t)p;
}

// Pixels debut .. fin - 1, every one above s or below it: 0 above, 255
// below (the thresholding then the inversion).
static void seuiller_inverser(Pixel *I, size_t debut, size_t fin, Pixel s)
{
    const i16x8 sv = i16x8{} + s;
    size_t p = debut;
    for (; p + 8 <= fin; p += 8) {
        i16x8 v;
        memcpy(&v, I + p, sizeof v);
        v = (i16x8)(v <= sv) & 255;
        memcpy(I + p, &v, sizeof v);
    }
    for (; p < fin; p++)
        I[p] = I[p] > s ? 0 : 255;
}

static int hysteresis_seuils_egaux(Image Im_contour, Image *Im_res, Pixel s)
{
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height;
    const size_t n = (size_t)w * hh;
    const int fils = fils_pour((long long)(n / PIXELS_PAR_TRANCHE));
    const int tranches = fils == 1 ? 1 : 4 * fils;
    auto debut = [n, tranches](int i) { return n * (size_t)i / (size_t)tranches; };
    // The levels, and the seuil pixels of each slice.
    size_t compte[4 * MAX_FILS + 1] = {};
    std::atomic<bool> hors{false};
    en_parallele(tranches, fils, [&](int i, int) {
        uint16_t bits;
        compter_seuils(I, debut(i), debut(i + 1), s, &compte[i + 1], &bits);
        if (bits > 255)
            hors.store(true, std::memory_order_relaxed);
    });
    if (hors.load())
        return SEUILS_EGAUX_GENERAL;
    for (int i = 0; i < tranches; i++)
        compte[i + 1] += compte[i];
    std::vector<uint32_t> seuil;
    if (compte[tranches] > 0) {
        SeuilsEgaux e;
        if (!allouer(seuil, compte[tranches]) || !allouer(e.garde, compte[tranches]))
            return -1;
        en_parallele(tranches, fils,
                     [&](int i, int) { relever_seuils(I, debut(i), debut(i + 1), s, seuil.data() + compte[i]); });
        e.I = I;
        e.w = w;
        e.h = hh;
        e.s = s;
        e.seuil = &seuil;
        e.limite = n / 16 + 4096;
        if (!decider_seuils(e))
            return SEUILS_EGAUX_GENERAL;
        for (size_t k = 0; k < seuil.size(); k++)
            I[seuil[k]] = e.garde[k] ? 255 : 0;
    }
    // Every pixel is now above s (ends 255) or below it (ends 0).
    en_parallele(tranches, fils, [&](int i, int) { seuiller_inverser(I, debut(i), debut(i + 1), s); });
    return 0;
}

// The scan and its propagations keep their order, on one thread, and skip
// the blocks that hold inert pixels only: those end 0, which the final
// inversion, split among threads, writes as 255 there.
//
// Scratch: the stack, 8 bytes per pixel above Sb and not 255, at most 4
// times the image's bytes; one byte per block of 32 pixels.
int hysteresis_rapide(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    if (Sb == Sh && Sh >= 1 && Sh <= 254 && Im_contour.width >= 2 && Im_contour.height >= 2) {
        const int r = hysteresis_seuils_egaux(Im_contour, Im_res, Sh);
        if (r != SEUILS_EGAUX_GENERAL)
            return r;
    }
    Pixel *I = Im_res->data;
    const int w = Im_contour.width, hh = Im_contour.height, blocs = nombre_de_blocs(w);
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
                scanner(&Im_contour, I, y, b * PIXELS_PAR_BLOC, b * PIXELS_PAR_BLOC + std::min(PIXELS_PAR_BLOC, w - b * PIXELS_PAR_BLOC),
                        Sb, Sh, marque, pile);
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
