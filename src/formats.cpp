// The formats read beside 8-bit P5 (PNG, JPEG, TIFF, the other Netpbm
// forms), their conversion to the 8-bit grey working image, and the PNG
// writer. The rules and the limits are in formats.h.
//
// libpng and libjpeg report errors by longjmp: each decoder keeps its state
// in a plain record owned by its caller, and the function that calls
// setjmp holds no object with a destructor, so that the jump skips nothing
// that needed running.
#include "formats.h"

#if ATELIER_FORMATS
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <setjmp.h>
#include <tiffio.h>
#endif
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// From samples to the working image

// What a reader hands over: pixels of `canaux` samples (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGB and alpha) of maximum `maximum`, in raster order. The
// array grows with the pixels that arrive.
struct Sortie {
    const char *nom;
    int largeur, hauteur;
    int canaux;
    unsigned maximum;
    bool premultiplie; // colours already multiplied by alpha (TIFF)
    bool palette, noir_et_blanc;
    Pixel *pixels;
    size_t recus;    // pixels stored
    size_t capacite; // pixels the array holds
};

// The array starts at this many pixels and doubles.
static const size_t CROISSANCE_MIN = (size_t)1 << 16;

// Returns true if largeur x hauteur passes the P5 reader's rule (both
// positive, at most INT_MAX pixels); else says so, naming the file.
static bool taille_acceptee(const char *nom, long long largeur, long long hauteur)
{
    if (largeur > 0 && hauteur > 0 && largeur <= INT_MAX / hauteur)
        return true;
    message("ERREUR %s: dimensions invalides (%lld x %lld)\n", nom, largeur, hauteur);
    return false;
}

static void commencer(Sortie *s, const char *nom, int largeur, int hauteur, int canaux, unsigned maximum)
{
    memset(s, 0, sizeof *s);
    s->nom = nom;
    s->largeur = largeur;
    s->hauteur = hauteur;
    s->canaux = canaux;
    s->maximum = maximum;
}

static size_t total(const Sortie *s)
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
static int ajouter(Sortie *s, const uint16_t *e, size_t n)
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

// Samples pass through blocks of this many pixels.
static const size_t BLOC_PIXELS = 8192;

// Appends n pixels of samples of 1 or 2 bytes each (high byte first).
static int ajouter_octets(Sortie *s, const unsigned char *o, size_t n, int octets)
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

static void liberer(Sortie *s)
{
    free(s->pixels);
    s->pixels = nullptr;
}

// The pixels become the image, after the conversion's one line. 0, or -1
// (nothing kept) when fewer pixels came than the dimensions need.
static int terminer(Sortie *s, Image *image)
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

// The size checks of the readers. Those of the compressed formats only
// are maybe_unused: a build without their libraries has no caller.
//
// Bytes left after the current position when f is a regular file, -1 when
// that cannot be known (a pipe).
static long long restants(FILE *f)
{
    struct stat st;
    const long pos = ftell(f);
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || pos < 0)
        return -1;
    return (long long)st.st_size - pos;
}

// Whether a regular file holds the n bytes its header asks for; says so
// when it does not, before anything is allocated. A pipe passes.
static bool assez_d_octets(FILE *f, const Sortie *s, long double n)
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
[[maybe_unused]] static bool allocation_plausible(const Sortie *s, long long taille, long double octets, long long rapport)
{
    if (taille < 0 || octets <= (long double)(64 << 20) || octets <= (long double)taille * rapport)
        return true;
    message("ERREUR %s: image de %d x %d trop grande pour un fichier de %lld octets\n", s->nom, s->largeur,
            s->hauteur, taille);
    return false;
}

// The most a byte of deflate (PNG) data decodes to is 1032 bytes; LZW and
// the fax codes of TIFF go further.
static const long long RAPPORT_PNG = 1100, RAPPORT_TIFF = 4096;

// The image itself, for the compressed formats, checked from the header
// before anything is decoded: up to 16 Mi pixels any file passes; past
// that, the samples as the file stores them (bits included) may be at most
// `rapport` bytes per byte of the file, for a JPEG its pixels at most
// RAPPORT_JPEG per byte. So a small file never costs more than 16 Mi
// pixels of array, whatever its header claims. Says so when refused.
static const long long PIXELS_SANS_RAPPORT = (long long)1 << 24;
// Huffman coding spends at least one bit on each 8 x 8 block of a
// full-resolution component (the DC code; baseline two, with the end of
// block): 512 pixels per byte at most, twice that is allowed. Only
// arithmetic coding, which may legally decode a whole image from no data,
// or an exotic subsampled progressive frame, go further.
static const long long RAPPORT_JPEG = 1024;

