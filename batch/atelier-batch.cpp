// atelier-batch: the workbench's image operations without a display, for
// scripts and pipelines.
//
//   atelier-batch [--hist] [--threads N] [--operations FILE] INPUT OUTPUT
//                 [OPERATION ...]
//   atelier-batch --help | --version
//
// Reads INPUT as the workbench reads its start image ("-": standard input),
// applies the operations in order to that working image, each exactly as
// the matching menu command transforms it, and writes OUTPUT as
// "Enregistrer" writes, or as PNG when its name ends in ".png" ("-":
// standard output, PGM). The operations, their
// parameters and rules are those of the table in operations.h, which the
// usage text lists; --list-operations prints, for scripts, one line per
// operation: its name, its form and sample operations.
//
// Every operation calls the same core as its menu command; nothing here
// reaches the windowing toolkit, which would end the process before its
// initialisation. Parameters are plain decimal digits.
//
// The reader's, the writer's and the commands' lines (trace lines included)
// go to standard output, or to standard error when OUTPUT is "-". --hist
// prints the histogram window's two lines for the final image after the
// operations, on the same stream. --operations FILE adds, after the
// command line's, the operations written in FILE ("-": standard input,
// unless INPUT is), separated by white space: a recipe longer than the
// system's argument limit runs from a here-document. --threads N runs the operations on N
// threads (1 to 256; 1 is a single thread), in place of ATELIER_THREADS or
// the processors the tool may run on: the bytes are the same whatever N.
//
// Exit status: 0 done; 1 when reading, writing or an allocation fails (the
// previous OUTPUT file is then kept as it was); 2 for a usage error, found
// before anything is read or written.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats.h"
#include "histogramme.h"
#include "image.h"
#include "operations.h"
#include "parallele.h"

// The usage text, around the table's operations.
static const char USAGE_DEBUT[] =
    "usage: atelier-batch [--hist] INPUT OUTPUT [OPERATION ...]\n"
    "Applies the workbench's operations, in order, to the image INPUT (PNG, JPEG,\n"
    "TIFF or Netpbm, made grey) and writes the result to OUTPUT, as PNG when its\n"
    "name ends in .png, else as PGM (\"-\": standard input or output, PGM).\n"
    "\n"
    "Operations:\n";

static const char USAGE_FIN[] =
    "\n"
    "Options:\n"
    "  --hist          print the histogram lines of the final image\n"
    "  --threads N     run on N threads, 1 to 256 (default: ATELIER_THREADS, else\n"
    "                  the processors available); the result is the same for any N\n"
    "  --operations FILE\n"
    "                  then the operations of FILE (\"-\": standard input, when\n"
    "                  INPUT is not), words separated by spaces, tabs or newlines\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "  --              end of the options\n"
    "\n"
    "Messages and trace lines go to standard output, or to standard error when\n"
    "OUTPUT is \"-\".\n"
    "Exit status: 0 done, 1 read, write or memory failure, 2 usage error.\n";

// An operation of the command line or of the operations' file, and its
// text for the progress line.
struct Etape {
    Operation operation;
    std::string texte;
};

struct Commande {
    bool hist;
    int fils; // 0: not given
    const char *entree;
    const char *sortie;
    const char *fichier_operations; // --operations FILE; null: not given
    std::vector<Etape> operations;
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

// One OPERATION argument into *e. Returns 0, or -1 after its usage error.
static int lire_etape(const std::string &texte, Etape *e)
{
    std::string erreur;
    if (!lire_operation(texte.c_str(), &e->operation, &erreur)) {
        erreur_usage("%s", erreur.c_str());
        return -1;
    }
    e->texte = texte;
    return 0;
}

// The number of threads of --threads: plain decimal digits, 1 to MAX_FILS.
static bool lire_fils(const char *s, int *fils)
{
    long long v = 0;
    if (*s == '\0')
        return false;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
        v = v > MAX_FILS ? v : v * 10 + (*s - '0');
    }
    if (v < 1 || v > MAX_FILS)
        return false;
    *fils = (int)v;
    return true;
}

enum { COMMANDE_LUE = 0, COMMANDE_FAUSSE = -1, AIDE = 1, VERSION = 2, LISTE = 3 };

// The operations of FILE ("-": standard input), words separated by white
// space, after those of the command line: each checked as an OPERATION
// argument. Returns COMMANDE_LUE, or COMMANDE_FAUSSE after one usage error.
// The file is read whole before any word is checked, so that a recipe of
// any length runs, from a here-document for one.
static int lire_fichier_operations(const char *nom, std::vector<Etape> *operations)
{
    const bool entree_standard = strcmp(nom, "-") == 0;
    FILE *f = entree_standard ? stdin : fopen(nom, "r");
    if (f == nullptr) {
        erreur_usage("cannot open the operations file '%s': %s", nom, strerror(errno));
        return COMMANDE_FAUSSE;
    }
    std::string texte;
    char tampon[65536];
    size_t n;
    while ((n = fread(tampon, 1, sizeof tampon, f)) > 0)
        texte.append(tampon, n);
    const bool erreur_lecture = ferror(f) != 0;
    const int errno_lecture = errno;
    if (!entree_standard)
        fclose(f);
    if (erreur_lecture) {
        erreur_usage("cannot read the operations file '%s': %s", nom, strerror(errno_lecture));
        return COMMANDE_FAUSSE;
    }
    // A word is a C string for the parser: a NUL byte would cut it short.
    if (texte.find('\0') != std::string::npos) {
        erreur_usage("the operations file '%s' holds a NUL byte", nom);
        return COMMANDE_FAUSSE;
    }
    const char *blancs = " \t\n\r\v\f";
    for (size_t debut = texte.find_first_not_of(blancs); debut != std::string::npos;) {
        const size_t fin = texte.find_first_of(blancs, debut);
        Etape e;
        if (lire_etape(texte.substr(debut, fin - debut), &e) != 0)
            return COMMANDE_FAUSSE;
        operations->push_back(std::move(e));
        debut = fin == std::string::npos ? fin : texte.find_first_not_of(blancs, fin);
    }
    return COMMANDE_LUE;
}

