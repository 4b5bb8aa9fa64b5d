// The fast paths' shared state and helpers: the flags that choose their
// loops, the test switch of the allocator, the mirror tables, the
// wavefront's slots and the check of 8-bit levels.
#include "rapide.h"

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

// The AVX2 versions of the vector loops of the mean, median and Nagao; the
// portable versions give the same bytes. Tests clear it to check the
// portable path.
bool filtre_rapide_avx2 = processeur_avx2();

#if defined(__x86_64__)
// The SSE2 loops of the norm, its stretch and the suppression (the generic
// vectors of four doubles compile poorly to SSE2), and the AVX2 loops of
// the suppression's inner rows and of the gradient rows.
bool contour_rapide_sse2 = true;
bool contour_rapide_avx2 = processeur_avx2();
#else
bool contour_rapide_sse2 = false;
bool contour_rapide_avx2 = false;
#endif

bool echec_allocation_test = false;

bool table_miroir(std::vector<int> &tab, int n, int b)
{
    if (!allouer(tab, (size_t)n + 2 * (size_t)b))
        return false;
    for (size_t i = 0; i < (size_t)n + 2 * (size_t)b; i++)
        tab[i] = coordonnee_miroir((long long)i - b, n);
    return true;
}

void initialiser_vagues(Vagues &v, int fils)
{
    v.fils = fils;
    for (int i = 0; i <= fils && i <= MAX_FILS; i++)
        v.avance[i].a.store(-1, std::memory_order_relaxed);
}

bool pixels_octets(const Pixel *data, size_t debut, size_t fin)
{
    // A level outside 0..255, negative ones included, has a bit above the
    // low eight.
    uint16_t bits = 0;
    for (size_t i = debut; i < fin; i++)
        bits |= (uint16_t)data[i];
    return bits <= 255;
}

bool niveaux_octets(const Image *Im)
{
    const size_t n = (size_t)Im->width * Im->height;
    std::atomic<bool> hors{false};
    par_tranches(n, (long long)(n / PIXELS_PAR_TRANCHE), [&](size_t debut, size_t fin, int, int) {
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