[[maybe_unused]] static bool image_plausible(const char *nom, long long largeur, long long hauteur, long double octets,
                            long long taille, long long rapport)
{
    if (taille < 0 || largeur * hauteur <= PIXELS_SANS_RAPPORT || octets <= (long double)taille * rapport)
        return true;
    message("ERREUR %s: image de %lld x %lld trop grande pour un fichier de %lld octets\n", nom, largeur, hauteur,
            taille);
    return false;
}

// A stream read whole into memory, from its current position, after
// `debut` (the signature bytes already read). On a pipe it is held to
// INT_MAX bytes.
struct Copie {
    unsigned char *octets;
    size_t n;
};

// 0, or -1 after one line (c->octets may be left to free).
static int lire_tout(FILE *f, const char *nom, const unsigned char *debut, size_t n_debut, Copie *c)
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
[[maybe_unused]] static FILE *flux_mesure(FILE *f, const char *nom, Copie *c, long long *taille)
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

[[maybe_unused]] static void fermer_mesure(FILE *f, FILE *lu, Copie *c)
{
    if (lu != nullptr && lu != f)
        fclose(lu);
    free(c->octets);
    c->octets = nullptr;
}

void format_inconnu(const char *nom)
{
    message("ERREUR %s: format d'image inconnu (formats lus: PNG, JPEG, TIFF, PGM, PPM, PBM, PAM)\n", nom);
}

// ---------------------------------------------------------------------------
// Netpbm

// The next header number, after white space and comments; *apres is the
// character that ended it (consumed). False when none is there.
static bool nombre_entete(FILE *f, unsigned long long *v, int *apres)
{
    int c = getc(f);
    for (;;) {
        if (c == '#')
            while (c != '\n' && c != EOF)
                c = getc(f);
        else if (c != EOF && isspace(c))
            c = getc(f);
        else
            break;
    }
    if (c == EOF || !isdigit(c))
        return false;
    unsigned long long n = 0;
    for (; c != EOF && isdigit(c); c = getc(f))
        n = n < 1000000000000ULL ? n * 10 + (unsigned)(c - '0') : n;
    *v = n;
    *apres = c;
    return true;
}

// The binary rows of n pixels of s's samples, 1 or 2 bytes each.
static int lire_binaire(FILE *f, Sortie *s, int octets)
{
    const size_t par_pixel = (size_t)s->canaux * (size_t)octets;
    if (!assez_d_octets(f, s, (long double)total(s) * par_pixel))
        return -1;
    std::vector<unsigned char> bloc(BLOC_PIXELS * par_pixel);
    for (size_t reste = total(s); reste > 0;) {
        const size_t k = reste < BLOC_PIXELS ? reste : BLOC_PIXELS;
        const size_t lus = fread(bloc.data(), par_pixel, k, f);
        if (ajouter_octets(s, bloc.data(), lus, octets) != 0)
            return -1;
        if (lus < k)
            break;
        reste -= k;
    }
    return 0;
}

// Plain (ASCII) samples: numbers, or for P1 the digits 0 and 1, which may
// stand side by side.
static int lire_texte(FILE *f, Sortie *s, bool bits)
{
    uint16_t e[BLOC_PIXELS * 4];
    const size_t par_bloc = BLOC_PIXELS * (size_t)s->canaux;
    size_t n = 0;
    for (size_t reste = total(s) * (size_t)s->canaux; reste > 0; reste--) {
        unsigned long long v = 0;
        int apres = 0;
        if (bits) {
            int c = getc(f);
            while (c != EOF && c != '0' && c != '1' && (isspace(c) || c == '#')) {
                if (c == '#')
                    while (c != '\n' && c != EOF)
                        c = getc(f);
                c = getc(f);
            }
            if (c != '0' && c != '1')
                break;
            v = c == '1' ? 0 : 1;
        } else if (!nombre_entete(f, &v, &apres)) {
            break;
        }
        e[n++] = (uint16_t)(v < 65535 ? v : 65535);
        if (n == par_bloc) {
            if (ajouter(s, e, n / (size_t)s->canaux) != 0)
                return -1;
            n = 0;
        }
    }
    return ajouter(s, e, n / (size_t)s->canaux);
}

// P4: rows of packed bits, the first pixel in the high bit, each row on
// whole bytes; a 1 is black.
static int lire_bits(FILE *f, Sortie *s)
{
    const size_t octets_ligne = ((size_t)s->largeur + 7) / 8;
    if (!assez_d_octets(f, s, (long double)octets_ligne * s->hauteur))
        return -1;
    std::vector<unsigned char> ligne(octets_ligne < BLOC_PIXELS ? octets_ligne : BLOC_PIXELS);
    uint16_t e[BLOC_PIXELS * 8];
    for (int y = 0; y < s->hauteur; y++) {
        for (size_t fait = 0; fait < octets_ligne;) {
            const size_t k = std::min(octets_ligne - fait, ligne.size());
            if (fread(ligne.data(), 1, k, f) != k)
                return 0;
            size_t n = 0;
            for (size_t i = 0; i < k * 8 && (fait * 8 + i) < (size_t)s->largeur; i++)
                e[n++] = (ligne[i / 8] >> (7 - i % 8)) & 1 ? 0 : 1;
            if (ajouter(s, e, n) != 0)
                return -1;
            fait += k;
        }
    }
    return 0;
}

