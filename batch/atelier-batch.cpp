// atelier-batch: the workbench's image operations without a display, for
// scripts and pipelines.
//
//   atelier-batch [--hist] [--threads N] INPUT OUTPUT [OPERATION ...]
//   atelier-batch --help | --version
//
// Reads INPUT as the workbench reads its start image ("-": standard input),
// applies the operations in order to that working image, each exactly as
// the matching menu command transforms it, and writes OUTPUT as
// "Enregistrer" writes, or as PNG when its name ends in ".png" ("-":
// standard output, PGM):
//
//   mean=N          "Filtre Lineaire", side N odd, 1 to 99
//   median=N        "Filtre Median", side N odd, 1 to 99
//   nagao           "Filtre de Nagao"
//   sobel           "Filtre de Sobel"
//   invert          "Inverser"
//   expand          "Expansion Dynamique", with the current image's histogram
//   contour=SB,SH   "Image Contour" then the re-thresholding with SB and SH
//   erase=X,Y,T     the eraser's square of side T (1 to 9), top-left corner
//                   at column X, row Y, cut at the image's edges
//
// Every operation calls the same core as its menu command; nothing here
// reaches the windowing toolkit, which would end the process before its
// initialisation. Parameters are plain decimal digits.
//
// The reader's, the writer's and the commands' lines (trace lines included)
// go to standard output, or to standard error when OUTPUT is "-". --hist
// prints the histogram window's two lines for the final image after the
// operations, on the same stream. --threads N runs the operations on N
// threads (1 to 256; 1 is a single thread), in place of ATELIER_THREADS or
// the processors the tool may run on: the bytes are the same whatever N.
//
// Exit status: 0 done; 1 when reading, writing or an allocation fails (the
// previous OUTPUT file is then kept as it was); 2 for a usage error, found
// before anything is read or written.
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filtre.h"
#include "formats.h"
#include "histogramme.h"
#include "image.h"
#include "parallele.h"

static const char USAGE[] =
    "usage: atelier-batch [--hist] INPUT OUTPUT [OPERATION ...]\n"
    "Applies the workbench's operations, in order, to the image INPUT (PNG, JPEG,\n"
    "TIFF or Netpbm, made grey) and writes the result to OUTPUT, as PNG when its\n"
    "name ends in .png, else as PGM (\"-\": standard input or output, PGM).\n"
    "\n"
    "Operations:\n"
    "  mean=N          mean filter of side N (odd, 1 to 99), in place\n"
    "  median=N        median filter of side N (odd, 1 to 99)\n"
    "  nagao           Nagao filter\n"
    "  sobel           Sobel gradient norm, stretched and inverted\n"
    "  invert          negative\n"
    "  expand          dynamic expansion with the current image's histogram\n"
    "  contour=SB,SH   contour image, then hysteresis, 0 <= SB <= SH <= 255\n"
    "  erase=X,Y,T     white square of side T (1 to 9), top-left corner at\n"
    "                  column X, row Y, cut at the image's edges\n"
    "\n"
    "Options:\n"
    "  --hist          print the histogram lines of the final image\n"
    "  --threads N     run on N threads, 1 to 256 (default: ATELIER_THREADS, else\n"
    "                  the processors available); the result is the same for any N\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "  --              end of the options\n"
    "\n"
    "Messages and trace lines go to standard output, or to standard error when\n"
    "OUTPUT is \"-\".\n"
    "Exit status: 0 done, 1 read, write or memory failure, 2 usage error.\n";

enum Genre { MOYENNE, MEDIAN, NAGAO, SOBEL, INVERSER, EXPANSION, CONTOUR, GOMME };

// The operations the tool knows: name, form shown in usage errors, number
// of parameters, and whether the command may print (trace or message).
struct Genre_operation {
    const char *nom;
    const char *forme;
    Genre genre;
    int nb_parametres;
    bool ecrit;
};

static const Genre_operation genres[] = {
    {"mean", "mean=N", MOYENNE, 1, true},
    {"median", "median=N", MEDIAN, 1, false},
    {"nagao", "nagao", NAGAO, 0, false},
    {"sobel", "sobel", SOBEL, 0, true},
    {"invert", "invert", INVERSER, 0, false},
    {"expand", "expand", EXPANSION, 0, true},
    {"contour", "contour=SB,SH", CONTOUR, 2, true},
    {"erase", "erase=X,Y,T", GOMME, 3, false},
};

struct Operation {
    const Genre_operation *genre;
    int p[3];          // parameters, in the argument's order
    const char *texte; // the argument as given, for the progress line
};

struct Commande {
    bool hist;
    int fils; // 0: not given
    const char *entree;
    const char *sortie;
    std::vector<Operation> operations;
};

// ---------------------------------------------------------------------------
// Command line

// One line on standard error; the caller then exits with status 2.
static void erreur_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void erreur_usage(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "atelier-batch: ");
    vfprintf(stderr, format, ap);
    fprintf(stderr, " (see atelier-batch --help)\n");
    va_end(ap);
}