// The whole command line into *c, before anything is read or written.
// Options may stand anywhere before "--".
static int lire_commande(int argc, char **argv, Commande *c)
{
    std::vector<const char *> positions;
    bool options = true;
    c->hist = false;
    c->fils = 0;
    c->entree = c->sortie = nullptr;
    c->fichier_operations = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && a[0] == '-' && a[1] != '\0') {
            if (strcmp(a, "--") == 0) {
                options = false;
            } else if (strcmp(a, "--hist") == 0) {
                c->hist = true;
            } else if (strcmp(a, "--threads") == 0) {
                if (i + 1 >= argc || !lire_fils(argv[i + 1], &c->fils)) {
                    erreur_usage("--threads needs a number of threads from 1 to %d", MAX_FILS);
                    return COMMANDE_FAUSSE;
                }
                i++;
            } else if (strcmp(a, "--operations") == 0) {
                if (i + 1 >= argc || c->fichier_operations != nullptr) {
                    erreur_usage("--operations needs one FILE, given once");
                    return COMMANDE_FAUSSE;
                }
                c->fichier_operations = argv[++i];
            } else if (strcmp(a, "--help") == 0) {
                return AIDE;
            } else if (strcmp(a, "--version") == 0) {
                return VERSION;
            } else if (strcmp(a, "--list-operations") == 0) {
                return LISTE;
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
        Etape e;
        if (lire_etape(positions[i], &e) != 0)
            return COMMANDE_FAUSSE;
        c->operations.push_back(std::move(e));
    }
    if (c->fichier_operations == nullptr)
        return COMMANDE_LUE;
    if (strcmp(c->fichier_operations, "-") == 0 && strcmp(c->entree, "-") == 0) {
        erreur_usage("standard input cannot hold both INPUT and the operations");
        return COMMANDE_FAUSSE;
    }
    return lire_fichier_operations(c->fichier_operations, &c->operations);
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

static int appliquer_tout(const Commande *c, Image *im)
{
    const int n = (int)c->operations.size();
    for (int k = 0; k < n; k++) {
        const Etape &e = c->operations[k];
        if (OPERATIONS[e.operation.genre].ecrit)
            effacer_progres();
        if (appliquer_operation(e.operation, im) != 0)
            return -1;
        afficher_progres(k + 1, n, e.texte.c_str());
    }
    fermer_progres();
    return 0;
}

static void afficher_histogramme(const Image *im)
{
    char ligne1[200], ligne2[200];
    Hist hist;
    calculer_histogramme(im, &hist);
    lignes_Parametre_Image(&hist, ligne1, ligne2);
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

// A pipe at standard input or output is given room for this many bytes
// when it had less: with the system's 64 KiB, the two ends of a pipeline
// on one processor take turns at every 64 KiB of an image.
static const int TUBE_OCTETS = 1 << 18;

static void agrandir_tube(int fd)
{
#ifdef F_SETPIPE_SZ
    struct stat st;
    // A refusal (the user's pipes already hold their allowance) leaves the
    // pipe as it was.
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < TUBE_OCTETS)
        fcntl(fd, F_SETPIPE_SZ, TUBE_OCTETS);
#else
    (void)fd;
#endif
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

// The usage text: each operation's form, then its description, from the
// column of the options' descriptions on.
static std::string usage()
{
    const std::string marge(18, ' ');
    std::string u = USAGE_DEBUT;
    for (const Description_operation &d : OPERATIONS) {
        std::string forme = std::string("  ") + d.forme;
        forme += forme.size() < marge.size() ? std::string(marge.size() - forme.size(), ' ') : "\n" + marge;
        u += forme;
        for (const char *a = d.aide; *a != '\0'; a++)
            u += *a == '\n' ? "\n" + marge : std::string(1, *a);
        u += "\n";
    }
    return u + USAGE_FIN;
}

// --list-operations: "NAME FORM SAMPLE..." for each operation.
static std::string liste_operations()
{
    std::string l;
    for (const Description_operation &d : OPERATIONS)
        l += std::string(d.nom) + " " + d.forme + " " + d.exemples + "\n";
    return l;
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
        return imprimer(usage().c_str());
    if (r == LISTE)
        return imprimer(liste_operations().c_str());
    if (r == VERSION)
        return imprimer("atelier-batch " ATELIER_VERSION "\n");
    if (r != COMMANDE_LUE)
        return 2;

    // Standard output is kept for the image when OUTPUT is "-".
    flux_messages = strcmp(c.sortie, "-") == 0 ? stderr : stdout;
    progres_actif = isatty(STDERR_FILENO) == 1;
    if (c.fils > 0)
        fixer_nombre_fils(c.fils);
    if (strcmp(c.entree, "-") == 0)
        agrandir_tube(STDIN_FILENO);
    if (strcmp(c.sortie, "-") == 0)
        agrandir_tube(STDOUT_FILENO);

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