// The rest of the line after the magic, then PAM's header lines up to
// ENDHDR.
static bool entete_pam(FILE *f, long long *largeur, long long *hauteur, int *profondeur, unsigned long long *maximum)
{
    char s[MAXLIGNE];
    if (fgets(s, sizeof s, f) == nullptr)
        return false;
    *largeur = *hauteur = -1;
    *profondeur = 0;
    *maximum = 0;
    while (fgets(s, sizeof s, f) != nullptr) {
        char cle[32];
        long long v;
        if (s[0] == '#' || sscanf(s, "%31s", cle) != 1)
            continue;
        if (strcmp(cle, "ENDHDR") == 0)
            return true;
        const bool nombre = sscanf(s, "%*s %lld", &v) == 1;
        if (strcmp(cle, "WIDTH") == 0 && nombre)
            *largeur = v;
        else if (strcmp(cle, "HEIGHT") == 0 && nombre)
            *hauteur = v;
        else if (strcmp(cle, "DEPTH") == 0 && nombre)
            *profondeur = v >= 1 && v <= 4 ? (int)v : -1;
        else if (strcmp(cle, "MAXVAL") == 0 && nombre)
            *maximum = v > 0 ? (unsigned long long)v : 0;
    }
    return false;
}

int LireNetpbm(FILE *f, const char *nom, char forme, Image *image)
{
    long long largeur, hauteur;
    unsigned long long maximum = 1, l, h;
    int canaux = forme == '3' || forme == '6' ? 3 : 1, apres = ' ';
    if (forme == '7') {
        if (!entete_pam(f, &largeur, &hauteur, &canaux, &maximum) || canaux <= 0) {
            message("ERREUR %s: entete PAM illisible\n", nom);
            return -1;
        }
    } else {
        const bool avec_maximum = forme != '1' && forme != '4';
        if (!nombre_entete(f, &l, &apres) || !nombre_entete(f, &h, &apres) ||
            (avec_maximum && !nombre_entete(f, &maximum, &apres)) || (apres != EOF && !isspace(apres))) {
            message("ERREUR %s: entete Netpbm illisible\n", nom);
            return -1;
        }
        largeur = (long long)l;
        hauteur = (long long)h;
    }
    if (!taille_acceptee(nom, largeur, hauteur))
        return -1;
    if (maximum < 1 || maximum > 65535) {
        message("ERREUR %s: valeur maximale %llu hors de 1 a 65535\n", nom, maximum);
        return -1;
    }
    Sortie s;
    commencer(&s, nom, (int)largeur, (int)hauteur, canaux, (unsigned)maximum);
    s.noir_et_blanc = forme == '1' || forme == '4';
    int r;
    if (forme == '1' || forme == '2' || forme == '3')
        r = lire_texte(f, &s, forme == '1');
    else if (forme == '4')
        r = lire_bits(f, &s);
    else
        r = lire_binaire(f, &s, maximum > 255 ? 2 : 1);
    if (r != 0) {
        liberer(&s);
        return -1;
    }
    return terminer(&s, image);
}

int LireP5SeizeBits(FILE *f, const char *nom, int largeur, int hauteur, int maximum, Image *image)
{
    if (maximum > 65535) {
        message("ERREUR %s: valeur maximale %d hors de 1 a 65535\n", nom, maximum);
        return -1;
    }
    Sortie s;
    commencer(&s, nom, largeur, hauteur, 1, (unsigned)maximum);
    if (lire_binaire(f, &s, 2) != 0) {
        liberer(&s);
        return -1;
    }
    return terminer(&s, image);
}

#if ATELIER_FORMATS
// ---------------------------------------------------------------------------
// PNG

struct EtatPNG {
    FILE *f;
    long long taille; // the file's bytes, -1 on a pipe
    const char *nom;
    png_structp png;
    png_infop info;
    unsigned char *ligne; // one row, or the whole image when interlaced
    Sortie sortie;
    char erreur[200];
};

static void erreur_png(png_structp png, png_const_charp texte)
{
    EtatPNG *e = (EtatPNG *)png_get_error_ptr(png);
    snprintf(e->erreur, sizeof e->erreur, "%s", texte);
    png_longjmp(png, 1);
}

