// Image record and PGM files, the display buffer, the centring rule, the
// view of the main window and the eraser's square: everything of the image
// module that needs no display.
#include "image.h"

#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "formats.h"
#include "parallele.h"


Image Imtmp = {0, 0, 0, nullptr};
Image Imslide = {0, 0, 0, nullptr};
unsigned char *Itmp = nullptr;

// ---------------------------------------------------------------------------
// Image record

// Returns 1 if largeur * hauteur is a pixel count the reader and the
// allocator accept: both positive and the product at most INT_MAX.
static int dimensions_valides(long long largeur, long long hauteur)
{
    return largeur > 0 && hauteur > 0 && largeur <= INT_MAX / hauteur;
}

// Filling and freeing a large array then costs a few page faults per 2 MiB,
// not one per 4 KiB. The hint covers the array's whole pages, so that the
// mapping stays in one piece and a later realloc can still move it without
// a copy.
void grandes_pages(void *debut, size_t n)
{
#ifdef MADV_HUGEPAGE
    if (n < ((size_t)2 << 20))
        return;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t a = (uintptr_t)debut & ~(page - 1);
    const uintptr_t b = ((uintptr_t)debut + n + page - 1) & ~(page - 1);
    madvise((void *)a, b - a, MADV_HUGEPAGE);
#else
    (void)debut;
    (void)n;
#endif
}

// The last image array released of RESERVE_MIN bytes or more is kept, and
// the next array of about its size takes it with its pages mapped: a fresh
// array's pages are mapped and zeroed at their first touch, which for a
// large image can cost more than the command itself (several times more in
// a virtual machine whose host takes freed pages back). Not under
// AddressSanitizer, whose quarantine of released memory is what finds a
// use after release.
#if !defined(ATELIER_ASAN)
static const size_t RESERVE_MIN = (size_t)2 << 20;
#endif
static std::mutex reserve_verrou;
static void *reserve = nullptr;
static size_t reserve_octets = 0;

// The array kept, when it holds n bytes and not twice as many; else null.
static void *prendre_reserve(size_t n, bool toute_taille)
{
    std::lock_guard<std::mutex> verrou(reserve_verrou);
    if (reserve == nullptr || (!toute_taille && (reserve_octets < n || reserve_octets / 2 >= n)))
        return nullptr;
    void *p = reserve;
    reserve = nullptr;
    reserve_octets = 0;
    return p;
}

Pixel *allouer_pixels(size_t octets)
{
    const size_t n = octets ? octets : 1;
#if !defined(ATELIER_ASAN)
    if (n >= RESERVE_MIN)
        if (void *p = prendre_reserve(n, false))
            return (Pixel *)p;
#endif
    void *p = malloc(n);
    // The array kept gives way to a new one that cannot be had beside it.
    if (p == nullptr) {
        void *r = prendre_reserve(n, true);
        if (r != nullptr) {
            free(r);
            p = malloc(n);
        }
    }
    if (p != nullptr)
        grandes_pages(p, n);
    return (Pixel *)p;
}

void preparer_reserve(size_t octets)
{
#if !defined(ATELIER_ASAN)
    if (octets < RESERVE_MIN)
        return;
    {
        std::lock_guard<std::mutex> verrou(reserve_verrou);
        if (reserve != nullptr && reserve_octets >= octets && reserve_octets / 2 < octets)
            return;
    }
    char *p = (char *)malloc(octets);
    if (p == nullptr)
        return;
    grandes_pages(p, octets);
    // One write a page maps it, on every thread.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), pages = (octets + page - 1) / page;
    par_tranches(pages, (long long)(octets >> 21), [&](size_t debut, size_t fin, int, int) {
        for (size_t i = debut; i < fin; i++)
            ((volatile char *)p)[i * page] = 0;
    });
    void *ancienne;
    {
        std::lock_guard<std::mutex> verrou(reserve_verrou);
        ancienne = reserve;
        reserve = p;
        reserve_octets = octets;
    }
    free(ancienne);
#else
    (void)octets;
#endif
}

int CreerImage(Image *image, int largeur, int hauteur)
{
    long long n = (long long)largeur * hauteur;
    image->width = largeur;
    image->height = hauteur;
    image->size = (n >= 0 && n <= INT_MAX) ? (int)n : 0;
    image->data = nullptr;
    size_t octets = (n > 0) ? (size_t)n * sizeof(Pixel) : 0;
    if (n < 0 || n > INT_MAX || (image->data = allouer_pixels(octets)) == nullptr) {
        message("ERREUR malloc (%zu)\n", octets);
        image->data = nullptr;
        return -1;
    }
    return 0;
}

