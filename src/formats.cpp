// The formats read beside 8-bit P5: the other Netpbm forms here, PNG, JPEG
// and TIFF through the module of the compressed formats, loaded at the
// first such file; the PNG writer through the same module. The rules and
// the limits are in formats.h.
#include "formats.h"

#if ATELIER_FORMATS
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "formats_sortie.h"
#include "message.h"
#if ATELIER_FORMATS
#include "module_formats.h"
#endif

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
// The module of the compressed formats

const char *chemin_module_formats = nullptr;

static const Services_formats services_formats = {vmessage, grandes_pages};

struct Chargement {
    const Module_formats *module; // null when it could not be loaded
    std::string erreur;           // then why
};

// The directory of the running program, with its final '/'; empty when
// the system does not tell.
static std::string dossier_programme()
{
    char chemin[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", chemin, PATH_MAX);
    if (n <= 0)
        return "";
    std::string d(chemin, (size_t)n);
    return d.substr(0, d.rfind('/') + 1);
}

// The first module that exists among chemin_module_formats, the one beside
// the program (a build tree) and the installed one (from bin/, in lib/),
// loaded once. A file that is there but cannot be loaded, or that belongs
// to another build, ends the search with its reason.
static Chargement charger_module()
{
    const std::string dossier = dossier_programme();
    std::vector<std::string> chemins;
    if (chemin_module_formats != nullptr)
        chemins.push_back(chemin_module_formats);
    if (!dossier.empty()) {
        chemins.push_back(dossier + NOM_MODULE_FORMATS);
        chemins.push_back(dossier + MODULE_FORMATS_INSTALLE);
    }
    for (const std::string &c : chemins) {
        if (access(c.c_str(), F_OK) != 0)
            continue;
        void *m = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m == nullptr)
            return {nullptr, dlerror()};
        auto entree = (const Module_formats *(*)(const Services_formats *))dlsym(m, ENTREE_MODULE_FORMATS);
        const Module_formats *module = entree != nullptr ? entree(&services_formats) : nullptr;
        if (module == nullptr || module->version != VERSION_MODULE_FORMATS)
            return {nullptr, c + ": module d'une autre version"};
        return {module, ""};
    }
    return {nullptr, (chemins.empty() ? std::string(NOM_MODULE_FORMATS) : chemins.back()) + " absent"};
}

// The module, or null after one line naming nom.
static const Module_formats *module_formats(const char *nom)
{
    static const Chargement chargement = charger_module();
    if (chargement.module == nullptr)
        message("ERREUR %s: formats PNG, JPEG et TIFF indisponibles (%s)\n", nom, chargement.erreur.c_str());
    return chargement.module;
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
        if (fread(sig + 1, 1, 7, f) == 7 && memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0) {
            const Module_formats *m = module_formats(nom);
            return m != nullptr ? m->lire_png(f, nom, image) : -1;
        }
    } else if (c == 0xFF) {
        if (getc(f) == 0xD8) {
            const Module_formats *m = module_formats(nom);
            return m != nullptr ? m->lire_jpeg(f, nom, image) : -1;
        }
    } else if (c == 'I' || c == 'M') {
        sig[0] = (unsigned char)c;
        if (fread(sig + 1, 1, 3, f) == 3 && sig[1] == c &&
            ((c == 'I' && (sig[2] == 42 || sig[2] == 43) && sig[3] == 0) ||
             (c == 'M' && sig[2] == 0 && (sig[3] == 42 || sig[3] == 43)))) {
            const Module_formats *m = module_formats(nom);
            return m != nullptr ? m->lire_tiff(f, nom, sig, image) : -1;
        }
#endif
    }
    (void)sig;
    format_inconnu(nom);
    return -1;
}

#if ATELIER_FORMATS
int EcrirePNGFlux(FILE *f, const Image *image)
{
    const Module_formats *m = module_formats("PNG");
    return m != nullptr ? m->ecrire_png(f, image) : -1;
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