// Parses the comma-separated fields of s as plain decimal numbers into v.
// Returns the number of fields, or -1 when a field is empty or holds
// anything but digits. Values above INT_MAX are stored as INT_MAX + 1, so
// that every range check refuses them without an overflow.
static int lire_parametres(const char *s, long long v[3])
{
    int n = 0;
    for (;;) {
        if (*s < '0' || *s > '9')
            return -1;
        long long x = 0;
        for (; *s >= '0' && *s <= '9'; s++)
            x = x > INT_MAX ? x : x * 10 + (*s - '0');
        if (n < 3)
            v[n] = x > INT_MAX ? (long long)INT_MAX + 1 : x;
        n++;
        if (*s == '\0')
            return n;
        if (*s != ',')
            return -1;
        s++;
    }
}

// The range rule of each operation's parameters, the cores' own; null when
// they hold.
static const char *erreur_parametres(Genre genre, const long long v[3])
{
    switch (genre) {
    case MOYENNE:
    case MEDIAN:
        if (!cote_filtre_valide(v[0]))
            return "the side must be odd, from 1 to 99";
        return nullptr;
    case CONTOUR:
        if (!seuils_valides(v[0], v[1]))
            return "the thresholds must satisfy 0 <= SB <= SH <= 255";
        return nullptr;
    case GOMME:
        if (v[0] > INT_MAX || v[1] > INT_MAX)
            return "X and Y must be at most 2147483647";
        if (!carre_gomme_valide(v[0], v[1], v[2]))
            return "the side T must be from 1 to 9";
        return nullptr;
    default:
        return nullptr;
    }
}

// One OPERATION argument into *op. Returns 0, or -1 after its usage error.
static int lire_operation(const char *texte, Operation *op)
{
    const char *egal = strchr(texte, '=');
    const size_t long_nom = egal ? (size_t)(egal - texte) : strlen(texte);
    const Genre_operation *g = nullptr;
    for (const Genre_operation &candidat : genres)
        if (strlen(candidat.nom) == long_nom && strncmp(candidat.nom, texte, long_nom) == 0)
            g = &candidat;
    if (g == nullptr) {
        erreur_usage("unknown operation '%s'", texte);
        return -1;
    }
    long long v[3] = {0, 0, 0};
    const int n = egal ? lire_parametres(egal + 1, v) : 0;
    if (n != g->nb_parametres) {
        if (g->nb_parametres == 0)
            erreur_usage("bad operation '%s': %s takes no parameter", texte, g->nom);
        else
            erreur_usage("bad operation '%s': expected %s, in plain decimal digits", texte,
                         g->forme);
        return -1;
    }
    const char *raison = erreur_parametres(g->genre, v);
    if (raison != nullptr) {
        erreur_usage("bad operation '%s': %s", texte, raison);
        return -1;
    }
    op->genre = g;
    op->texte = texte;
    for (int i = 0; i < 3; i++)
        op->p[i] = (int)v[i];
    return 0;
}

enum { COMMANDE_LUE = 0, COMMANDE_FAUSSE = -1, AIDE = 1, VERSION = 2 };

// The whole command line into *c, before anything is read or written.
// Options may stand anywhere before "--".
static int lire_commande(int argc, char **argv, Commande *c)
{
    std::vector<const char *> positions;
    bool options = true;
    c->hist = false;
    c->fils = 0;
    c->entree = c->sortie = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && a[0] == '-' && a[1] != '\0') {
            if (strcmp(a, "--") == 0) {
                options = false;
            } else if (strcmp(a, "--hist") == 0) {
                c->hist = true;
            } else if (strcmp(a, "--threads") == 0) {
                long long v[3];
                if (i + 1 >= argc || lire_parametres(argv[i + 1], v) != 1 || v[0] < 1 || v[0] > MAX_FILS) {
                    erreur_usage("--threads needs a number of threads from 1 to %d", MAX_FILS);
                    return COMMANDE_FAUSSE;
                }
                c->fils = (int)v[0];
                i++;
            } else if (strcmp(a, "--help") == 0) {
                return AIDE;
            } else if (strcmp(a, "--version") == 0) {
                return VERSION;
            } else {
                erreur_usage("unknown option '%s'", a);
                return COMMANDE_FAUSSE;
            }
        } else {
            positions.push_back(a);
        }
    }
    if (positions.size() < 2) {
        erreur_usage("missing %s", positions.empty() ? "INPUT and OUTPUT" : "OUTPUT");
        return COMMANDE_FAUSSE;
    }
    c->entree = positions[0];
    c->sortie = positions[1];
    for (size_t i = 2; i < positions.size(); i++) {
        Operation op;
        if (lire_operation(positions[i], &op) != 0)
            return COMMANDE_FAUSSE;
        c->operations.push_back(op);
    }
    return COMMANDE_LUE;
}

