// Image record and PGM files, display buffer, main window, menus and the
// two mouse tools (eraser and gradient probe).
#include "image.h"

#include <GL/glut.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "slide.h"

FILE *flux_messages = stdout;

Image Imtmp = {0, 0, 0, nullptr};
Image Imslide = {0, 0, 0, nullptr};
unsigned char *Itmp = nullptr;

double zoom = 1.0;
int fenetre_x = 0, fenetre_y = 0;
int taille = 5;
int autorise_gomme = 0;
int win_principal = 0, win_histogramme = 0, win_slide = 0;
std::string nom_image_debut, nom_image;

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
static int lire_entete(FILE *f, const char *nom, int *largeur, int *hauteur)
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
    // Samples are still read one byte each, which misreads a 16-bit file:
    // say so, and how to convert it, then go on as with any other file.
    if (maxgrey > 255)
        message("ATTENTION %s: valeur maximale %d > 255, chaque echantillon est lu sur un octet "
                "(convertir d'abord avec pamdepth 255)\n",
                nom, maxgrey);
    *largeur = (int)w;
    *hauteur = (int)hh;
    return 0;
}

int LireImageFlux(FILE *f, const char *nom, Image *image)
{
    int largeur, hauteur;
    if (lire_entete(f, nom, &largeur, &hauteur) != 0)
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
    Imtmp = *image;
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
    // One byte more than a row, so that the block's address is valid even
    // for a width of 0.
    std::vector<unsigned char> ligne(largeur + 1);
    for (int n = 0; n < image->height; n++) {
        const Pixel *src = image->data + (size_t)n * image->width;
        for (int k = 0; k < image->width; k++)
            ligne[k] = (unsigned char)(src[k] & 0xFF);
        // One block of width bytes: a width of 0 writes no block and fails.
        if (fwrite(ligne.data(), largeur, 1, f) != 1) {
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
        if (!echec && rename(e->temporaire.c_str(), e->cible.c_str()) != 0)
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

// The buffer this module allocated, and its size in bytes.
static unsigned char *tampon = nullptr;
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

unsigned char *TamponAffichage(const Image *image)
{
    size_t n = image->size > 0 ? (size_t)image->size : 1;
    if (tampon != nullptr && n <= capacite_tampon)
        return tampon;
    unsigned char *nouveau = (unsigned char *)malloc(n);
    if (nouveau == nullptr) {
        message("Impossible d'allouer l'image a afficher\n");
        return nullptr;
    }
    if (Itmp == tampon)
        Itmp = nouveau;
    if (Itmp1 == tampon)
        Itmp1 = nouveau;
    free(tampon);
    tampon = nouveau;
    capacite_tampon = n;
    return tampon;
}

// ---------------------------------------------------------------------------
// Main window

void position_image(int fen_x, int fen_y, double z, int largeur, int hauteur, int *px, int *py)
{
    // Integer halving of the window first, then the zoomed half image in
    // double, truncated toward zero and clamped at the window's edge.
    int x = (int)(fen_x / 2 - z * largeur * 0.5);
    int y = (int)(fen_y / 2 - z * hauteur * 0.5);
    *px = x < 0 ? 0 : x;
    *py = y < 0 ? 0 : y;
}

void affiche_Image(unsigned char *I)
{
    int px, py;
    position_image(fenetre_x, fenetre_y, zoom, Imtmp.width, Imtmp.height, &px, &py);
    glRasterPos2i(px, py);
    glPixelZoom((float)zoom, (float)zoom);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDrawPixels(Imtmp.width, Imtmp.height, GL_LUMINANCE, GL_UNSIGNED_BYTE, I);
}

void affichage()
{
    glClear(GL_COLOR_BUFFER_BIT);
    affiche_Image(Itmp);
    glFlush();
}

void projection_pixels(int large, int haut)
{
    glViewport(0, 0, large, haut);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluOrtho2D(0, large, 0, haut);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void texte_bitmap(int x, int y, const char *s)
{
    glRasterPos2i(x, y);
    for (const char *c = s; *c != '\0'; c++)
        glutBitmapCharacter(GLUT_BITMAP_HELVETICA_10, *c);
}

void redim(int large, int haut)
{
    fenetre_x = large;
    fenetre_y = haut;
    projection_pixels(large, haut);
}

// ---------------------------------------------------------------------------
// Menus and commands

// Common tail of the commands that change the working image: histogram,
// display buffer, the histogram window's redisplay, and the main window's,
// which the toolkit does not always repaint under a closed menu.
static void sequence_rafraichissement()
{
    CalculHisto(&Imtmp);
    unsigned char *I = TamponAffichage(&Imtmp);
    if (I != nullptr)
        BasculeImage(&Imtmp, I);
    glutSetWindow(win_histogramme);
    glutPostRedisplay();
    glutPostWindowRedisplay(win_principal);
}

void CreerMenu()
{
    int sousMenuGomme = glutCreateMenu(ChoixSousMenuGomme);
    const char *tailles[9] = {"1", "2", "3", "4", "5<", "6", "7", "8", "9"};
    for (int i = 0; i < 9; i++)
        glutAddMenuEntry(tailles[i], i + 1);

    int sousMenuZoom = glutCreateMenu(ChoixSousMenuZoom);
    const char *zooms[9] = {"16:1", "8:1", "4:1", "2:1", "1:1<", "1:2", "1:4", "1:8", "1:16"};
    for (int i = 0; i < 9; i++)
        glutAddMenuEntry(zooms[i], 11 + i);

    int sousMenuFiltre = glutCreateMenu(ChoixSousMenuFiltre);
    glutAddMenuEntry("1x1", 51);
    glutAddMenuEntry("3x3<", 53);
    glutAddMenuEntry("9x9", 59);

    int sousMenuFiltreMedian = glutCreateMenu(ChoixSousMenuFiltreMedian);
    glutAddMenuEntry("1x1", 61);
    glutAddMenuEntry("3x3<", 63);
    glutAddMenuEntry("9x9", 69);

    glutCreateMenu(ChoixMenuPrincipal);
    glutAddSubMenu("Gomme", sousMenuGomme);
    glutAddSubMenu("Zoom", sousMenuZoom);
    glutAddMenuEntry("Histogramme", 30);
    glutAddMenuEntry("Expansion Dynamique", 40);
    glutAddSubMenu("Filtre Lineaire", sousMenuFiltre);
    glutAddSubMenu("Filtre Median", sousMenuFiltreMedian);
    glutAddMenuEntry("Filtre de Nagao", 70);
    glutAddMenuEntry("Filtre de Sobel", 90);
    glutAddMenuEntry("Image Contour", 100);
    glutAddMenuEntry("Inverser", 110);
    glutAddMenuEntry("Enregistrer", 10);
    glutAddMenuEntry("Annuler", 80);
    glutAddMenuEntry("Quitter", 20);
    glutAttachMenu(GLUT_RIGHT_BUTTON);
}

// "Annuler": the start file again. The previous array is released once the
// new one holds the working image; a failed read ends the program.
static void annuler()
{
    Pixel *ancien = Imtmp.data;
    if (LireImage(nom_image_debut.c_str(), &Imtmp) == -1)
        exit(1);
    if (ancien != Imtmp.data)
        free(ancien);
}

void ChoixMenuPrincipal(int value)
{
    int amin, amax;
    switch (value) {
    case 10:
        EcrireImage(nom_image.c_str(), &Imtmp);
        return;
    case 20:
        exit(0);
    case 30:
        CalculHisto(&Imtmp);
        glutSetWindow(win_histogramme);
        glutShowWindow();
        return;
    case 40:
        transfAffine(&amin, &amax);
        expansionDynamique(amin, amax, Itmp);
        glutPostWindowRedisplay(win_principal);
        return;
    case 70:
        filtre_de_Nagao(&Imtmp, &Imtmp);
        break;
    case 80:
        annuler();
        break;
    case 90:
        if (commande_Sobel(&Imtmp) != 0)
            return;
        break;
    case 100:
        commande_Image_Contour();
        glutPostRedisplay();
        return;
    case 110:
        inverser(&Imtmp);
        break;
    default:
        return;
    }
    sequence_rafraichissement();
}

void ChoixSousMenuGomme(int value)
{
    if (value >= 1 && value <= 9)
        taille = value;
}

void ChoixSousMenuZoom(int value)
{
    if (value >= 11 && value <= 19)
        zoom = std::ldexp(1.0, 15 - value);
}

void ChoixSousMenuFiltre(int value)
{
    if (value != 51 && value != 53 && value != 59)
        return;
    if (commande_Lineaire(&Imtmp, value - 50) != 0)
        return;
    sequence_rafraichissement();
}

void ChoixSousMenuFiltreMedian(int value)
{
    if (value != 61 && value != 63 && value != 69)
        return;
    filtreMedian(&Imtmp, &Imtmp, value - 60);
    sequence_rafraichissement();
}

// ---------------------------------------------------------------------------
// Eraser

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

void point(int x, int y, int t)
{
    glColor3f(1.0f, 1.0f, 1.0f);
    glPointSize((float)(t * zoom));
    glBegin(GL_POINTS);
    glVertex2i(x, fenetre_y - y);
    glEnd();
    glFlush();
}

void gomme(int x, int y)
{
    int px, py;
    position_image(fenetre_x, fenetre_y, zoom, Imtmp.width, Imtmp.height, &px, &py);
    point(x, y, taille);
    if (sur_image(x, y, px, py, zoom, Imtmp.width, Imtmp.height)) {
        peindre_carre(&Imtmp, x - px, y - py, zoom, taille);
        EcrireImage("tmp.pgm", &Imtmp);
        unsigned char *I = TamponAffichage(&Imtmp);
        if (I != nullptr)
            BasculeImage(&Imtmp, I);
    }
    CalculHisto(&Imtmp);
}

void deplacement_souris(int x, int y)
{
    if (autorise_gomme == 0)
        return;
    glutSetCursor(GLUT_CURSOR_SPRAY);
    gomme(x, y);
    glutSetCursor(GLUT_CURSOR_INHERIT);
    glutSetWindow(win_histogramme);
    glutPostRedisplay();
}

// ---------------------------------------------------------------------------
// Gradient probe

void afficheGrad(int x, int y, Image NG, double coef)
{
    int px, py;
    position_image(fenetre_x, fenetre_y, zoom, Imtmp.width, Imtmp.height, &px, &py);
    // Offsets in window pixels, not divided by the zoom.
    int x0 = x - px, y0 = y - py;
    if (x0 < 0 || x0 >= Imtmp.width || y0 < 0 || y0 >= Imtmp.height)
        return;
    if (x0 >= NG.width || y0 >= NG.height)
        return;
    double v = NG.data[(size_t)y0 * NG.width + x0];
    float abs = (float)(x + coef * v * cos(v));
    float ord = (float)(fenetre_y - (y + coef * v * sin(v)));
    glColor3f(0.0f, 0.0f, 1.0f);
    glBegin(GL_LINES);
    glVertex2i(x, fenetre_y - y);
    glVertex2i((int)abs, (int)ord);
    glEnd();
    glPointSize(5.0f);
    glBegin(GL_POINTS);
    glVertex2i((int)abs, (int)ord);
    glEnd();
    glFlush();
}

static void sonde_gradient(int x, int y)
{
    glutSetCursor(GLUT_CURSOR_WAIT);
    Image NG, Vx = {0, 0, 0, nullptr}, Vy = {0, 0, 0, nullptr};
    double coef = 0.0;
    if (CreerImage(&NG, Imtmp.width, Imtmp.height) == 0) {
        if (filtre_de_Sobel(&Imtmp, &NG, &Vx, &Vy, &coef) == 0) {
            afficheGrad(x, y, NG, coef);
            message("coef:%f\n", coef);
        }
        LibererImage(&NG);
        LibererImage(&Vx);
        LibererImage(&Vy);
    }
    glutSetCursor(GLUT_CURSOR_INHERIT);
}

void souris(int button, int state, int x, int y)
{
    if (button == GLUT_LEFT_BUTTON && state == GLUT_DOWN) {
        gomme(x, y);
        autorise_gomme = 1;
        glutSetWindow(win_histogramme);
        glutPostRedisplay();
    } else if (button == GLUT_LEFT_BUTTON && state == GLUT_UP) {
        autorise_gomme = 0;
    } else if (button == GLUT_MIDDLE_BUTTON && state == GLUT_DOWN) {
        sonde_gradient(x, y);
    }
}