static void avertissement_png(png_structp, png_const_charp)
{
}

static void lire_png(png_structp png, png_bytep dst, png_size_t n)
{
    EtatPNG *e = (EtatPNG *)png_get_io_ptr(png);
    if (fread(dst, 1, n, e->f) != n)
        png_error(png, "fichier tronque");
}

// The decoding proper, in the scope of the setjmp: only e's fields change.
static int decoder_png(EtatPNG *e, Image *image)
{
    if (setjmp(png_jmpbuf(e->png))) {
        message("ERREUR %s: fichier PNG illisible (%s)\n", e->nom, e->erreur);
        return -1;
    }
    png_set_read_fn(e->png, e, lire_png);
    png_set_sig_bytes(e->png, 8);
    png_set_user_limits(e->png, 0x7fffffff, 0x7fffffff);
    // Text and profile chunks, decompressed included, stay small.
    png_set_chunk_malloc_max(e->png, (png_alloc_size_t)16 << 20);
    png_set_chunk_cache_max(e->png, 1000);
    png_read_info(e->png, e->info);
    png_uint_32 w, h;
    int profondeur, type, entrelacement;
    png_get_IHDR(e->png, e->info, &w, &h, &profondeur, &type, &entrelacement, nullptr, nullptr);
    if (!taille_acceptee(e->nom, w, h) ||
        !image_plausible(e->nom, w, h, (long double)w * h * png_get_channels(e->png, e->info) * profondeur / 8,
                         e->taille, RAPPORT_PNG))
        return -1;
    bool palette = false;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(e->png);
        palette = true;
    }
    if (type == PNG_COLOR_TYPE_GRAY && profondeur < 8)
        png_set_expand_gray_1_2_4_to_8(e->png);
    if (png_get_valid(e->png, e->info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(e->png);
    const int passes = png_set_interlace_handling(e->png);
    png_read_update_info(e->png, e->info);
    const int canaux = png_get_channels(e->png, e->info);
    const int octets = png_get_bit_depth(e->png, e->info) == 16 ? 2 : 1;
    const size_t par_ligne = png_get_rowbytes(e->png, e->info);
    commencer(&e->sortie, e->nom, (int)w, (int)h, canaux, octets == 2 ? 65535 : 255);
    e->sortie.palette = palette;
    const size_t lignes = passes > 1 ? (size_t)h : 1;
    if (!allocation_plausible(&e->sortie, e->taille, (long double)par_ligne * lignes, RAPPORT_PNG))
        return -1;
    if (par_ligne != (size_t)w * canaux * octets ||
        (e->ligne = (unsigned char *)malloc(par_ligne * lignes)) == nullptr) {
        message("ERREUR malloc (%zu)\n", par_ligne * lignes);
        return -1;
    }
    for (int p = 0; p < passes; p++)
        for (png_uint_32 y = 0; y < h; y++) {
            unsigned char *ligne = e->ligne + (passes > 1 ? (size_t)y * par_ligne : 0);
            png_read_row(e->png, ligne, nullptr);
            if (passes == 1 && ajouter_octets(&e->sortie, ligne, w, octets) != 0)
                return -1;
        }
    if (passes > 1 && ajouter_octets(&e->sortie, e->ligne, total(&e->sortie), octets) != 0)
        return -1;
    return terminer(&e->sortie, image);
}

int LirePNG(FILE *f, const char *nom, Image *image)
{
    EtatPNG e;
    memset(&e, 0, sizeof e);
    Copie copie;
    e.f = flux_mesure(f, nom, &copie, &e.taille);
    if (e.f == nullptr) {
        fermer_mesure(f, e.f, &copie);
        return -1;
    }
    e.nom = nom;
    e.taille += 8;
    e.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &e, erreur_png, avertissement_png);
    e.info = e.png != nullptr ? png_create_info_struct(e.png) : nullptr;
    int r = -1;
    if (e.info == nullptr)
        message("ERREUR malloc (%zu)\n", sizeof(EtatPNG));
    else
        r = decoder_png(&e, image);
    png_destroy_read_struct(&e.png, &e.info, nullptr);
    free(e.ligne);
    liberer(&e.sortie);
    fermer_mesure(f, e.f, &copie);
    return r;
}

// ---------------------------------------------------------------------------
// JPEG

// libjpeg's errors and warnings come here: a warning means corrupt or
// missing data, and the file is refused like one in error (message_jpeg).
struct EtatJPEG {
    jpeg_error_mgr erreurs;
    jmp_buf saut;
    char texte[JMSG_LENGTH_MAX];
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr source;
    FILE *f;
    const char *nom;
    long long taille; // the file's bytes, -1 on a pipe
    JOCTET tampon[1 << 14]; // begins with the two signature bytes
    bool debut;
    unsigned char *ligne;
    Sortie sortie;
};

