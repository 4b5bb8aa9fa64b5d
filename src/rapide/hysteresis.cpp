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
//
// Instruction sets: generic vectors only, one set for every processor.
// Scratch: the stack, 8 bytes per pixel above Sb and not 255, at most 4
// times the image's bytes; one byte per block of 32 pixels.
#include "rapide.h"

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

// The scan and its propagations keep their order, on one thread, and skip
// the blocks that hold inert pixels only: those end 0, which the final
// inversion, split among threads, writes as 255 there.
//
// Scratch: the stack, 8 bytes per pixel above Sb and not 255, at most 4
// times the image's bytes; one byte per block of 32 pixels.
int hysteresis_rapide(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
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
