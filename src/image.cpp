// Image record and PGM files, the display buffer, the centring rule, the
// view of the main window and the eraser's square: everything of the image
// module that needs no display.
#include "image.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>


FILE *flux_messages = stdout;

Image Imtmp = {0, 0, 0, nullptr};
Image Imslide = {0, 0, 0, nullptr};
unsigned char *Itmp = nullptr;


void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(flux_messages, format, ap);
    va_end(ap);
    fflush(flux_messages);
}

// ---------------------------------------------------------------------------
// Image record

// Returns 1 if largeur * hauteur is a pixel count the reader and the
// allocator accept: both positive and the product at most INT_MAX.
static int dimensions_valides(long long largeur, long long hauteur)
{
    return largeur > 0 && hauteur > 0 && largeur <= INT_MAX / hauteur;
}

int CreerImage(Image *image, int largeur, int hauteur)
{
    long long n = (long long)largeur * hauteur;
    image->width = largeur;
    image->height = hauteur;
    image->size = (n >= 0 && n <= INT_MAX) ? (int)n : 0;
    image->data = nullptr;
    size_t octets = (n > 0) ? (size_t)n * sizeof(Pixel) : 0;
    if (n < 0 || n > INT_MAX ||
        (image->data = (Pixel *)malloc(octets ? octets : 1)) == nullptr) {
        message("ERREUR malloc (%zu)\n", octets);
        image->data = nullptr;
        return -1;
    }
    return 0;
}

