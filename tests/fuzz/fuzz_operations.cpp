// Fuzz target: a chain of the table's operations on an image decoded from
// the input, every fast path compared with its plain loop, byte for byte,
// in place and into another image, with and without the AVX2 and SSE2
// loops, on one to four threads.
//
// Input: a shape byte and two size bytes, a flag byte (bit 0: levels over
// the whole Pixel range, two bytes each), the pixels (the input repeated if
// it is short, and at most 1024 bytes of it repeated over the image), then
// pairs (operation, parameter). The shapes: small images of at most
// 32 x 32; thin ones, 1 to 4 columns or rows and up to 4096 the other way;
// and images of 129 to 256 rows, taller than two wavefront bands (32 to 64
// rows each).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "image.h"
#include "operations.h"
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

// The image's size from the shape byte and the two size bytes.
void dimensions(Lecteur *l, int *w, int *hh)
{
    const uint8_t forme = l->octet(), a = l->octet(), b = l->octet();
    const int long_cote = 64 + (a << 4 | b) % 4033; // 64 to 4096
    switch (forme % 4) {
    case 0:
    case 1:
        *w = 1 + a % 32;
        *hh = 1 + b % 32;
        break;
    case 2:
        *w = 1 + forme / 4 % 4;
        *hh = long_cote;
        if (forme & 0x80)
            std::swap(*w, *hh);
        break;
    case 3:
        *w = 1 + a % 40;
        *hh = 129 + b % 128;
        break;
    }
}

// Choices of the operation byte beyond the table's operations: the
// suppression alone, the hysteresis alone, the histogram.
enum { SUPPRESSION = NB_OPERATIONS, HYSTERESIS, HISTOGRAMMES, NB_CHOIX };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n)
{
    static FILE *silence = fopen("/dev/null", "w");
    flux_messages = silence;
    static const bool avx2 = processeur_avx2();
    static const bool sse2 = contour_rapide_sse2;
    Lecteur l = {data, n};
    int w, hh;
    dimensions(&l, &w, &hh);
    const bool larges = l.octet() & 1;
    Image im;
    if (CreerImage(&im, w, hh) != 0)
        return 0;
    // The pixels repeat a pattern of at most 1024 bytes of the input, so
    // that large images leave input for the operations.
    const size_t par_pixel = larges ? 2 : 1;
    const size_t motif = std::min((size_t)im.size * par_pixel, (size_t)1024);
    Lecteur pixels = {data + std::min(l.pos, n), std::min(motif, n - std::min(l.pos, n))};
    l.pos += motif;
    for (int i = 0; i < im.size; i++)
        im.data[i] = larges ? (Pixel)(pixels.octet() | pixels.octet() << 8) : (Pixel)pixels.octet();
    for (int k = 0; k < 6 && !l.fini(); k++) {
        // Bits 0 to 3: the operation; 4 and 5: the threads; 6: the SSE2
        // loops off; 7: the AVX2 loops on.
        const uint8_t op = l.octet(), p = l.octet();
        filtre_rapide_avx2 = contour_rapide_avx2 = avx2 && (op & 0x80);
        contour_rapide_sse2 = sse2 && !(op & 0x40);
        // One to four threads, even on these small images.
        fils_sans_seuil = true;
        fixer_nombre_fils(1 + ((op >> 4) & 3));
        static const int cotes[] = {1, 3, 5, 7, 9, 11};
        const int cote = cotes[p % 6];
        const int choix = (op & 0x0F) % NB_CHOIX;
        Filtre_lineaire fl = {0, nullptr};
        const int sb = p % 128;
        if (choix == SUPPRESSION) {
            contour(&im);
        } else if (choix == HYSTERESIS) {
            seuillage(&im, sb, sb + l.octet() % 128);
        } else if (choix == HISTOGRAMMES) {
            histogrammes(&im);
        } else {
            switch ((Genre_operation)choix) {
            case OP_MOYENNE:
                if (initFiltre(cote, &fl) != 0)
                    abort();
                comparer(
                    &im, [&](const Image *a, Image *b) { filtreLineaire(a, b, &fl); },
                    [&](const Image *a, Image *b) { filtreLineaire_reference(a, b, &fl); });
                LibererFiltre(&fl);
                break;
            case OP_MEDIAN:
                comparer(
                    &im, [&](const Image *a, Image *b) { filtreMedian(a, b, cote); },
                    [&](const Image *a, Image *b) { filtreMedian_reference(a, b, cote); });
                break;
            case OP_NAGAO:
                comparer(&im, filtre_de_Nagao, filtre_de_Nagao_reference);
                break;
            case OP_SOBEL:
                sobel(&im);
                break;
            case OP_CONTOUR:
                contour(&im);
                seuillage(&im, sb, sb + l.octet() % 128);
                break;
            case OP_INVERSER:
                commande_Inverser(&im);
                break;
            case OP_EXPANSION:
                commande_Expansion(&im);
                break;
            case OP_GOMME:
                commande_Gomme(&im, p % 48, l.octet() % 48, 1 + l.octet() % 9);
                break;
            case OP_TRAIT: {
                int xy[8];
                for (int &c : xy)
                    c = l.octet() % 48;
                commande_Trait(&im, 1 + p % 9, xy, 1 + l.octet() % 4);
                break;
            }
            case NB_OPERATIONS:
                break;
            }
        }
    }
    LibererImage(&im);
    return 0;
}
