// Fuzz target: a chain of batch operations on a small image decoded from
// the input, every fast path compared with its plain loop, byte for byte,
// in place and into another image, with and without the AVX2 loops, on one
// to four threads.
//
// Input: width and height bytes (1 to 32 each), a flag byte (bit 0: levels
// over the whole Pixel range, two bytes each), the pixels (the input
// repeated if it is short), then pairs (operation, parameter).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "image.h"
#include "parallele.h"

namespace {

struct Lecteur {
    const uint8_t *data;
    size_t n, pos = 0;
    bool fini() const { return pos >= n; }
    uint8_t octet() { return n == 0 ? 0 : data[pos++ % n]; }
};

Image copie(const Image &im)
{
    Image r;
    if (CreerImage(&r, im.width, im.height) != 0)
        abort();
    memcpy(r.data, im.data, (size_t)im.size * sizeof(Pixel));
    return r;
}

void egales(const Image &a, const Image &b)
{
    if (a.width != b.width || a.height != b.height || memcmp(a.data, b.data, (size_t)a.size * sizeof(Pixel)) != 0)
        abort();
}

// The fast filter and its plain loop, in place and from a copy; the fast
// result in place becomes the working image.
template <typename Rapide, typename Simple>
void comparer(Image *im, Rapide rapide, Simple simple)
{
    Image a = copie(*im), b = copie(*im), c = copie(*im), d = copie(*im);
    rapide(&a, &a);
    simple(&b, &b);
    egales(a, b);
    rapide(im, &c);
    simple(im, &d);
    egales(c, d);
    memcpy(im->data, a.data, (size_t)im->size * sizeof(Pixel));
    for (Image *x : {&a, &b, &c, &d})
        LibererImage(x);
}

void sobel(Image *im)
{
    Image a = copie(*im), vx, vy, rvx, rvy;
    double coef;
    if (filtre_de_Sobel(im, &a, &vx, &vy, &coef) != 0)
        abort();
    Image b = copie(*im);
    if (filtre_de_Sobel_reference(im, &b, &rvx, &rvy, &coef) != 0)
        abort();
    egales(a, b);
    egales(vx, rvx);
    egales(vy, rvy);
    memcpy(im->data, a.data, (size_t)im->size * sizeof(Pixel));
    for (Image *x : {&a, &b, &vx, &vy, &rvx, &rvy})
        LibererImage(x);
}

void contour(Image *im)
{
    Image vx, vy;
    double coef;
    if (filtre_de_Sobel(im, im, &vx, &vy, &coef) != 0)
        abort();
    Image a = copie(*im), b = copie(*im);
    contour_Issus_grad(vx, vy, a, &a);
    contour_Issus_grad_reference(vx, vy, b, &b);
    egales(a, b);
    memcpy(im->data, a.data, (size_t)im->size * sizeof(Pixel));
    for (Image *x : {&a, &b, &vx, &vy})
        LibererImage(x);
}

void seuillage(Image *im, int sb, int sh)
{
    Image a = copie(*im), b = copie(*im);
    hysteresis(a, &a, (Pixel)sb, (Pixel)sh);
    hysteresis_reference(b, &b, (Pixel)sb, (Pixel)sh);
    egales(a, b);
    memcpy(im->data, a.data, (size_t)im->size * sizeof(Pixel));
    LibererImage(&a);
    LibererImage(&b);
}

void histogrammes(const Image *im)
{
    CalculHisto(im);
    const Hist rapide = h;
    CalculHisto_reference(im);
    if (rapide.ClasseMax != h.ClasseMax || rapide.Max != h.Max || rapide.NbPixels != h.NbPixels ||
        memcmp(rapide.t, h.t, sizeof h.t) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n)
{
    static FILE *silence = fopen("/dev/null", "w");
    flux_messages = silence;
    static const bool avx2 = processeur_avx2();
    Lecteur l = {data, n};
    const int w = 1 + l.octet() % 32, hh = 1 + l.octet() % 32;
    const bool larges = l.octet() & 1;
    Image im;
    if (CreerImage(&im, w, hh) != 0)
        return 0;
    for (int i = 0; i < im.size; i++)
        im.data[i] = larges ? (Pixel)(l.octet() | l.octet() << 8) : (Pixel)l.octet();
    for (int k = 0; k < 6 && !l.fini(); k++) {
        const uint8_t op = l.octet(), p = l.octet();
        filtre_rapide_avx2 = contour_rapide_avx2 = avx2 && (op & 0x80);
        // One to four threads, even on these small images.
        fils_sans_seuil = true;
        fixer_nombre_fils(1 + ((op >> 4) & 3));
        static const int cotes[] = {1, 3, 5, 7, 9, 11};
        const int cote = cotes[p % 6];
        Filtre_lineaire fl = {0, nullptr};
        switch (op % 10) {
        case 0:
            if (initFiltre(cote, &fl) != 0)
                abort();
            comparer(
                &im, [&](const Image *a, Image *b) { filtreLineaire(a, b, &fl); },
                [&](const Image *a, Image *b) { filtreLineaire_reference(a, b, &fl); });
            LibererFiltre(&fl);
            break;
        case 1:
            comparer(
                &im, [&](const Image *a, Image *b) { filtreMedian(a, b, cote); },
                [&](const Image *a, Image *b) { filtreMedian_reference(a, b, cote); });
            break;
        case 2:
            comparer(&im, filtre_de_Nagao, filtre_de_Nagao_reference);
            break;
        case 3:
            sobel(&im);
            break;
        case 4:
            contour(&im);
            break;
        case 5: {
            const int sb = p % 128;
            seuillage(&im, sb, sb + l.octet() % 128);
            break;
        }
        case 6:
            commande_Inverser(&im);
            break;
        case 7:
            commande_Expansion(&im);
            break;
        case 8:
            commande_Gomme(&im, p % 48, l.octet() % 48, 1 + l.octet() % 9);
            break;
        case 9:
            histogrammes(&im);
            break;
        }
    }
    LibererImage(&im);
    return 0;
}