void LibererImage(Image *i)
{
    if (i->data == nullptr)
        return;
#if !defined(ATELIER_ASAN)
    const size_t n = i->size > 0 ? (size_t)i->size * sizeof(Pixel) : 0;
    if (n >= RESERVE_MIN) {
        void *ancienne;
        {
            std::lock_guard<std::mutex> verrou(reserve_verrou);
            ancienne = reserve;
            reserve = i->data;
            reserve_octets = n;
        }
        free(ancienne);
        i->data = nullptr;
        return;
    }
#endif
    free(i->data);
    i->data = nullptr;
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

// The header after the magic "P5", validated before anything is
// allocated. The rest of the magic line is ignored, as though read whole.
static int lire_entete(FILE *f, int *largeur, int *hauteur, int *maximum)
{
    char s[MAXLIGNE];
    if (fgets(s, MAXLIGNE - 2, f) == nullptr)
        s[0] = '\0';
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
    *maximum = maxgrey;
    return 0;
}

// The one line of a P5 file that ends before its last pixel.
static void fichier_tronque(const char *nom, int largeur, int hauteur)
{
    message("ERREUR %s: fichier tronque (image %d x %d incomplete)\n", nom, largeur, hauteur);
}

// Pixels move through a block of this many bytes, whatever the width: a few
// library calls per megabyte, and no buffer sized by the header.
static const size_t BLOC_LECTURE = (size_t)1 << 16;

// A stream's levels are read straight into the array, a slice of this many
// pixels at a time: the slice's bytes land in its second half, in reads as
// large as the stream gives them (on a pipe, all that it holds), and are
// widened there while the slice is still in the processor's cache.
static const size_t TRANCHE_LECTURE = (size_t)1 << 18;

typedef uint8_t octets16 __attribute__((vector_size(16)));
typedef int16_t pixels16 __attribute__((vector_size(32)));

// The n bytes that follow dst's first n bytes (the second half of its n
// pixels) widened in place to n levels, from the front, 16 at a time: the
// 16 bytes are loaded before their pixels are stored, and these never
// reach a byte not yet loaded (bytes i .. i + 15 store below 2 (i + 16),
// at most n + i + 16).
static void elargir_en_place(Pixel *dst, size_t n)
{
    const unsigned char *octets = (const unsigned char *)dst + n;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        octets16 o;
        memcpy(&o, octets + i, sizeof o);
        const pixels16 p = __builtin_convertvector(o, pixels16);
        memcpy(dst + i, &p, sizeof p);
    }
    for (; i < n; i++)
        dst[i] = octets[i];
}

// Reads n bytes as n levels 0 to 255 into dst. 0, or -1 when the file ends
// first.
static int lire_pixels(FILE *f, Pixel *dst, size_t n)
{
    while (n > 0) {
        const size_t k = n < TRANCHE_LECTURE ? n : TRANCHE_LECTURE;
        if (fread((unsigned char *)dst + k, 1, k, f) != k)
            return -1;
        elargir_en_place(dst, k);
        dst += k;
        n -= k;
    }
    return 0;
}

// The same from a regular file at its current position, in slices read
// side by side with pread on the pool's threads, so that the copies and
// the array's first touches overlap. The stream is left after the pixels.
static int lire_pixels_fichier(FILE *f, Pixel *dst, size_t n)
{
    const long long unites = (long long)(n >> 20);
    const long debut = ftell(f);
    if (fils_pour(unites) == 1 || debut < 0)
        return lire_pixels(f, dst, n);
    const int fd = fileno(f);
    std::atomic<bool> court(false);
    // Slices of whole blocks, the last one taking the rest.
    const size_t blocs = (n + BLOC_LECTURE - 1) / BLOC_LECTURE;
    par_tranches(blocs, unites, [&](size_t premier, size_t dernier, int, int) {
        size_t a = premier * BLOC_LECTURE, b = std::min(n, dernier * BLOC_LECTURE);
        unsigned char bloc[BLOC_LECTURE];
        while (a < b && !court.load(std::memory_order_relaxed)) {
            const size_t voulu = b - a < BLOC_LECTURE ? b - a : BLOC_LECTURE;
            const ssize_t k = pread(fd, bloc, voulu, (off_t)debut + (off_t)a);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                court.store(true);
                break;
            }
            for (ssize_t i = 0; i < k; i++)
                dst[a + (size_t)i] = bloc[i];
            a += (size_t)k;
        }
    });
    if (court.load() || fseek(f, debut + (long)n, SEEK_SET) != 0)
        return -1;
    return 0;
}

// Whether the process's address space or its committed memory is bounded
// (a limit, or the kernel's strict accounting), so that an array grown
// beside the old one, which holds both for a moment, may fail where a
// realloc in place would not.
static bool memoire_bornee()
{
    struct rlimit r;
    for (int ressource : {RLIMIT_AS, RLIMIT_DATA})
        if (getrlimit(ressource, &r) != 0 || r.rlim_cur != RLIM_INFINITY)
            return true;
    FILE *f = fopen("/proc/sys/vm/overcommit_memory", "r");
    int mode = 0;
    if (f != nullptr) {
        if (fscanf(f, "%d", &mode) != 1)
            mode = 0;
        fclose(f);
    }
    return mode == 2;
}

// The array p of `avant` bytes grown to `apres`, or null with p as it was.
// From large pages on, unless `en_place`, each step is a new array that
// starts on a large page and takes over the old one's pages rather than a
// copy of them: a realloc would move them to an address that is not on a
// large page, and split every large page already filled, so that the
// array ends mostly in small pages, whose first touch costs several times
// more. The two arrays' pages together are never more than the old one's
// plus the new one's untouched ones. Where memory is bounded, realloc,
// which needs room for the growth only.
static Pixel *agrandir_pixels(Pixel *p, size_t avant, size_t apres, bool en_place)
{
    const size_t grande = (size_t)2 << 20;
    void *q = nullptr;
    if (en_place || apres < grande || posix_memalign(&q, grande, apres) != 0) {
        q = realloc(p, apres);
        if (q != nullptr)
            grandes_pages(q, apres);
        return (Pixel *)q;
    }
    grandes_pages(q, apres);
    size_t deplaces = 0;
#if defined(__linux__) && defined(MREMAP_DONTUNMAP)
    // The old array keeps its mapping, emptied, so that free() finds it as
    // it left it.
    if (((uintptr_t)p & (grande - 1)) == 0) {
        const size_t n = avant & ~(grande - 1);
        if (n > 0 && mremap(p, n, n, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, q) == q)
            deplaces = n;
    }
#endif
    // The first step has no array before it.
    if (avant > deplaces)
        memcpy((char *)q + deplaces, (const char *)p + deplaces, avant - deplaces);
    free(p);
    return (Pixel *)q;
}