// ---------------------------------------------------------------------------
// Progress line, on a terminal only

static bool progres_actif = false; // standard error is a terminal
static bool ligne_ouverte = false; // a progress line waits for its newline
static int long_ligne = 0;         // length of the line shown, for the overwrite
static double debut = 0.0;

static double secondes()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

// Ends the progress line for good: what is printed next starts on a line
// of its own.
static void fermer_progres()
{
    if (ligne_ouverte)
        fputc('\n', stderr);
    ligne_ouverte = false;
    long_ligne = 0;
}

// Blanks the progress line before a command that may print, so that its
// lines do not run on after it; the next progress line takes its place.
static void effacer_progres()
{
    if (ligne_ouverte)
        fprintf(stderr, "\r%*s\r", long_ligne, "");
    ligne_ouverte = false;
    long_ligne = 0;
}

// After operation k of n: shown only once a second has passed, rewritten
// in place, padded over the end of a longer previous line.
static void afficher_progres(int k, int n, const char *nom)
{
    if (!progres_actif || secondes() - debut < 1.0)
        return;
    char s[160];
    const int l = snprintf(s, sizeof s, "atelier-batch: operation %d/%d (%.80s)", k, n, nom);
    fprintf(stderr, "\r%s%*s", s, long_ligne > l ? long_ligne - l : 0, "");
    fflush(stderr);
    ligne_ouverte = true;
    long_ligne = l;
}

// ---------------------------------------------------------------------------
// Operations

// The image as the menu command leaves it: the same core. Returns 0, or -1
// after the core's message.
static int appliquer(const Operation *op, Image *im)
{
    switch (op->genre->genre) {
    case MOYENNE:
        return commande_Lineaire(im, op->p[0]);
    case MEDIAN:
        return commande_Median(im, op->p[0]);
    case NAGAO:
        return commande_Nagao(im);
    case SOBEL:
        return commande_Sobel(im);
    case INVERSER:
        return commande_Inverser(im);
    case EXPANSION:
        return commande_Expansion(im);
    case CONTOUR:
        // The program's cycle writes the contour to "tmps.pgm" and reads it
        // back; its levels are 0 to 255, so the round trip changes nothing.
        if (commande_Contour(im) != 0)
            return -1;
        return commande_Seuillage(im, op->p[0], op->p[1]);
    case GOMME:
        return commande_Gomme(im, op->p[0], op->p[1], op->p[2]);
    }
    return 0;
}

static int appliquer_tout(const Commande *c, Image *im)
{
    const int n = (int)c->operations.size();
    for (int k = 0; k < n; k++) {
        const Operation *op = &c->operations[k];
        if (op->genre->ecrit)
            effacer_progres();
        if (appliquer(op, im) != 0)
            return -1;
        afficher_progres(k + 1, n, op->texte);
    }
    fermer_progres();
    return 0;
}

static void afficher_histogramme(const Image *im)
{
    char ligne1[200], ligne2[200];
    CalculHisto(im);
    lignes_Parametre_Image(ligne1, ligne2);
    message("%s\n", ligne1);
    message("%s\n", ligne2);
}

// ---------------------------------------------------------------------------
// Files

static int lire_entree(const char *nom, Image *im)
{
    if (strcmp(nom, "-") == 0)
        return LireImageFlux(stdin, nom, im);
    return LireImage(nom, im);
}

// Standard output is checked as the writer checks a file: a buffered write
// that fails at the flush is a failed write.
static int ecrire_sortie(const char *nom, const Image *im)
{
    if (strcmp(nom, "-") != 0)
        return nom_png(nom) ? EcrireImagePNG(nom, im) : EcrireImage(nom, im);
    if (EcrireImageFlux(stdout, im) != 0)
        return -1;
    if (fflush(stdout) != 0) {
        message("ERREUR fwrite()\n");
        return -1;
    }
    return 0;
}

// --help and --version: the text on standard output, status 0 once it is
// written.
static int imprimer(const char *texte)
{
    fputs(texte, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    debut = secondes();
    Commande c;
    const int r = lire_commande(argc, argv, &c);
    if (r == AIDE)
        return imprimer(USAGE);
    if (r == VERSION)
        return imprimer("atelier-batch " ATELIER_VERSION "\n");
    if (r != COMMANDE_LUE)
        return 2;

    // Standard output is kept for the image when OUTPUT is "-".
    flux_messages = strcmp(c.sortie, "-") == 0 ? stderr : stdout;
    progres_actif = isatty(STDERR_FILENO) == 1;
    if (c.fils > 0)
        fixer_nombre_fils(c.fils);

    Image im = {0, 0, 0, nullptr};
    int statut = 1;
    if (lire_entree(c.entree, &im) == 0 && appliquer_tout(&c, &im) == 0) {
        if (c.hist)
            afficher_histogramme(&im);
        if (ecrire_sortie(c.sortie, &im) == 0)
            statut = 0;
    }
    LibererImage(&im);
    return statut;
}
