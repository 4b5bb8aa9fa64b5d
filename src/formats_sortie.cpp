// The conversion of a reader's samples to the 8-bit grey working image,
// and the size checks of the readers (src/formats.cpp and the module of
// the compressed formats, src/formats_compresses.cpp, which carries its own
// copy: see src/module_formats.cpp). The rules are in formats.h.
#include "formats_sortie.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message.h"

// The array starts at this many pixels and doubles.
static const size_t CROISSANCE_MIN = (size_t)1 << 16;

// Returns true if largeur x hauteur passes the P5 reader's rule (both
// positive, at most INT_MAX pixels); else says so, naming the file.
bool taille_acceptee(const char *nom, long long largeur, long long hauteur)
{
    if (largeur > 0 && hauteur > 0 && largeur <= INT_MAX / hauteur)
        return true;
    message("ERREUR %s: dimensions invalides (%lld x %lld)\n", nom, largeur, hauteur);
    return false;
}

void commencer(Sortie *s, const char *nom, int largeur, int hauteur, int canaux, unsigned maximum)
{
    memset(s, 0, sizeof *s);
    s->nom = nom;
    s->largeur = largeur;
    s->hauteur = hauteur;
    s->canaux = canaux;
    s->maximum = maximum;
}

size_t total(const Sortie *s)
{
    return (size_t)s->largeur * (size_t)s->hauteur;
}

// Room for n more pixels. 0, or -1 after the allocator's message.
static int agrandir(Sortie *s, size_t n)
{
    if (s->recus + n <= s->capacite)
        return 0;
    size_t c = s->capacite < CROISSANCE_MIN ? CROISSANCE_MIN : 2 * s->capacite;
    if (c < s->recus + n)
        c = s->recus + n;
    if (c > total(s))
        c = total(s);
    Pixel *p = (Pixel *)realloc(s->pixels, c * sizeof(Pixel));
    if (p == nullptr) {
        message("ERREUR malloc (%zu)\n", total(s) * sizeof(Pixel));
        return -1;
    }
    grandes_pages(p, c * sizeof(Pixel));
    s->pixels = p;
    s->capacite = c;
    return 0;
}

// ppmtopgm's grey: its fixed-point form up to a maximum of 255, its double
// form above.
static uint64_t luma(uint64_t r, uint64_t g, uint64_t b, uint64_t m)
{
    if (m <= 255)
        return (77 * r + 150 * g + 29 * b + 128) >> 8;
    const uint64_t y = (uint64_t)(0.2989 * (double)r + 0.5866 * (double)g + 0.1145 * (double)b + 0.5);
    return y < m ? y : m;
}

// One pixel's level 0 .. 255 from its samples: alpha over white, grey,
// then pamdepth's scaling. A sample above the maximum counts as the
// maximum.
static Pixel niveau(const Sortie *s, const uint16_t *e)
{
    const uint64_t m = s->maximum;
    const int couleurs = s->canaux >= 3 ? 3 : 1;
    uint64_t c[3];
    for (int k = 0; k < couleurs; k++)
        c[k] = e[k] < m ? e[k] : m;
    if (s->canaux == 2 || s->canaux == 4) {
        const uint64_t a = e[couleurs] < m ? e[couleurs] : m;
        for (int k = 0; k < couleurs; k++) {
            if (s->premultiplie)
                c[k] = c[k] + (m - a) < m ? c[k] + (m - a) : m;
            else
                c[k] = (c[k] * a + m * (m - a) + m / 2) / m;
        }
    }
    uint64_t v = couleurs == 3 ? luma(c[0], c[1], c[2], m) : c[0];
    if (m != 255)
        v = (v * 255 + m / 2) / m;
    return (Pixel)v;
}

// Appends n pixels of samples e. 0, or -1 after one message.
int ajouter(Sortie *s, const uint16_t *e, size_t n)
{
    if (n > total(s) - s->recus)
        n = total(s) - s->recus;
    if (agrandir(s, n) != 0)
        return -1;
    Pixel *dst = s->pixels + s->recus;
    if (s->canaux == 1 && s->maximum == 255) {
        for (size_t i = 0; i < n; i++)
            dst[i] = (Pixel)(e[i] < 255 ? e[i] : 255);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = niveau(s, e + i * (size_t)s->canaux);
    }
    s->recus += n;
    return 0;
}

// Appends n pixels of samples of 1 or 2 bytes each (high byte first).
int ajouter_octets(Sortie *s, const unsigned char *o, size_t n, int octets)
{
    uint16_t e[BLOC_PIXELS * 4];
    const size_t par_pixel = (size_t)s->canaux * (size_t)octets;
    while (n > 0) {
        const size_t k = n < BLOC_PIXELS ? n : BLOC_PIXELS;
        const size_t m = k * (size_t)s->canaux;
        for (size_t i = 0; i < m; i++)
            e[i] = octets == 2 ? (uint16_t)(o[2 * i] << 8 | o[2 * i + 1]) : o[i];
        if (ajouter(s, e, k) != 0)
            return -1;
        o += k * par_pixel;
        n -= k;
    }
    return 0;
}

void liberer(Sortie *s)
{
    free(s->pixels);
    s->pixels = nullptr;
}