// On a stream whose length is unknown (a pipe), the array grows with the
// pixels that arrive, doubling up to the header's count: a header alone
// costs one large page (2 MiB), which its first touch fills at once where
// smaller steps would fault page by page. A growth that fails is the
// allocator's failure for the whole array. A stream that ends early leaves
// the new dimensions and no array.
static int lire_pixels_croissants(FILE *f, const char *nom, Image *image, int largeur, int hauteur)
{
    const size_t total = (size_t)largeur * hauteur;
    image->width = largeur;
    image->height = hauteur;
    image->size = (int)total;
    image->data = nullptr;
    Pixel *pixels = nullptr;
    size_t lus = 0, capacite = 0;
    const bool en_place = memoire_bornee();
    while (lus < total) {
        capacite = capacite == 0 ? ((size_t)2 << 20) / sizeof(Pixel) : 2 * capacite;
        if (capacite > total)
            capacite = total;
        Pixel *plus = agrandir_pixels(pixels, lus * sizeof(Pixel), capacite * sizeof(Pixel), en_place);
        if (plus == nullptr) {
            message("ERREUR malloc (%zu)\n", total * sizeof(Pixel));
            free(pixels);
            return -1;
        }
        pixels = plus;
        if (lire_pixels(f, pixels + lus, capacite - lus) != 0) {
            fichier_tronque(nom, largeur, hauteur);
            free(pixels);
            return -1;
        }
        lus = capacite;
    }
    image->data = pixels;
    return 0;
}

int LireImageFlux(FILE *f, const char *nom, Image *image)
{
    const int autre = lire_autre_format(f, nom, image);
    if (autre != 1)
        return autre;
    int largeur, hauteur, maximum;
    if (lire_entete(f, &largeur, &hauteur, &maximum) != 0)
        return -1;
    // Two bytes per sample, scaled to 0 .. 255.
    if (maximum > 255)
        return LireP5SeizeBits(f, nom, largeur, hauteur, maximum, image);
    // A regular file too short for its header fails like a short file,
    // without allocating what its header claims.
    long long restants = octets_restants(f);
    if (restants >= 0 && restants < (long long)largeur * hauteur) {
        fichier_tronque(nom, largeur, hauteur);
        return -1;
    }
    if (restants < 0) {
        if (lire_pixels_croissants(f, nom, image, largeur, hauteur) != 0)
            return -1;
    } else {
        if (CreerImage(image, largeur, hauteur) < 0)
            return -1;
        if (lire_pixels_fichier(f, image->data, (size_t)image->size) != 0) {
            fichier_tronque(nom, largeur, hauteur);
            return -1;
        }
    }
    return 0;
}

// The read of an opened file (null: it could not be opened), closed after.
static int lire_ouvert(FILE *f, const char *nom, Image *image)
{
    if (f == nullptr) {
        message("ERREUR fopen(%s)\n", nom);
        return -1;
    }
    int r = LireImageFlux(f, nom, image);
    fclose(f);
    return r;
}

// The open of a user's file, reading: without waiting, so that a FIFO or a
// device planted at the name cannot hang the program, and only a regular
// file is read. Null after the message.
static FILE *ouvrir_lecture_ordinaire(const char *nom)
{
    const int fd = open(nom, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        message("ERREUR fopen(%s)\n", nom);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        message("ERREUR %s: pas un fichier ordinaire\n", nom);
        return nullptr;
    }
    FILE *f = fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        close(fd);
        message("ERREUR fopen(%s)\n", nom);
    }
    return f;
}

int LireImage(const char *nom, Image *image)
{
    FILE *f = ouvrir_lecture_ordinaire(nom);
    if (f == nullptr)
        return -1;
    return lire_ouvert(f, nom, image);
}

int LireImageDepart(const char *nom, Image *image)
{
    return lire_ouvert(fopen(nom, "rb"), nom, image);
}

