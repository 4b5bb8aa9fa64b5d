// The image module's window half: the main window and its drawing, the
// menu tree and its handlers, the two mouse tools (eraser and gradient
// probe), and the one refresh through which the working image changes.
//
// A handler is a core of its own module (filters, expansion, eraser square)
// run on the working image, then rafraichir_image.
#include <GL/glut.h>

#include <cmath>
#include <cstdlib>

#include "filtre.h"
#include "histogramme.h"
#include "historique.h"
#include "image.h"
#include "slide.h"

double zoom = 1.0;
int fenetre_x = 0, fenetre_y = 0;
int taille = 5;
int autorise_gomme = 0;
int win_principal = 0, win_histogramme = 0, win_slide = 0;
std::string nom_image_debut, nom_image;

// ---------------------------------------------------------------------------
// Main window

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
// The one refresh

int installer_image(Image nouvelle, Image *ancienne)
{
    // The buffer is sized first, so that a failure leaves everything as it
    // was: the working image, h, and a buffer that matches them.
    unsigned char *I = TamponAffichage(&nouvelle);
    if (I == nullptr) {
        if (nouvelle.data != Imtmp.data)
            LibererImage(&nouvelle);
        return -1;
    }
    if (nouvelle.data != Imtmp.data) {
        if (ancienne != nullptr)
            *ancienne = Imtmp;
        else
            LibererImage(&Imtmp);
    }
    Imtmp = nouvelle;
    CalculHisto(&Imtmp);
    BasculeImage(&Imtmp, I);
    return 0;
}

int rafraichir_image(Image nouvelle, bool principale, Image *ancienne)
{
    if (installer_image(nouvelle, ancienne) != 0)
        return -1;
    glutSetWindow(win_histogramme);
    glutPostRedisplay();
    // The toolkit does not always repaint the main window under a menu
    // that closes.
    if (principale)
        glutPostWindowRedisplay(win_principal);
    return 0;
}

// ---------------------------------------------------------------------------
// Menus and commands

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

// "Enregistrer". The save name is checked again at every save: a link
// planted since the start may now lead to a working file.
static void enregistrer()
{
    if (fichier_de_travail(nom_image)) {
        message("Erreur: le fichier d'enregistrement ne peut pas etre un fichier de travail\n");
        return;
    }
    EcrireImage(nom_image.c_str(), &Imtmp);
}

// The end of a command that worked in place on the working image, avant
// being the copy made before it: on success, the refresh and the step of
// operation op.
static void terminer_commande(int statut, Image avant, const std::string &op)
{
    if (statut != 0) {
        LibererImage(&avant);
        return;
    }
    rafraichir_image(Imtmp, true);
    historique_image(avant, recette_plus(recette_courante, op));
}

// "Annuler": the start file again, as a new working image, and a step that
// can be undone. If the file cannot be read, the reader's message and
// nothing else: the work stays. The recipe starts again, unless the file
// now holds another image than at start.
static void annuler()
{
    Image lu = {0, 0, 0, nullptr};
    if (LireImage(nom_image_debut.c_str(), &lu) == -1) {
        LibererImage(&lu);
        return;
    }
    Recette apres;
    if (empreinte_image(&lu) != empreinte_depart)
        apres.raison = "le fichier de depart a change depuis l'ouverture de la session";
    Image ancienne = {0, 0, 0, nullptr};
    if (rafraichir_image(lu, true, &ancienne) == 0)
        historique_image(ancienne, apres);
}

// The in-place commands of the main menu, by value: the core's status, and
// the batch operation that does the same.
static int commande_principale(int value, std::string *op)
{
    switch (value) {
    case 40:
        *op = "expand";
        return commande_Expansion(&Imtmp);
    case 70:
        *op = "nagao";
        return commande_Nagao(&Imtmp);
    case 90:
        *op = "sobel";
        return commande_Sobel(&Imtmp);
    case 110:
        *op = "invert";
        return commande_Inverser(&Imtmp);
    }
    return -1;
}

void ChoixMenuPrincipal(int value)
{
    std::string op;
    switch (value) {
    case 10:
        enregistrer();
        return;
    case 20:
        exit(0);
    case 30:
        CalculHisto(&Imtmp);
        glutSetWindow(win_histogramme);
        glutShowWindow();
        return;
    case 80:
        annuler();
        return;
    case 100:
        commande_Image_Contour();
        glutPostRedisplay();
        return;
    case 40:
    case 70:
    case 90:
    case 110: {
        Image avant = copie_pour_historique(&Imtmp);
        const int statut = commande_principale(value, &op);
        terminer_commande(statut, avant, op);
        return;
    }
    }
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
    Image avant = copie_pour_historique(&Imtmp);
    terminer_commande(commande_Lineaire(&Imtmp, value - 50), avant, "mean=" + std::to_string(value - 50));
}