// The pixels become the image, after the conversion's one line. 0, or -1
// (nothing kept) when fewer pixels came than the dimensions need.
int terminer(Sortie *s, Image *image)
{
    if (s->recus != total(s)) {
        message("ERREUR %s: fichier tronque (image %d x %d incomplete)\n", s->nom, s->largeur, s->hauteur);
        liberer(s);
        return -1;
    }
    std::string note;
    auto ajouter_note = [&note](const std::string &t) { note += (note.empty() ? "" : ", ") + t; };
    if (s->palette)
        ajouter_note("palette developpee");
    if (s->canaux == 2 || s->canaux == 4)
        ajouter_note("transparence posee sur du blanc");
    if (s->canaux >= 3)
        ajouter_note("couleur convertie en niveaux de gris");
    if (s->noir_et_blanc)
        ajouter_note("noir et blanc converti en 0 et 255");
    else if (s->maximum != 255)
        ajouter_note("niveaux 0 a " + std::to_string(s->maximum) + " ramenes a 0 a 255");
    if (!note.empty())
        message("ATTENTION %s: %s\n", s->nom, note.c_str());
    image->width = s->largeur;
    image->height = s->hauteur;
    image->size = (int)total(s);
    image->data = s->pixels;
    s->pixels = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// The size checks of the readers

// Bytes left after the current position when f is a regular file, -1 when
// that cannot be known (a pipe).
long long restants(FILE *f)
{
    struct stat st;
    const long pos = ftell(f);
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || pos < 0)
        return -1;
    return (long long)st.st_size - pos;
}

// Whether a regular file holds the n bytes its header asks for; says so
// when it does not, before anything is allocated. A pipe passes.
bool assez_d_octets(FILE *f, const Sortie *s, long double n)
{
    const long long r = restants(f);
    if (r < 0 || (long double)r >= n)
        return true;
    message("ERREUR %s: fichier tronque (image %d x %d incomplete)\n", s->nom, s->largeur, s->hauteur);
    return false;
}

// What is allocated before any pixel data is read (a row, a whole decoded
// image, a decoder's buffers) is at most 64 MiB, or `rapport` times the
// file's size: no valid file decodes to more than its compression allows,
// so a small file that claims a huge image is refused before the
// allocation. A pipe, whose size is unknown, passes. Says so when refused.
bool allocation_plausible(const Sortie *s, long long taille, long double octets, long long rapport)
{
    if (taille < 0 || octets <= (long double)(64 << 20) || octets <= (long double)taille * rapport)
        return true;
    message("ERREUR %s: image de %d x %d trop grande pour un fichier de %lld octets\n", s->nom, s->largeur,
            s->hauteur, taille);
    return false;
}

// The image itself, for the compressed formats, checked from the header
// before anything is decoded: up to 16 Mi pixels any file passes; past
// that, the samples as the file stores them (bits included) may be at most
// `rapport` bytes per byte of the file, for a JPEG its pixels at most
// RAPPORT_JPEG per byte. So a small file never costs more than 16 Mi
// pixels of array, whatever its header claims. Says so when refused.
static const long long PIXELS_SANS_RAPPORT = (long long)1 << 24;

bool image_plausible(const char *nom, long long largeur, long long hauteur, long double octets, long long taille,
                     long long rapport)
{
    if (taille < 0 || largeur * hauteur <= PIXELS_SANS_RAPPORT || octets <= (long double)taille * rapport)
        return true;
    message("ERREUR %s: image de %lld x %lld trop grande pour un fichier de %lld octets\n", nom, largeur, hauteur,
            taille);
    return false;
}

// 0, or -1 after one line (c->octets may be left to free).
int lire_tout(FILE *f, const char *nom, const unsigned char *debut, size_t n_debut, Copie *c)
{
    const long long r = restants(f);
    size_t capacite = r >= 0 ? (size_t)r + n_debut : ((size_t)1 << 20);
    if (capacite == 0)
        capacite = 1;
    c->octets = (unsigned char *)malloc(capacite);
    if (c->octets == nullptr) {
        message("ERREUR malloc (%zu)\n", capacite);
        return -1;
    }
    if (n_debut > 0)
        memcpy(c->octets, debut, n_debut);
    c->n = n_debut;
    for (;;) {
        if (c->n == capacite) {
            if (r < 0 && capacite > (size_t)INT_MAX) {
                message("ERREUR %s: fichier de plus de %d octets\n", nom, INT_MAX);
                return -1;
            }
            unsigned char *p = (unsigned char *)realloc(c->octets, 2 * capacite);
            if (p == nullptr) {
                message("ERREUR malloc (%zu)\n", 2 * capacite);
                return -1;
            }
            c->octets = p;
            capacite *= 2;
        }
        const size_t k = fread(c->octets + c->n, 1, capacite - c->n, f);
        if (k == 0)
            return 0;
        c->n += k;
    }
}

// The stream a decoder reads and the bytes it holds from the current
// position: a regular file itself; a pipe, whose size cannot be known
// otherwise, read whole into memory first and decoded from there, so that
// its size bounds the image as a file's does. Null after one line.
FILE *flux_mesure(FILE *f, const char *nom, Copie *c, long long *taille)
{
    memset(c, 0, sizeof *c);
    *taille = restants(f);
    if (*taille >= 0)
        return f;
    if (lire_tout(f, nom, nullptr, 0, c) != 0)
        return nullptr;
    FILE *m = fmemopen(c->octets, c->n, "rb");
    if (m == nullptr)
        message("ERREUR malloc (%zu)\n", c->n);
    *taille = (long long)c->n;
    return m;
}

void fermer_mesure(FILE *f, FILE *lu, Copie *c)
{
    if (lu != nullptr && lu != f)
        fclose(lu);
    free(c->octets);
    c->octets = nullptr;
}