// A working file is read only when it is a regular file standing under its
// own name: the open neither follows a link nor waits for a pipe's writer.
// Its descriptor, or -1; *st is filled.
static int ouvrir_travail(const char *nom, struct stat *st)
{
    const int fd = open(nom, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

static FILE *ouvrir_fichier_travail(const char *nom)
{
    struct stat st;
    const int fd = ouvrir_travail(nom, &st);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr && fd >= 0)
        close(fd);
    return f;
}

int LireFichierTravail(const char *nom, Image *image)
{
    return lire_ouvert(ouvrir_fichier_travail(nom), nom, image);
}

// The header the writer puts before an image's pixels; its length.
static int entete_ecrite(char *s, size_t n, const Image *image)
{
    return snprintf(s, n, "P5\n# width height\n%d %d\n255\n", image->width, image->height);
}

// Whether the n levels at p are the n bytes of fd from offset depart.
static bool memes_octets(int fd, off_t depart, const Pixel *p, size_t n)
{
    unsigned char bloc[BLOC_LECTURE];
    for (size_t fait = 0; fait < n;) {
        const size_t k = std::min(n - fait, sizeof bloc);
        if (pread(fd, bloc, k, depart + (off_t)fait) != (ssize_t)k)
            return false;
        // One test per block, so that the loop takes whole vectors.
        unsigned ecart = 0;
        for (size_t i = 0; i < k; i++)
            ecart |= (unsigned)(uint16_t)p[fait + i] ^ bloc[i];
        if (ecart != 0)
            return false;
        fait += k;
    }
    return true;
}

bool FichierTravailTelQuel(const char *nom, const Image *im)
{
    struct stat st;
    const int fd = ouvrir_travail(nom, &st);
    if (fd < 0)
        return false;
    char entete[MAXLIGNE], lu[MAXLIGNE];
    const int l = entete_ecrite(entete, sizeof entete, im);
    const size_t n = (size_t)im->size;
    bool pareil = (size_t)st.st_size == (size_t)l + n && pread(fd, lu, (size_t)l, 0) == l &&
                  memcmp(lu, entete, (size_t)l) == 0;
    if (pareil) {
        std::atomic<bool> ecart{false};
        par_tranches(n, (long long)(n >> 20), [&](size_t debut, size_t fin, int, int) {
            if (!ecart.load(std::memory_order_relaxed) &&
                !memes_octets(fd, l + (off_t)debut, im->data + debut, fin - debut))
                ecart.store(true, std::memory_order_relaxed);
        });
        pareil = !ecart.load();
    }
    close(fd);
    return pareil;
}

// ---------------------------------------------------------------------------
// Writing

int EcrireImageFlux(FILE *f, const Image *image)
{
    char entete[MAXLIGNE];
    const size_t l = (size_t)entete_ecrite(entete, sizeof entete, image);
    const size_t largeur = image->width > 0 ? (size_t)image->width : 0;
    const size_t hauteur = image->height > 0 ? (size_t)image->height : 0;
    size_t n = largeur * hauteur;
    // Rows of width 0 are blocks of no bytes, which fwrite refuses.
    if (hauteur > 0 && largeur == 0) {
        fputs(entete, f);
        message("ERREUR fwrite()\n");
        return -1;
    }
    if (n == 0) {
        fputs(entete, f);
        return 0;
    }
    // The levels go out converted through a block of BLOC_LECTURE bytes: a
    // few library calls per megabyte, no buffer sized by the image. The
    // header leads the first block, so that on a stream whose buffer is
    // empty each whole block is one write of its own, not the buffer's
    // rest and then the remainder.
    unsigned char bloc[BLOC_LECTURE];
    memcpy(bloc, entete, l);
    const Pixel *src = image->data;
    for (size_t debut = l; n > 0; debut = 0) {
        const size_t k = std::min(n, BLOC_LECTURE - debut);
        for (size_t i = 0; i < k; i++)
            bloc[debut + i] = (unsigned char)(src[i] & 0xFF);
        if (fwrite(bloc, debut + k, 1, f) != 1) {
            message("ERREUR fwrite()\n");
            return -1;
        }
        src += k;
        n -= k;
    }
    return 0;
}

// A write in progress: the stream, the final name, and the temporary name
// (empty when the target is written directly).
struct Ecriture {
    FILE *f;
    std::string nom;
    std::string cible;
    std::string temporaire;
    bool travail = false;   // a working file
    bool note_mode = false; // the file replaced had a mode the new one lacks
};

// The temporary file of the write in progress, for the handlers of the
// signals that end the process: they remove it first. It is named and
// unnamed with those signals blocked, so that a handler never sees half a
// name, nor the name of a file already renamed.
static const int SIGNAUX_DE_FIN[] = {SIGHUP, SIGINT, SIGTERM};
static char temporaire_en_cours[PATH_MAX + 1];
static volatile sig_atomic_t temporaire_actif = 0;

// SA_RESETHAND has put the default action back: the signal raised again
// waits until the handler returns, then ends the process as it would have.
static void fin_par_signal(int sig)
{
    if (temporaire_actif)
        unlink(temporaire_en_cours);
    raise(sig);
}

// Once, at the first write. Only the signals whose action is still the
// default are taken: an ignored one (nohup) stays ignored, and a handler
// of the program's own keeps its work.
static void installer_fin_par_signal()
{
    static bool installe = false;
    if (installe)
        return;
    installe = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fin_par_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : SIGNAUX_DE_FIN)
        sigaddset(&sa.sa_mask, s);
    for (int s : SIGNAUX_DE_FIN) {
        struct sigaction avant;
        if (sigaction(s, nullptr, &avant) == 0 && !(avant.sa_flags & SA_SIGINFO) &&
            avant.sa_handler == SIG_DFL)
            sigaction(s, &sa, nullptr);
    }
}

static void bloquer_signaux_de_fin(sigset_t *avant)
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : SIGNAUX_DE_FIN)
        sigaddset(&s, sig);
    sigprocmask(SIG_BLOCK, &s, avant);
}

static std::string repertoire(const std::string &chemin)
{
    std::vector<char> c(chemin.begin(), chemin.end());
    c.push_back('\0');
    return dirname(c.data());
}

// The file that a write to the user's name nom replaces: the target of a
// symbolic link, so that the link stays.
static std::string cible_suivie(const char *nom)
{
    struct stat st;
    if (lstat(nom, &st) != 0 || !S_ISLNK(st.st_mode))
        return nom;
    char *reel = realpath(nom, nullptr);
    if (reel == nullptr)
        return nom;
    std::string r = reel;
    free(reel);
    return r;
}

// The owner and group of the file replaced, where the system allows it: a
// writer who may not give the file away keeps at least its group, when a
// member of it. False when the new file stays the writer's.
static bool garder_proprietaire(int fd, const struct stat *ancien)
{
    return fchown(fd, ancien->st_uid, ancien->st_gid) == 0 ||
           fchown(fd, (uid_t)-1, ancien->st_gid) == 0;
}