// The error manager is the record's first field.
static EtatJPEG *etat_jpeg(j_common_ptr c)
{
    return (EtatJPEG *)(void *)c->err;
}

static void erreur_jpeg(j_common_ptr c)
{
    EtatJPEG *e = etat_jpeg(c);
    (*c->err->format_message)(c, e->texte);
    longjmp(e->saut, 1);
}

// A warning is taken as an error, except for stray bytes between two
// markers, which many cameras leave and which damage no pixel.
static void message_jpeg(j_common_ptr c, int niveau)
{
    if (niveau < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA)
        erreur_jpeg(c);
}

static void rien_jpeg(j_common_ptr)
{
}

static void source_debut(j_decompress_ptr)
{
}

static boolean source_remplir(j_decompress_ptr c)
{
    EtatJPEG *e = etat_jpeg((j_common_ptr)c);
    const size_t n = fread(e->tampon, 1, sizeof e->tampon, e->f);
    if (n == 0) {
        snprintf(e->texte, sizeof e->texte, "fichier tronque");
        longjmp(e->saut, 1);
    }
    e->source.next_input_byte = e->tampon;
    e->source.bytes_in_buffer = n;
    return TRUE;
}

static void source_sauter(j_decompress_ptr c, long n)
{
    EtatJPEG *e = etat_jpeg((j_common_ptr)c);
    while (n > (long)e->source.bytes_in_buffer) {
        n -= (long)e->source.bytes_in_buffer;
        source_remplir(c);
    }
    if (n > 0) {
        e->source.next_input_byte += n;
        e->source.bytes_in_buffer -= (size_t)n;
    }
}

static void source_fin(j_decompress_ptr)
{
}

static int decoder_jpeg(EtatJPEG *e, Image *image)
{
    if (setjmp(e->saut)) {
        message("ERREUR %s: fichier JPEG illisible (%s)\n", e->nom, e->texte);
        return -1;
    }
    jpeg_create_decompress(&e->cinfo);
    e->source.init_source = source_debut;
    e->source.fill_input_buffer = source_remplir;
    e->source.skip_input_data = source_sauter;
    e->source.resync_to_restart = jpeg_resync_to_restart;
    e->source.term_source = source_fin;
    e->source.next_input_byte = e->tampon;
    e->source.bytes_in_buffer = 2;
    e->cinfo.src = &e->source;
    jpeg_read_header(&e->cinfo, TRUE);
    const long long w = e->cinfo.image_width, h = e->cinfo.image_height;
    if (!taille_acceptee(e->nom, w, h) || !image_plausible(e->nom, w, h, (long double)w * h, e->taille, RAPPORT_JPEG))
        return -1;
    int canaux = 1;
    if (e->cinfo.jpeg_color_space == JCS_GRAYSCALE) {
        e->cinfo.out_color_space = JCS_GRAYSCALE;
    } else if (e->cinfo.jpeg_color_space == JCS_YCbCr || e->cinfo.jpeg_color_space == JCS_RGB) {
        e->cinfo.out_color_space = JCS_RGB;
        canaux = 3;
    } else {
        message("ERREUR %s: fichier JPEG illisible (espace de couleurs CMJN non pris en charge)\n", e->nom);
        return -1;
    }
    // The coefficients of a progressive file take 2 bytes per sample.
    long long memoire = 8 * w * h + ((long long)16 << 20);
    if (e->taille >= 0 && memoire > ((long long)64 << 20) + RAPPORT_TIFF * e->taille)
        memoire = ((long long)64 << 20) + RAPPORT_TIFF * e->taille;
    e->cinfo.mem->max_memory_to_use = (long)memoire;
    jpeg_start_decompress(&e->cinfo);
    commencer(&e->sortie, e->nom, (int)w, (int)h, canaux, 255);
    const size_t par_ligne = (size_t)e->cinfo.output_width * e->cinfo.output_components;
    if ((e->ligne = (unsigned char *)malloc(par_ligne)) == nullptr) {
        message("ERREUR malloc (%zu)\n", par_ligne);
        return -1;
    }
    while (e->cinfo.output_scanline < e->cinfo.output_height) {
        JSAMPROW l = e->ligne;
        if (jpeg_read_scanlines(&e->cinfo, &l, 1) != 1)
            break;
        if (ajouter_octets(&e->sortie, e->ligne, (size_t)w, 1) != 0)
            return -1;
    }
    jpeg_finish_decompress(&e->cinfo);
    return terminer(&e->sortie, image);
}