void LibererImage(Image *i)
{
    if (i->data != nullptr) {
        free(i->data);
        i->data = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Reading

// Reads header lines until one does not begin with '#'. 0, or -1 at the end
// of the file.
static int ligne_utile(FILE *f, char *s)
{
    do {
        if (fgets(s, MAXLIGNE, f) == nullptr)
            return -1;
    } while (s[0] == '#');
    return 0;
}

// Bytes left after the current position when f is a regular file, -1 when
// that cannot be known (a pipe, a terminal).
static long long octets_restants(FILE *f)
{
    struct stat st;
    long pos = ftell(f);
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || pos < 0)
        return -1;
    return (long long)st.st_size - pos;
}

// The header, validated before anything is allocated.
static int lire_entete(FILE *f, int *largeur, int *hauteur)
{
    char s[MAXLIGNE];
    if (fgets(s, MAXLIGNE, f) == nullptr || strncmp(s, "P5", 2) != 0) {
        message("ERREUR MagicValue <> P5\n");
        return -1;
    }
    long long w, hh;
    if (ligne_utile(f, s) != 0) {
        message("ERREUR entete incomplet\n");
        return -1;
    }
    if (sscanf(s, "%lld %lld", &w, &hh) != 2) {
        message("ERREUR dimensions illisibles\n");
        return -1;
    }
    if (!dimensions_valides(w, hh)) {
        message("ERREUR dimensions invalides (%lld x %lld)\n", w, hh);
        return -1;
    }
    int maxgrey;
    if (ligne_utile(f, s) != 0) {
        message("ERREUR entete incomplet\n");
        return -1;
    }
    if (sscanf(s, "%d", &maxgrey) != 1) {
        message("ERREUR valeur maximale illisible\n");
        return -1;
    }
    *largeur = (int)w;
    *hauteur = (int)hh;
    return 0;
}

int LireImageFlux(FILE *f, const char *nom, Image *image)
{
    (void)nom;
    int largeur, hauteur;
    if (lire_entete(f, &largeur, &hauteur) != 0)
        return -1;
    // A regular file too short for its header fails like a short file,
    // without allocating what its header claims.
    long long restants = octets_restants(f);
    if (restants >= 0 && restants < (long long)largeur * hauteur)
        return -1;
    if (CreerImage(image, largeur, hauteur) < 0)
        return -1;
    std::vector<unsigned char> ligne((size_t)largeur);
    for (int n = 0; n < hauteur; n++) {
        if (fread(ligne.data(), 1, (size_t)largeur, f) != (size_t)largeur)
            return -1;
        Pixel *dst = image->data + (size_t)n * largeur;
        for (int k = 0; k < largeur; k++)
            dst[k] = ligne[k];
    }
    return 0;
}

int LireImage(const char *nom, Image *image)
{
    FILE *f = fopen(nom, "rb");
    if (f == nullptr) {
        message("ERREUR fopen(%s)\n", nom);
        return -1;
    }
    int r = LireImageFlux(f, nom, image);
    fclose(f);
    return r;
}

// ---------------------------------------------------------------------------
// Writing

int EcrireImageFlux(FILE *f, const Image *image)
{
    fprintf(f, "P5\n");
    fprintf(f, "# width height\n");
    fprintf(f, "%d %d\n", image->width, image->height);
    fprintf(f, "255\n");
    const size_t largeur = image->width > 0 ? (size_t)image->width : 0;
    const size_t hauteur = image->height > 0 ? (size_t)image->height : 0;
    // Rows of width 0 are blocks of no bytes, which fwrite refuses.
    if (hauteur > 0 && largeur == 0) {
        message("ERREUR fwrite()\n");
        return -1;
    }
    // Rows go out converted in blocks of about 256 KiB: a call per row would
    // cost a system call per row of a large image.
    const size_t par_bloc = std::max<size_t>(1, (256 * 1024) / std::max<size_t>(largeur, 1));
    std::vector<unsigned char> bloc(largeur * std::min(par_bloc, hauteur) + 1);
    for (size_t n = 0; n < hauteur; n += par_bloc) {
        const size_t lignes = std::min(par_bloc, hauteur - n);
        const Pixel *src = image->data + n * largeur;
        for (size_t k = 0; k < lignes * largeur; k++)
            bloc[k] = (unsigned char)(src[k] & 0xFF);
        if (fwrite(bloc.data(), lignes * largeur, 1, f) != 1) {
            message("ERREUR fwrite()\n");
            return -1;
        }
    }
    return 0;
}

// A write in progress: the stream, the final name, and the temporary name
// (empty when the target is written directly).
struct Ecriture {
    FILE *f;
    std::string cible;
    std::string temporaire;
    bool travail = false; // a working file
};

// Opens the target for a safe replacement: a temporary file in the same
// directory, with the mode the target has (0666 & ~umask when it is new).
// A target that exists and is not a regular file is opened directly.
static int ouvrir_ecriture(const char *nom, Ecriture *e)
{
    e->f = nullptr;
    e->cible = nom;
    e->temporaire.clear();
    std::string chemin = nom;
    struct stat st;
    if (lstat(nom, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *reel = realpath(nom, nullptr);
        if (reel != nullptr) {
            chemin = reel;
            free(reel);
        }
    }
    bool existe = stat(chemin.c_str(), &st) == 0;
    if (existe && !S_ISREG(st.st_mode)) {
        e->f = fopen(chemin.c_str(), "wb");
    } else {
        mode_t masque = umask(0);
        umask(masque);
        mode_t mode = existe ? (st.st_mode & 07777) : (0666 & ~masque);
        std::vector<char> dir(chemin.begin(), chemin.end());
        dir.push_back('\0');
        std::string modele = std::string(dirname(dir.data())) + "/.atelier-XXXXXX";
        std::vector<char> tmp(modele.begin(), modele.end());
        tmp.push_back('\0');
        int fd = mkstemp(tmp.data());
        if (fd >= 0) {
            e->temporaire = tmp.data();
            if (fchmod(fd, mode) != 0 || (e->f = fdopen(fd, "wb")) == nullptr) {
                close(fd);
                unlink(e->temporaire.c_str());
            }
        }
        e->cible = chemin;
    }
    if (e->f == nullptr) {
        message("ERREUR fopen(%s)\n", nom);
        return -1;
    }
    return 0;
}

// Puts the complete temporary file in the target's place, atomically. A
// rename over an existing file makes ext4 start writing the new file to
// disk at once, which for a large image costs more than the write itself:
// a working file instead swaps names with the target, and the old file,
// now under the temporary name, is removed. Saves keep the rename.
static int remplacer(const Ecriture *e)
{
    const char *tmp = e->temporaire.c_str(), *cible = e->cible.c_str();
    if (e->travail && renameat2(AT_FDCWD, tmp, AT_FDCWD, cible, RENAME_EXCHANGE) == 0) {
        if (unlink(tmp) == 0)
            return 0;
        // What was swapped out cannot be removed (a directory put there
        // meanwhile): it goes back.
        renameat2(AT_FDCWD, tmp, AT_FDCWD, cible, RENAME_EXCHANGE);
        return -1;
    }
    return rename(tmp, cible);
}

// Closes the write; the temporary file replaces the target only when every
// byte reached it. ok is 0 when the content was written without error.
static int fermer_ecriture(Ecriture *e, int ok)
{
    bool echec = ok != 0;
    if (fflush(e->f) != 0)
        echec = true;
    if (fclose(e->f) != 0)
        echec = true;
    if (!e->temporaire.empty()) {
        if (!echec && remplacer(e) != 0)
            echec = true;
        if (echec)
            unlink(e->temporaire.c_str());
    }
    if (echec && ok == 0)
        message("ERREUR fwrite()\n");
    return echec ? -1 : 0;
}

int EcrireImage(const char *nom, const Image *image)
{
    Ecriture e;
    if (ouvrir_ecriture(nom, &e) != 0)
        return -1;
    return fermer_ecriture(&e, EcrireImageFlux(e.f, image));
}

int EcrireImageTravail(const char *nom, const Image *image)
{
    Ecriture e;
    if (ouvrir_ecriture(nom, &e) != 0)
        return -1;
    e.travail = true;
    return fermer_ecriture(&e, EcrireImageFlux(e.f, image));
}

int CreerFichierVide(const char *nom)
{
    Ecriture e;
    if (ouvrir_ecriture(nom, &e) != 0)
        return -1;
    return fermer_ecriture(&e, 0);
}

// The directory part resolved, so that "x", "./x" and "/abs/x" compare
// equal even when x does not exist yet.
static std::string chemin_canonique(const std::string &nom)
{
    char *reel = realpath(nom.c_str(), nullptr);
    if (reel != nullptr) {
        std::string r = reel;
        free(reel);
        return r;
    }
    std::vector<char> a(nom.begin(), nom.end()), b(nom.begin(), nom.end());
    a.push_back('\0');
    b.push_back('\0');
    std::string base = basename(a.data());
    char *dir = realpath(dirname(b.data()), nullptr);
    if (dir == nullptr)
        return nom;
    std::string r = std::string(dir) + "/" + base;
    free(dir);
    return r;
}

bool meme_fichier(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return chemin_canonique(a) == chemin_canonique(b);
}

// ---------------------------------------------------------------------------
// Display buffer

// The bytes that Itmp holds, which may be more than the image shown needs.
static size_t capacite_tampon = 0;

void BasculeImage(const Image *image, unsigned char *I)
{
    if (image->data == nullptr) {
        message("Erreur: impossible de Basculer l'image\n");
        exit(1);
    }
    const int w = image->width, hh = image->height;
    for (int i = 0; i < hh; i++) {
        const Pixel *src = image->data + (size_t)i * w;
        unsigned char *dst = I + (size_t)(hh - 1 - i) * w;
        for (int j = 0; j < w; j++)
            dst[j] = (unsigned char)(src[j] & 0xFF);
    }
    Itmp = I;
}

void BasculeRectangle(const Image *image, unsigned char *I, int x, int y, int l, int ht)
{
    const size_t w = (size_t)image->width;
    for (int i = y; i < y + ht; i++) {
        const Pixel *src = image->data + (size_t)i * w + x;
        unsigned char *dst = I + (size_t)(image->height - 1 - i) * w + x;
        for (int j = 0; j < l; j++)
            dst[j] = (unsigned char)(src[j] & 0xFF);
    }
}

unsigned char *TamponAffichage(const Image *image)
{
    size_t n = image->size > 0 ? (size_t)image->size : 1;
    if (Itmp != nullptr && n <= capacite_tampon)
        return Itmp;
    unsigned char *nouveau = (unsigned char *)malloc(n);
    if (nouveau == nullptr) {
        message("Impossible d'allouer l'image a afficher\n");
        return nullptr;
    }
    free(Itmp);
    Itmp = nouveau;
    capacite_tampon = n;
    return Itmp;
}

// ---------------------------------------------------------------------------
// Centring rule and the eraser's square

void position_image(int fen_x, int fen_y, double z, int largeur, int hauteur, int *px, int *py)
{
    // Integer halving of the window first, then the zoomed half image in
    // double, truncated toward zero and clamped at the window's edge; the
    // clamp comes before the conversion, which a zoomed image far wider
    // than the window would overflow.
    const double x = fen_x / 2 - z * largeur * 0.5;
    const double y = fen_y / 2 - z * hauteur * 0.5;
    *px = x > 0 ? (int)x : 0;
    *py = y > 0 ? (int)y : 0;
}

// ---------------------------------------------------------------------------
// The view of the main window

// How far a side of n image pixels at zoom z reaches past a window side of
// f pixels, in whole pixels; 0 when it fits.
static long long depassement(double z, int n, int f)
{
    const double d = std::floor(z * n - f);
    return d > 0 ? (long long)d : 0;
}

void borner_vue(Vue *v)
{
    v->decal_x = std::clamp(v->decal_x, 0LL, depassement(v->zoom, v->largeur, v->fen_x));
    v->decal_y = std::clamp(v->decal_y, 0LL, depassement(v->zoom, v->hauteur, v->fen_y));
}

void deplacer_vue(Vue *v, int sens_x, int sens_y)
{
    v->decal_x += (long long)sens_x * (v->fen_x / 4);
    v->decal_y += (long long)sens_y * (v->fen_y / 4);
    borner_vue(v);
}

void coin_image(const Vue *v, long long *X, long long *Y)
{
    int px, py;
    position_image(v->fen_x, v->fen_y, v->zoom, v->largeur, v->hauteur, &px, &py);
    *X = px - v->decal_x;
    *Y = py - v->decal_y;
}

// The image's top edge, counted down from the window's top edge (a whole
// number from zoom 1 up).
static double haut_image(const Vue *v, long long Y)
{
    return v->fen_y - (double)Y - v->zoom * v->hauteur;
}

bool pixel_sous_pointeur(const Vue *v, int x, int y, int *colonne, int *ligne)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    // Exact in double: the zoom is a power of two.
    const double u = (x - (double)X) / v->zoom;
    const double w = (y - haut_image(v, Y)) / v->zoom;
    if (!(u >= 0 && w >= 0 && u < v->largeur && w < v->hauteur))
        return false;
    *colonne = (int)u;
    *ligne = (int)w;
    return true;
}

void rectangle_fenetre(const Vue *v, int c0, int r0, int c1, int r1, double *x0, double *y0, double *x1,
                       double *y1)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    *x0 = X + c0 * v->zoom;
    *x1 = X + c1 * v->zoom;
    *y0 = Y + (double)(v->hauteur - r1) * v->zoom;
    *y1 = Y + (double)(v->hauteur - r0) * v->zoom;
}