// The mode given to the new file. A file system that keeps no modes (FAT,
// some FUSE mounts) refuses with ENOSYS, EPERM or EOPNOTSUPP: the write goes
// on, and *non_garde tells whether the file does not have the mode wanted.
// False on any other failure.
static bool donner_mode(int fd, mode_t mode, bool *non_garde)
{
    *non_garde = false;
    if (fchmod(fd, mode) == 0)
        return true;
    if (errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP)
        return false;
    struct stat st;
    *non_garde = fstat(fd, &st) != 0 || (st.st_mode & 07777) != mode;
    return true;
}

// The temporary file beside e->cible, with the mode, owner and group of
// the file it replaces (ancien), or 0666 & ~umask for a new one. Leaves
// e->f null when it cannot be made.
static void ouvrir_temporaire(Ecriture *e, const struct stat *ancien)
{
    mode_t masque = umask(0);
    umask(masque);
    const mode_t mode = ancien != nullptr ? (ancien->st_mode & 07777) : (0666 & ~masque);
    const std::string modele = repertoire(e->cible) + "/.atelier-XXXXXX";
    if (modele.size() >= sizeof temporaire_en_cours)
        return;
    installer_fin_par_signal();
    sigset_t avant;
    bloquer_signaux_de_fin(&avant);
    memcpy(temporaire_en_cours, modele.c_str(), modele.size() + 1);
    int fd = mkstemp(temporaire_en_cours);
    if (fd >= 0) {
        temporaire_actif = 1;
        e->temporaire = temporaire_en_cours;
        // Ownership first: a change of owner clears the set-id bits.
        if (ancien != nullptr)
            garder_proprietaire(fd, ancien);
        const bool mode_donne = donner_mode(fd, mode, &e->note_mode);
        // The note is for a user's file that had a mode: a new file and the
        // working files take what the file system gives.
        if (ancien == nullptr || e->travail)
            e->note_mode = false;
        if (!mode_donne || (e->f = fdopen(fd, "wb")) == nullptr) {
            close(fd);
            unlink(temporaire_en_cours);
            temporaire_actif = 0;
            e->temporaire.clear();
        }
    }
    sigprocmask(SIG_SETMASK, &avant, nullptr);
}

// Opens the write of nom. A user's name (travail false) is followed when it
// is a symbolic link; a character device there (/dev/null) is written
// directly, and any other target that is not a regular file (a FIFO, a
// socket, a block device) refused with "ERREUR nom: pas un fichier
// ordinaire", so that nothing waits for a reader. A working file's name is
// replaced as it stands: whatever is there that is not a regular file
// gives way to the new file, and nothing is ever followed. An existing
// regular file that the caller may not write is refused.
// A character device at a user's name (/dev/null, /dev/full, a terminal),
// opened for a direct write without waiting; null if it is no longer one.
static FILE *ouvrir_peripherique(const char *cible)
{
    const int fd = open(cible, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    FILE *f = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0)
        f = fdopen(fd, "wb");
    if (f == nullptr && fd >= 0)
        close(fd);
    return f;
}

static int ouvrir_ecriture(const char *nom, bool travail, Ecriture *e)
{
    e->f = nullptr;
    e->nom = nom;
    e->cible = travail ? std::string(nom) : cible_suivie(nom);
    e->temporaire.clear();
    e->travail = travail;
    e->note_mode = false;
    struct stat st;
    const bool existe = (travail ? lstat(e->cible.c_str(), &st) : stat(e->cible.c_str(), &st)) == 0;
    const bool regulier = existe && S_ISREG(st.st_mode);
    // A FIFO, a socket or a block device is neither replaced nor written
    // through; a directory fails as the open of a file would.
    if (existe && !regulier && !travail && !S_ISCHR(st.st_mode) && !S_ISDIR(st.st_mode)) {
        message("ERREUR %s: pas un fichier ordinaire\n", nom);
        return -1;
    }
    if (existe && !regulier && !travail)
        e->f = S_ISCHR(st.st_mode) ? ouvrir_peripherique(e->cible.c_str()) : nullptr;
    else if (!regulier || access(e->cible.c_str(), W_OK) == 0)
        ouvrir_temporaire(e, regulier ? &st : nullptr);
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
        sigset_t avant;
        bloquer_signaux_de_fin(&avant);
        if (!echec && remplacer(e) != 0)
            echec = true;
        if (echec)
            unlink(e->temporaire.c_str());
        temporaire_actif = 0;
        sigprocmask(SIG_SETMASK, &avant, nullptr);
    }
    if (echec && ok == 0)
        message("ERREUR fwrite()\n");
    if (!echec && e->note_mode)
        message("ATTENTION %s: permissions non conservees\n", e->nom.c_str());
    return echec ? -1 : 0;
}

// The whole write; a null image writes an empty file.
static int ecrire_fichier(const char *nom, bool travail, const Image *image)
{
    Ecriture e;
    if (ouvrir_ecriture(nom, travail, &e) != 0)
        return -1;
    return fermer_ecriture(&e, image != nullptr ? EcrireImageFlux(e.f, image) : 0);
}

int EcrireImage(const char *nom, const Image *image)
{
    return ecrire_fichier(nom, false, image);
}

int EcrireImagePNG(const char *nom, const Image *image)
{
    Ecriture e;
    if (ouvrir_ecriture(nom, false, &e) != 0)
        return -1;
    return fermer_ecriture(&e, EcrirePNGFlux(e.f, image));
}

int EcrireFichierTravail(const char *nom, const Image *image)
{
    return ecrire_fichier(nom, true, image);
}