int LireJPEG(FILE *f, const char *nom, Image *image)
{
    EtatJPEG *e = (EtatJPEG *)calloc(1, sizeof(EtatJPEG));
    if (e == nullptr) {
        message("ERREUR malloc (%zu)\n", sizeof(EtatJPEG));
        return -1;
    }
    Copie copie;
    e->f = flux_mesure(f, nom, &copie, &e->taille);
    if (e->f == nullptr) {
        fermer_mesure(f, e->f, &copie);
        free(e);
        return -1;
    }
    e->nom = nom;
    e->taille += 2;
    e->tampon[0] = 0xFF;
    e->tampon[1] = 0xD8;
    e->cinfo.err = jpeg_std_error(&e->erreurs);
    e->erreurs.error_exit = erreur_jpeg;
    e->erreurs.emit_message = message_jpeg;
    e->erreurs.output_message = rien_jpeg;
    const int r = decoder_jpeg(e, image);
    jpeg_destroy_decompress(&e->cinfo);
    free(e->ligne);
    liberer(&e->sortie);
    fermer_mesure(f, e->f, &copie);
    free(e);
    return r;
}

// ---------------------------------------------------------------------------
// TIFF

// libtiff seeks in its file: the stream is read whole into memory, and
// libtiff reads from there.
struct EtatTIFF {
    const char *nom;
    unsigned char *octets;
    size_t n, pos;
    char erreur[200];
};

static tmsize_t tiff_lire(thandle_t h, void *dst, tmsize_t n)
{
    EtatTIFF *e = (EtatTIFF *)h;
    const size_t k = e->pos < e->n ? std::min((size_t)n, e->n - e->pos) : 0;
    memcpy(dst, e->octets + e->pos, k);
    e->pos += k;
    return (tmsize_t)k;
}

static tmsize_t tiff_ecrire(thandle_t, void *, tmsize_t)
{
    return 0;
}

static toff_t tiff_placer(thandle_t h, toff_t pos, int depuis)
{
    EtatTIFF *e = (EtatTIFF *)h;
    const uint64_t base = depuis == SEEK_CUR ? e->pos : depuis == SEEK_END ? e->n : 0;
    e->pos = (size_t)(base + pos);
    return e->pos;
}

static int tiff_fermer(thandle_t)
{
    return 0;
}

static toff_t tiff_taille(thandle_t h)
{
    return ((EtatTIFF *)h)->n;
}

static int tiff_projeter(thandle_t, void **, toff_t *)
{
    return 0;
}

static void tiff_deprojeter(thandle_t, void *, toff_t)
{
}

static int tiff_erreur(TIFF *, void *donnees, const char *module, const char *format, va_list ap)
{
    EtatTIFF *e = (EtatTIFF *)donnees;
    if (e->erreur[0] == '\0') {
        char texte[160];
        vsnprintf(texte, sizeof texte, format, ap);
        snprintf(e->erreur, sizeof e->erreur, "%s%s%s", module ? module : "", module ? ": " : "", texte);
    }
    return 1;
}