void ChoixSousMenuFiltreMedian(int value)
{
    if (value != 61 && value != 63 && value != 69)
        return;
    Image avant = copie_pour_historique(&Imtmp);
    terminer_commande(commande_Median(&Imtmp, value - 60), avant, "median=" + std::to_string(value - 60));
}

// ---------------------------------------------------------------------------
// Eraser

void point(int x, int y, int t)
{
    glColor3f(1.0f, 1.0f, 1.0f);
    glPointSize((float)(t * zoom));
    glBegin(GL_POINTS);
    glVertex2i(x, fenetre_y - y);
    glEnd();
    glFlush();
}

// One step: the feedback point, then, over the image, the square painted
// from the pointed pixel, "tmp.pgm" rewritten and the refresh, without the
// main window's redisplay, which would cover the feedback points. Leaves
// the histogram window current.
void gomme(int x, int y)
{
    int px, py;
    position_image(fenetre_x, fenetre_y, zoom, Imtmp.width, Imtmp.height, &px, &py);
    point(x, y, taille);
    if (!sur_image(x, y, px, py, zoom, Imtmp.width, Imtmp.height))
        return;
    const int colonne = (int)((x - px) / zoom), ligne = (int)((y - py) / zoom);
    historique_carre(&Imtmp, colonne, ligne, taille);
    if (commande_Gomme(&Imtmp, colonne, ligne, taille) != 0)
        return;
    EcrireFichierTravail("tmp.pgm", &Imtmp);
    rafraichir_image(Imtmp, false);
}

void deplacement_souris(int x, int y)
{
    if (autorise_gomme == 0)
        return;
    glutSetCursor(GLUT_CURSOR_SPRAY);
    gomme(x, y);
    glutSetWindow(win_principal);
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
        historique_fin_trait();
    } else if (button == GLUT_MIDDLE_BUTTON && state == GLUT_DOWN) {
        sonde_gradient(x, y);
    }
}

// ---------------------------------------------------------------------------
// Keyboard

// Undo or redo, then the one refresh and "tmp.pgm", which always holds the
// working image. When the display buffer cannot hold the image of the other
// state, the step is taken back and nothing changes.
static void defaire_ou_refaire(bool defaire)
{
    if ((defaire ? historique_defaire : historique_refaire)(&Imtmp) == 0)
        return;
    if (rafraichir_image(Imtmp, true) != 0) {
        (defaire ? historique_refaire : historique_defaire)(&Imtmp);
        return;
    }
    EcrireFichierTravail("tmp.pgm", &Imtmp);
}

// The zoom sub-menu's entry of the current factor, 11 (16:1) to 19 (1:16).
static int entree_zoom()
{
    int e = 11;
    while (e < 19 && std::ldexp(1.0, 15 - e) > zoom)
        e++;
    return e;
}

static void zoom_voisin(int pas)
{
    const int e = entree_zoom() + pas;
    if (e < 11 || e > 19)
        return;
    ChoixSousMenuZoom(e);
    glutPostWindowRedisplay(win_principal);
}

// The recipe, or why there is none: the start file must still hold the
// image the session started from.
static void afficher_recette()
{
    std::string raison = recette_courante.raison;
    if (raison.empty()) {
        Image depart = {0, 0, 0, nullptr};
        if (LireImage(nom_image_debut.c_str(), &depart) != 0 || empreinte_image(&depart) != empreinte_depart)
            raison = "le fichier de depart a change depuis l'ouverture de la session";
        LibererImage(&depart);
    }
    if (!raison.empty())
        message("Pas de recette: %s\n", raison.c_str());
    else
        message("%s\n", ligne_recette(recette_courante, nom_image_debut, nom_image).c_str());
}

void clavier(unsigned char touche, int x, int y)
{
    (void)x;
    (void)y;
    const bool majuscule = (glutGetModifiers() & GLUT_ACTIVE_SHIFT) != 0;
    switch (touche) {
    case 26: // Ctrl+Z, Ctrl+Shift+Z
        defaire_ou_refaire(!majuscule);
        break;
    case 25: // Ctrl+Y
        defaire_ou_refaire(false);
        break;
    case 19: // Ctrl+S
        ChoixMenuPrincipal(10);
        break;
    case '+':
        zoom_voisin(-1);
        break;
    case '-':
        zoom_voisin(1);
        break;
    case 'r':
        afficher_recette();
        break;
    }
}