void decalage_sonde(const Vue *v, int x, int y, long long *x0, long long *y0)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    *x0 = x - X;
    *y0 = (long long)std::floor(y - haut_image(v, Y));
}

// The image pixels, counted from the corner at `coin`, that a window side of
// f pixels shows at zoom z, out of n: [*debut, *fin), *debut a multiple of 16.
static void pixels_visibles(long long coin, int f, double z, int n, int *debut, int *fin)
{
    long long d = coin < 0 ? (long long)std::floor(-coin / z) : 0;
    d -= d % 16;
    const double e = std::ceil((f - coin) / z);
    *debut = (int)std::min<long long>(d, n);
    *fin = e < 0 ? 0 : (int)std::min<double>(e, n);
}

void partie_visible(const Vue *v, Partie *p)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    pixels_visibles(X, v->fen_x, v->zoom, v->largeur, &p->c0, &p->c1);
    pixels_visibles(Y, v->fen_y, v->zoom, v->hauteur, &p->j0, &p->j1);
    if (p->c1 <= p->c0 || p->j1 <= p->j0)
        p->c0 = p->c1 = p->j0 = p->j1 = 0;
    p->raster_x = X + p->c0 * v->zoom;
    p->raster_y = Y + p->j0 * v->zoom;
}

// ---------------------------------------------------------------------------
// Windows on the screen