static int tiff_avertissement(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// The first page's rows through TIFFReadScanline: 8 or 16-bit grey or RGB,
// samples side by side, in strips; alpha as the one extra sample.
static int tiff_lignes(TIFF *t, Sortie *s, long long octets_fichier, int par_pixel, int bits, bool inverse)
{
    const tmsize_t taille = TIFFScanlineSize(t);
    const size_t attendu = (size_t)s->largeur * par_pixel * (bits / 8);
    if (taille <= 0 || (size_t)taille < attendu)
        return -1;
    const long double octets = (long double)taille + (long double)s->largeur * s->canaux * sizeof(uint16_t);
    if (!allocation_plausible(s, octets_fichier, octets, RAPPORT_TIFF))
        return -2;
    std::vector<unsigned char> ligne;
    std::vector<uint16_t> e;
    try {
        ligne.resize((size_t)taille);
        e.resize((size_t)s->largeur * s->canaux);
    } catch (const std::bad_alloc &) {
        message("ERREUR malloc (%zu)\n", (size_t)octets);
        return -2;
    }
    for (int y = 0; y < s->hauteur; y++) {
        if (TIFFReadScanline(t, ligne.data(), (uint32_t)y, 0) < 0)
            return -1;
        for (size_t x = 0; x < (size_t)s->largeur; x++)
            for (int k = 0; k < s->canaux; k++) {
                const size_t i = x * par_pixel + k;
                uint16_t v = bits == 16 ? ((const uint16_t *)ligne.data())[i] : ligne[i];
                if (inverse && k == 0)
                    v = (uint16_t)(s->maximum - v);
                e[x * s->canaux + k] = v;
            }
        if (ajouter(s, e.data(), (size_t)s->largeur) != 0)
            return -2;
    }
    return 0;
}

// The other forms (palette, bilevel, tiles, YCbCr, CMYK...) through
// libtiff's RGBA interface: 8 bits per sample.
static int tiff_rgba(TIFF *t, Sortie *s, long long octets_fichier, bool gris)
{
    if (!allocation_plausible(s, octets_fichier, (long double)total(s) * sizeof(uint32_t), RAPPORT_TIFF))
        return -2;
    std::vector<uint32_t> raster;
    try {
        raster.resize(total(s));
    } catch (const std::bad_alloc &) {
        message("ERREUR malloc (%zu)\n", total(s) * sizeof(uint32_t));
        return -2;
    }
    if (!TIFFReadRGBAImageOriented(t, (uint32_t)s->largeur, (uint32_t)s->hauteur, raster.data(),
                                   ORIENTATION_TOPLEFT, 1))
        return -1;
    std::vector<uint16_t> e(BLOC_PIXELS * 4);
    for (size_t fait = 0; fait < total(s);) {
        const size_t k = std::min(BLOC_PIXELS, total(s) - fait);
        for (size_t i = 0; i < k; i++) {
            const uint32_t p = raster[fait + i];
            uint16_t *d = &e[i * s->canaux];
            const uint16_t c[4] = {(uint16_t)TIFFGetR(p), (uint16_t)TIFFGetG(p), (uint16_t)TIFFGetB(p),
                                   (uint16_t)TIFFGetA(p)};
            if (gris) {
                d[0] = c[0];
                if (s->canaux == 2)
                    d[1] = c[3];
            } else {
                for (int j = 0; j < s->canaux; j++)
                    d[j] = c[j];
            }
        }
        if (ajouter(s, e.data(), k) != 0)
            return -2;
        fait += k;
    }
    return 0;
}

static int decoder_tiff(TIFF *t, EtatTIFF *etat, Image *image)
{
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bits = 1, photo = PHOTOMETRIC_MINISBLACK, plan = PLANARCONFIG_CONTIG;
    uint16_t n_extra = 0, *extra = nullptr;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return -1;
    if (!taille_acceptee(etat->nom, w, h))
        return -2;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &plan);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &n_extra, &extra);
    if (!image_plausible(etat->nom, w, h, (long double)w * h * spp * bits / 8, (long long)etat->n, RAPPORT_TIFF))
        return -2;
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo))
        photo = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const bool gris = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
    const int couleurs = gris ? 1 : 3;
    const bool alpha = n_extra >= 1 && extra != nullptr &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    const bool lignes = !TIFFIsTiled(t) && (bits == 8 || bits == 16) && (plan == PLANARCONFIG_CONTIG || spp == 1) &&
                        (gris || photo == PHOTOMETRIC_RGB) && spp >= couleurs;
    // Read by rows, alpha is the sample after the colours: libtiff lets a
    // file count its extra samples among its samples per pixel, so that a
    // grey file of one sample may say it is alpha, and no colour is left.
    if (lignes && spp < couleurs + (alpha ? 1 : 0)) {
        snprintf(etat->erreur, sizeof etat->erreur, "alpha annonce sans son echantillon");
        return -1;
    }
    Sortie s;
    commencer(&s, etat->nom, (int)w, (int)h, couleurs + (alpha ? 1 : 0), lignes && bits == 16 ? 65535 : 255);
    s.palette = photo == PHOTOMETRIC_PALETTE;
    // libtiff's RGBA interface hands alpha over premultiplied, whatever the file held.
    s.premultiplie = alpha && (extra[0] == EXTRASAMPLE_ASSOCALPHA || !lignes);
    int r;
    if (lignes) {
        r = tiff_lignes(t, &s, (long long)etat->n, spp, bits, photo == PHOTOMETRIC_MINISWHITE);
    } else {
        char raison[1024];
        if (!TIFFRGBAImageOK(t, raison)) {
            snprintf(etat->erreur, sizeof etat->erreur, "%.150s", raison);
            return -1;
        }
        // The interface inverts a bilevel or grey file itself.
        r = tiff_rgba(t, &s, (long long)etat->n, gris);
        s.noir_et_blanc = false;
    }
    if (r == 0)
        r = terminer(&s, image) == 0 ? 0 : -2;
    liberer(&s);
    return r;
}