int CreerFichierTravailVide(const char *nom)
{
    return ecrire_fichier(nom, true, nullptr);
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

// The target of the symbolic link nom, as a path from the current
// directory: a relative target is taken from the link's directory. False
// when nom is not a link.
static bool cible_du_lien(const std::string &nom, std::string *cible)
{
    struct stat st;
    if (lstat(nom.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    std::vector<char> texte((size_t)st.st_size + 2);
    const ssize_t n = readlink(nom.c_str(), texte.data(), texte.size());
    if (n <= 0 || (size_t)n >= texte.size())
        return false;
    const std::string lien(texte.data(), (size_t)n);
    *cible = lien[0] == '/' ? lien : repertoire(nom) + "/" + lien;
    return true;
}

bool fichier_de_travail(const std::string &nom)
{
    // Link by link, as far as the kernel follows them (40), so that a link
    // whose target does not exist yet is known for what it will be.
    std::string chemin = nom;
    for (int lien = 0; lien <= 40; lien++) {
        if (meme_fichier(chemin, "tmp.pgm") || meme_fichier(chemin, "tmps.pgm"))
            return true;
        if (!cible_du_lien(chemin, &chemin))
            return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Display buffer

// The bytes that Itmp holds, which may be more than the image shown needs.
static size_t capacite_tampon = 0;

// Rows y .. y + ht - 1, columns x .. x + l - 1, into I.
static void basculer_rectangle(const Image *image, unsigned char *I, int x, int y, int l, int ht)
{
    const size_t w = (size_t)image->width;
    for (int i = y; i < y + ht; i++) {
        const Pixel *src = image->data + (size_t)i * w + x;
        unsigned char *dst = I + (size_t)(image->height - 1 - i) * w + x;
        for (int j = 0; j < l; j++)
            dst[j] = (unsigned char)(src[j] & 0xFF);
    }
}

void BasculeRectangle(const Image *image, unsigned char *I, int x, int y, int l, int ht)
{
    basculer_rectangle(image, I, x, y, l, ht);
    if (I == Itmp)
        reduit_rectangle(&Itmp_reduit, I, x, y, l, ht);
}

void RemplirTampon(const Image *image, unsigned char *I)
{
    const int w = image->width, hh = image->height;
    // Rows in bands, a few per thread: each row is written once, from its
    // own source row.
    par_tranches((size_t)hh, ((long long)w * hh) >> 20, [&](size_t debut, size_t fin, int, int) {
        basculer_rectangle(image, I, 0, (int)debut, w, (int)(fin - debut));
    });
}

void BasculeImage(const Image *image, unsigned char *I)
{
    if (image->data == nullptr) {
        message("Erreur: impossible de Basculer l'image\n");
        exit(1);
    }
    RemplirTampon(image, I);
    Itmp = I;
    perimer_reduit(&Itmp_reduit);
}

// ---------------------------------------------------------------------------
// Reduced display buffer

TamponReduit Itmp_reduit = {};

static int cote_reduit(int n, int k)
{
    return (int)(((long long)n + k - 1) / k);
}

// The n whole blocks of k columns from the column sums s, each sum
// shifted right by decalage (k * k pixels, a power of two). Inlined into
// each case of blocs_entiers, where k is a constant and the blocks' sums
// unroll.
static inline __attribute__((always_inline)) void blocs_entiers_de(const uint16_t *s, int k, int n,
                                                                   int decalage, unsigned char *dst)
{
    for (int i = 0; i < n; i++) {
        unsigned somme = 0;
        for (int x = 0; x < k; x++)
            somme += s[i * k + x];
        dst[i] = (unsigned char)(somme >> decalage);
    }
}

static void blocs_entiers(const uint16_t *s, int k, int n, int decalage, unsigned char *dst)
{
    switch (k) {
    case 2:
        return blocs_entiers_de(s, 2, n, decalage, dst);
    case 4:
        return blocs_entiers_de(s, 4, n, decalage, dst);
    case 8:
        return blocs_entiers_de(s, 8, n, decalage, dst);
    case 16:
        return blocs_entiers_de(s, 16, n, decalage, dst);
    default:
        return blocs_entiers_de(s, k, n, decalage, dst);
    }
}

void reduire_partie(const unsigned char *I, int largeur, int hauteur, int k, unsigned char *R, int c0, int c1,
                    int j0, int j1)
{
    const int lr = cote_reduit(largeur, k);
    if (c1 <= c0)
        return;
    // Column sums of the block's rows first (k <= 16: 16 x 255 fits 16
    // bits), in a loop over whole rows, then the blocks across.
    std::vector<uint16_t> colonnes((size_t)(c1 - c0) * k);
    const int x0 = c0 * k, x1 = std::min(largeur, c1 * k);
    int decalage = 0;
    while ((1 << decalage) < k * k)
        decalage++;
    for (int j = j0; j < j1; j++) {
        const int y0 = j * k, y1 = std::min(hauteur, y0 + k);
        uint16_t *s = colonnes.data();
        std::fill(s, s + (x1 - x0), 0);
        for (int y = y0; y < y1; y++) {
            const unsigned char *ligne = I + (size_t)y * largeur + x0;
            for (int x = 0; x < x1 - x0; x++)
                s[x] = (uint16_t)(s[x] + ligne[x]);
        }
        unsigned char *dst = R + (size_t)j * lr;
        // A whole block holds k * k pixels, a power of two: a shift. Only
        // the blocks cut at the edges divide.
        const int plein = y1 - y0 == k ? std::max(c0, std::min(c1, largeur / k)) : c0;
        blocs_entiers(s, k, plein - c0, decalage, dst + c0);
        for (int c = plein; c < c1; c++) {
            const int a = c * k - x0, b = std::min(largeur, c * k + k) - x0;
            unsigned somme = 0;
            for (int x = a; x < b; x++)
                somme += s[x];
            dst[c] = (unsigned char)(somme / (unsigned)((b - a) * (y1 - y0)));
        }
    }
}

void reduire_tampon(const unsigned char *I, int largeur, int hauteur, int k, unsigned char *R)
{
    const int lr = cote_reduit(largeur, k), hr = cote_reduit(hauteur, k);
    par_tranches((size_t)hr, ((long long)largeur * hauteur) >> 20, [&](size_t debut, size_t fin, int, int) {
        reduire_partie(I, largeur, hauteur, k, R, 0, lr, (int)debut, (int)fin);
    });
}

void perimer_reduit(TamponReduit *r)
{
    for (Reduction &f : r->facteur)
        f.source = nullptr;
}

// The slot of factor k = 2, 4, 8 or 16.
static Reduction *facteur_de(TamponReduit *r, int k)
{
    int i = 0;
    while (i < 3 && (2 << i) < k)
        i++;
    return &r->facteur[i];
}

const unsigned char *tampon_reduit(TamponReduit *r, const unsigned char *I, int largeur, int hauteur, int k)
{
    Reduction *f = facteur_de(r, k);
    if (f->source == I && f->largeur == largeur && f->hauteur == hauteur)
        return f->octets;
    const size_t n = (size_t)cote_reduit(largeur, k) * (size_t)cote_reduit(hauteur, k);
    if (n > f->capacite) {
        unsigned char *plus = (unsigned char *)malloc(n);
        if (plus == nullptr)
            return nullptr;
        free(f->octets);
        f->octets = plus;
        f->capacite = n;
    }
    reduire_tampon(I, largeur, hauteur, k, f->octets);
    f->source = I;
    f->largeur = largeur;
    f->hauteur = hauteur;
    return f->octets;
}

void reduit_rectangle(TamponReduit *r, const unsigned char *I, int x, int y, int l, int ht)
{
    for (int i = 0; i < 4; i++) {
        const Reduction &f = r->facteur[i];
        if (f.source != I || l <= 0 || ht <= 0)
            continue;
        const int k = 2 << i;
        // Buffer rows count from the bottom.
        const int b0 = f.hauteur - (y + ht), b1 = f.hauteur - y;
        reduire_partie(I, f.largeur, f.hauteur, k, f.octets, x / k, (x + l - 1) / k + 1, b0 / k,
                       (b1 - 1) / k + 1);
    }
}

bool TamponSuffit(const Image *image)
{
    const size_t n = image->size > 0 ? (size_t)image->size : 1;
    return Itmp != nullptr && n <= capacite_tampon;
}

unsigned char *TamponAffichage(const Image *image)
{
    if (TamponSuffit(image))
        return Itmp;
    const size_t n = image->size > 0 ? (size_t)image->size : 1;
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

void glisser_vue(Vue *v, long long dx, long long dy)
{
    // The pan counts how far the image is moved left and down.
    v->decal_x -= dx;
    v->decal_y += dy;
    borner_vue(v);
}

void defiler_vue(Vue *v, int crans_x, int crans_y)
{
    v->decal_x += (long long)crans_x * (v->fen_x / 10);
    v->decal_y += (long long)crans_y * (v->fen_y / 10);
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

void zoomer_vue(Vue *v, double z, int x, int y)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    // Image pixels from the image's left and top edges to the pointer.
    const double u = (x - (double)X) / v->zoom;
    const double w = (y - haut_image(v, Y)) / v->zoom;
    Vue n = *v;
    n.zoom = z;
    n.decal_x = n.decal_y = 0;
    long long X0, Y0;
    coin_image(&n, &X0, &Y0);
    // The left and top edges that put those points under the pointer
    // again. A half (a zoom out by 2 from an odd offset) moves the edge
    // right or down, so that the pointer's window pixel still covers the
    // pixel it pointed at.
    const long long gauche = (long long)std::floor(x - u * z + 0.5);
    const long long haut = (long long)std::floor(y - w * z + 0.5);
    n.decal_x = X0 - gauche;
    n.decal_y = Y0 - (long long)std::floor(n.fen_y - z * n.hauteur - haut);
    borner_vue(&n);
    *v = n;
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

void partie_reduite(const Vue *v, int k, Partie *p)
{
    long long X, Y;
    coin_image(v, &X, &Y);
    pixels_visibles(X, v->fen_x, 1.0, cote_reduit(v->largeur, k), &p->c0, &p->c1);
    pixels_visibles(Y, v->fen_y, 1.0, cote_reduit(v->hauteur, k), &p->j0, &p->j1);
    if (p->c1 <= p->c0 || p->j1 <= p->j0)
        p->c0 = p->c1 = p->j0 = p->j1 = 0;
    p->raster_x = (double)(X + p->c0);
    p->raster_y = (double)(Y + p->j0);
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

// Between a window and the windows beside it.
static const int ECART_FENETRES = 10;

void faire_place_annexes(Cadre *principal, int largeur, int hauteur, int ecran_x, int ecran_y)
{
    const Cadre &p = *principal;
    if (ecran_x <= 0 || ecran_y <= 0 || p.x + p.largeur + ECART_FENETRES + largeur <= ecran_x ||
        p.y + p.hauteur + ECART_FENETRES + hauteur <= ecran_y)
        return;
    const int haut = ecran_y - hauteur - ECART_FENETRES - p.hauteur;
    const int gauche = ecran_x - largeur - ECART_FENETRES - p.largeur;
    const int monte = haut >= 0 ? p.y - haut : INT_MAX, recule = gauche >= 0 ? p.x - gauche : INT_MAX;
    if (monte == INT_MAX && recule == INT_MAX)
        return;
    if (monte <= recule)
        principal->y = haut;
    else
        principal->x = gauche;
}

static bool se_chevauchent(const Cadre &a, const Cadre &b)
{
    return a.x < b.x + b.largeur && b.x < a.x + a.largeur && a.y < b.y + b.hauteur && b.y < a.y + a.hauteur;
}

// A part of the screen: [x0, x1) x [y0, y1).
struct Zone {
    long long x0, y0, x1, y1;
};

// The place of a largeur x hauteur window inside zone z, over none of the
// n windows `autres` nor the rectangle `interdit`, nearest (cx, cy) by the
// sum of the distances across and down. The places looked at are the
// zone's sides, (cx, cy), and ECART_FENETRES beside each of the others.
// False when there is none.
static bool place_dans(const Zone &z, int largeur, int hauteur, long long cx, long long cy, const Cadre *autres,
                       int n, const Cadre *interdit, Cadre *c)
{
    if (z.x1 - z.x0 < largeur || z.y1 - z.y0 < hauteur)
        return false;
    std::vector<long long> xs = {cx, z.x0, z.x1 - largeur}, ys = {cy, z.y0, z.y1 - hauteur};
    for (int i = 0; i < n; i++) {
        xs.push_back((long long)autres[i].x + autres[i].largeur + ECART_FENETRES);
        xs.push_back((long long)autres[i].x - largeur - ECART_FENETRES);
        ys.push_back((long long)autres[i].y + autres[i].hauteur + ECART_FENETRES);
        ys.push_back((long long)autres[i].y - hauteur - ECART_FENETRES);
    }
    bool trouve = false;
    long long meilleure = 0;
    for (long long x : xs)
        for (long long y : ys) {
            x = std::clamp(x, z.x0, z.x1 - largeur);
            y = std::clamp(y, z.y0, z.y1 - hauteur);
            const Cadre essai = {(int)x, (int)y, largeur, hauteur};
            bool libre = interdit == nullptr || !se_chevauchent(essai, *interdit);
            for (int i = 0; libre && i < n; i++)
                libre = !se_chevauchent(essai, autres[i]);
            const long long d = std::llabs(x - cx) + std::llabs(y - cy);
            if (libre && (!trouve || d < meilleure)) {
                *c = essai;
                meilleure = d;
                trouve = true;
            }
        }
    return trouve;
}

Cadre cadre_annexe(long long x, int y, int largeur, int hauteur, const Cadre *principal, const Cadre *autres,
                   int n, int ecran_x, int ecran_y)
{
    const Cadre voulu = {(int)std::min<long long>(x, INT_MAX), y, largeur, hauteur};
    if (ecran_x <= 0 || ecran_y <= 0)
        return voulu;
    const Cadre &p = *principal;
    Cadre c;
    // The wanted place, when it is on the screen and clear.
    const Zone ecran = {0, 0, ecran_x, ecran_y};
    if (x >= 0 && y >= 0 && x + largeur <= ecran_x && y + hauteur <= ecran_y &&
        place_dans(ecran, largeur, hauteur, x, y, autres, n, principal, &c) && c.x == x && c.y == y)
        return c;
    const long long cx = std::clamp<long long>(x, 0, std::max(0, ecran_x - largeur));
    const long long cy = std::clamp<long long>(y, 0, std::max(0, ecran_y - hauteur));
    const long long droite = (long long)p.x + p.largeur, bas = (long long)p.y + p.hauteur;
    // Right of the main window, then below it, ECART_FENETRES away.
    if (place_dans({droite + ECART_FENETRES, 0, ecran_x, ecran_y}, largeur, hauteur, droite + ECART_FENETRES, cy,
                   autres, n, nullptr, &c))
        return c;
    if (place_dans({0, bas + ECART_FENETRES, ecran_x, ecran_y}, largeur, hauteur, cx,
                   std::max(cy, bas + ECART_FENETRES), autres, n, nullptr, &c))
        return c;
    // The free parts of the screen beside each side of the main window, the
    // largest first.
    Zone zones[4] = {{droite, 0, ecran_x, ecran_y},
                     {0, bas, ecran_x, ecran_y},
                     {0, 0, p.x, ecran_y},
                     {0, 0, ecran_x, p.y}};
    auto aire = [](const Zone &z) { return std::max(0LL, z.x1 - z.x0) * std::max(0LL, z.y1 - z.y0); };
    std::stable_sort(zones, zones + 4, [&](const Zone &a, const Zone &b) { return aire(a) > aire(b); });
    for (const Zone &z : zones)
        if (place_dans(z, largeur, hauteur, cx, cy, autres, n, nullptr, &c))
            return c;
    // No room: over the main window, but never over its lower-left quarter,
    // where the view keeps the image; from the screen's top-right corner.
    const Cadre coin = {p.x, p.y + p.hauteur / 2, std::max(1, p.largeur / 2), std::max(1, p.hauteur - p.hauteur / 2)};
    if (place_dans(ecran, largeur, hauteur, ecran_x - largeur, 0, autres, n, &coin, &c))
        return c;
    return {std::max(0, ecran_x - largeur), 0, largeur, hauteur};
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

int commande_Trait(Image *image, int t, const int *xy, size_t n_points)
{
    for (size_t i = 0; i < n_points; i++)
        if (!carre_gomme_valide(xy[2 * i], xy[2 * i + 1], t))
            return commande_Gomme(image, xy[2 * i], xy[2 * i + 1], t);
    for (size_t i = 0; i < n_points; i++)
        peindre_carre(image, xy[2 * i], xy[2 * i + 1], 1.0, t);
    return 0;
}