static const int COTE_FENETRE_MIN = 16;

// The window pixels a side of n image pixels covers at zoom z.
static long long cote_zoome(double z, int n)
{
    return (long long)std::ceil(z * n);
}

void vue_initiale(int largeur, int hauteur, int ecran_x, int ecran_y, double *z, Cadre *fenetre)
{
    double f = 1.0;
    // The sub-menu's reductions, the largest first: 1:2 down to 1:16.
    if (largeur > ecran_x || hauteur > ecran_y) {
        f = 0.5;
        while (f > 0.0625 && (cote_zoome(f, largeur) > ecran_x || cote_zoome(f, hauteur) > ecran_y))
            f /= 2;
    }
    *z = f;
    fenetre->largeur = (int)std::max<long long>(std::min<long long>(cote_zoome(f, largeur), ecran_x), COTE_FENETRE_MIN);
    fenetre->hauteur = (int)std::max<long long>(std::min<long long>(cote_zoome(f, hauteur), ecran_y), COTE_FENETRE_MIN);
    fenetre->x = std::max(0, std::min(50, ecran_x - fenetre->largeur));
    fenetre->y = std::max(0, std::min(50, ecran_y - fenetre->hauteur));
}

Cadre cadre_annexe(long long x, int y, int largeur, int hauteur, const Cadre *principal, int ecran_x,
                   int ecran_y)
{
    const bool inconnu = ecran_x <= 0 || ecran_y <= 0;
    if (inconnu || (x >= 0 && y >= 0 && x + largeur <= ecran_x && y + hauteur <= ecran_y))
        return {(int)std::min<long long>(x, INT_MAX), y, largeur, hauteur};
    const long long a_cote = (long long)principal->x + principal->largeur + 10;
    const long long nx = std::min<long long>(a_cote, (long long)ecran_x - largeur);
    return {(int)std::max(0LL, nx), std::max(0, std::min(y, ecran_y - hauteur)), largeur, hauteur};
}

bool sur_image(int x, int y, int px, int py, double z, int largeur, int hauteur)
{
    return x >= px && y >= py && x < px + largeur * z && y < py + hauteur * z;
}

void peindre_carre(Image *image, int dx, int dy, double z, int t)
{
    for (int i = 0; i < t; i++) {
        long long ligne = (long long)(dy / z + i);
        if (ligne < 0 || ligne >= image->height)
            continue;
        for (int j = 0; j < t; j++) {
            long long colonne = (long long)(dx / z + j);
            if (colonne >= 0 && colonne < image->width)
                image->data[ligne * image->width + colonne] = 255;
        }
    }
}

bool carre_gomme_valide(long long x, long long y, long long t)
{
    return x >= 0 && x <= INT_MAX && y >= 0 && y <= INT_MAX && t >= 1 && t <= 9;
}

int commande_Gomme(Image *image, int x, int y, int t)
{
    if (!carre_gomme_valide(x, y, t)) {
        message("Erreur: carre de gomme invalide (%d, %d, cote %d)\n", x, y, t);
        return -1;
    }
    peindre_carre(image, x, y, 1.0, t);
    return 0;
}