int LireTIFF(FILE *f, const char *nom, const unsigned char *signature, Image *image)
{
    static bool silence = false;
    if (!silence) {
        // Messages that libtiff sends without a file go nowhere either.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        silence = true;
    }
    EtatTIFF e;
    memset(&e, 0, sizeof e);
    e.nom = nom;
    Copie copie;
    memset(&copie, 0, sizeof copie);
    const int lu = lire_tout(f, nom, signature, 4, &copie);
    e.octets = copie.octets;
    e.n = copie.n;
    if (lu != 0) {
        free(e.octets);
        return -1;
    }
    TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
    // One allocation of libtiff's own (a strip, a tile, a table) is at most
    // the file's size and 64 MiB.
    TIFFOpenOptionsSetMaxSingleMemAlloc(o, (tmsize_t)(e.n + ((size_t)64 << 20)));
    TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_erreur, &e);
    TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_avertissement, &e);
    TIFF *t = TIFFClientOpenExt(nom, "rm", (thandle_t)&e, tiff_lire, tiff_ecrire, tiff_placer, tiff_fermer,
                                tiff_taille, tiff_projeter, tiff_deprojeter, o);
    int r = t != nullptr ? decoder_tiff(t, &e, image) : -1;
    if (r == -1)
        message("ERREUR %s: fichier TIFF illisible (%s)\n", nom, e.erreur[0] ? e.erreur : "donnees incompletes");
    if (t != nullptr)
        TIFFClose(t);
    TIFFOpenOptionsFree(o);
    free(e.octets);
    return r == 0 ? 0 : -1;
}

#endif

// ---------------------------------------------------------------------------
// Recognition

int lire_autre_format(FILE *f, const char *nom, Image *image)
{
    unsigned char sig[8];
    const int c = getc(f);
    if (c == 'P') {
        const int d = getc(f);
        if (d == '5')
            return 1;
        if (d >= '1' && d <= '7')
            return LireNetpbm(f, nom, (char)d, image);
#if ATELIER_FORMATS
    } else if (c == 0x89) {
        sig[0] = (unsigned char)c;
        if (fread(sig + 1, 1, 7, f) == 7 && png_sig_cmp(sig, 0, 8) == 0)
            return LirePNG(f, nom, image);
    } else if (c == 0xFF) {
        if (getc(f) == 0xD8)
            return LireJPEG(f, nom, image);
    } else if (c == 'I' || c == 'M') {
        sig[0] = (unsigned char)c;
        if (fread(sig + 1, 1, 3, f) == 3 && sig[1] == c &&
            ((c == 'I' && (sig[2] == 42 || sig[2] == 43) && sig[3] == 0) ||
             (c == 'M' && sig[2] == 0 && (sig[3] == 42 || sig[3] == 43))))
            return LireTIFF(f, nom, sig, image);
#endif
    }
    (void)sig;
    format_inconnu(nom);
    return -1;
}

#if ATELIER_FORMATS
// ---------------------------------------------------------------------------
// PNG writer

struct EcriturePNG {
    png_structp png;
    png_infop info;
    unsigned char *ligne;
};

static void erreur_ecriture_png(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

static void ecrire_png(png_structp png, png_bytep o, png_size_t n)
{
    if (fwrite(o, 1, n, (FILE *)png_get_io_ptr(png)) != n)
        png_error(png, "fwrite");
}

static void vider_png(png_structp)
{
}

static int coder_png(EcriturePNG *e, FILE *f, const Image *image)
{
    if (setjmp(png_jmpbuf(e->png)))
        return -1;
    png_set_write_fn(e->png, f, ecrire_png, vider_png);
    png_set_IHDR(e->png, e->info, (png_uint_32)image->width, (png_uint_32)image->height, 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(e->png, e->info);
    const size_t w = (size_t)image->width;
    for (int y = 0; y < image->height; y++) {
        const Pixel *src = image->data + (size_t)y * w;
        for (size_t x = 0; x < w; x++)
            e->ligne[x] = (unsigned char)(src[x] & 0xFF);
        png_write_row(e->png, e->ligne);
    }
    png_write_end(e->png, nullptr);
    return 0;
}

int EcrirePNGFlux(FILE *f, const Image *image)
{
    EcriturePNG e;
    memset(&e, 0, sizeof e);
    int r = -1;
    if (image->width > 0 && image->height > 0 && image->data != nullptr) {
        e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, erreur_ecriture_png, avertissement_png);
        e.info = e.png != nullptr ? png_create_info_struct(e.png) : nullptr;
        e.ligne = (unsigned char *)malloc((size_t)image->width);
        if (e.info != nullptr && e.ligne != nullptr)
            r = coder_png(&e, f, image);
        png_destroy_write_struct(&e.png, &e.info);
        free(e.ligne);
    }
    if (r != 0)
        message("ERREUR fwrite()\n");
    return r;
}
#else
// A build without the libraries of the other formats (the cross-built
// batch tool that scripts/verifier-aarch64 compares) writes PGM only.
int EcrirePNGFlux(FILE *, const Image *)
{
    message("ERREUR PNG: format absent de cette construction\n");
    return -1;
}
#endif

bool nom_png(const char *nom)
{
    const size_t n = strlen(nom);
    return n >= 4 && strcasecmp(nom + n - 4, ".png") == 0;
}
