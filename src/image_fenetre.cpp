// The image module's window half: the main window, its view (zoom and pan)
// and its drawing, the menu tree and its handlers, the two mouse tools
// (eraser and gradient probe), and the one refresh through which the
// working image changes.
//
// A handler is a core of its own module (filters, expansion, eraser square)
// run on the working image, then rafraichir_image.
#include <GL/glut.h>
#include <GL/glx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "filtre.h"
#include "histogramme_fenetre.h"
#include "historique.h"
#include "image_fenetre.h"
#include "messages_fenetre.h"
#include "operations.h"
#include "slide.h"

double zoom = 1.0;
int fenetre_x = 0, fenetre_y = 0;
Cadre cadre_principal = {50, 50, 0, 0};
int taille = 5;
int autorise_gomme = 0;
int win_principal = 0, win_histogramme = 0, win_slide = 0;
std::string nom_image_debut, nom_image;

// ---------------------------------------------------------------------------
// The view

// The pan, in window pixels at the zoom it was set for (see vue_principale).
static long long decalage_x = 0, decalage_y = 0;
static double zoom_du_decalage = 1.0;

// The main window's view as it is now, its pan kept inside the image. A zoom
// chosen since the last call keeps the image point at the window's
// lower-left corner there, as the centring rule does; a resized window or
// an image of another size only bounds it.
static Vue vue_principale()
{
    if (zoom != zoom_du_decalage) {
        decalage_x = (long long)(decalage_x * (zoom / zoom_du_decalage));
        decalage_y = (long long)(decalage_y * (zoom / zoom_du_decalage));
        zoom_du_decalage = zoom;
    }
    Vue v = {fenetre_x, fenetre_y, zoom, Imtmp.width, Imtmp.height, decalage_x, decalage_y};
    borner_vue(&v);
    decalage_x = v.decal_x;
    decalage_y = v.decal_y;
    return v;
}

bool pixel_pointe(int x, int y, int *colonne, int *ligne)
{
    const Vue v = vue_principale();
    return pixel_sous_pointeur(&v, x, y, colonne, ligne);
}

// The view v becomes the main window's, shown at its next repaint.
static void poser_vue(const Vue &v)
{
    if (v.zoom == zoom && v.decal_x == decalage_x && v.decal_y == decalage_y)
        return;
    zoom = zoom_du_decalage = v.zoom;
    decalage_x = v.decal_x;
    decalage_y = v.decal_y;
    glutPostWindowRedisplay(win_principal);
    etat_messages_change();
}

void clavier_special(int key, int x, int y)
{
    (void)x;
    (void)y;
    vider_gomme();
    Vue v = vue_principale();
    switch (key) {
    case GLUT_KEY_LEFT:
        deplacer_vue(&v, -1, 0);
        break;
    case GLUT_KEY_RIGHT:
        deplacer_vue(&v, 1, 0);
        break;
    case GLUT_KEY_UP:
        deplacer_vue(&v, 0, 1);
        break;
    case GLUT_KEY_DOWN:
        deplacer_vue(&v, 0, -1);
        break;
    case GLUT_KEY_HOME:
        v.decal_x = v.decal_y = 0;
        break;
    default:
        return;
    }
    poser_vue(v);
}

// ---------------------------------------------------------------------------
// Busy feedback

// The wait cursor on the main window, sent to the server at once: until the
// command that follows returns to the event loop, the toolkit sends nothing.
static void curseur_attente()
{
    glutSetWindow(win_principal);
    glutSetCursor(GLUT_CURSOR_WAIT);
    XFlush(glXGetCurrentDisplay());
}

// Set from the start of a menu command until the main window has been
// repainted with its result.
static bool en_attente = false;

static void debut_commande()
{
    curseur_attente();
    en_attente = true;
}

// A command that ends without a new image repaints the main window too, with
// the same picture, so that the wait cursor always goes away.
static void fin_commande()
{
    glutPostWindowRedisplay(win_principal);
}

// ---------------------------------------------------------------------------
// Main window

// Drivers draw only so many pixels a side at once (16384 for Mesa's
// software renderer), and at 1:16 a screen shows 16 image pixels per window
// pixel: the visible part goes in tiles of at most this side.
static const int COTE_TUILE = 4096;

// The buffer's columns c .. c + l - 1 of rows j .. j + ht - 1, their
// lower-left corner at (x, y) from the window's bottom-left.
static void dessiner_tuile(const unsigned char *I, double x, double y, int c, int j, int l, int ht)
{
    // glBitmap moves the raster position without the test that would make a
    // corner left of or below the window invalid, and the picture with it.
    glRasterPos2i(0, 0);
    glBitmap(0, 0, 0, 0, (float)x, (float)y, nullptr);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, c);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, j);
    glDrawPixels(l, ht, GL_LUMINANCE, GL_UNSIGNED_BYTE, I);
}

// The part p of the buffer I, whose rows are `ligne` bytes, at pixel zoom z.
static void dessiner_partie(const unsigned char *I, int ligne, const Partie &p, double z)
{
    glPixelZoom((float)z, (float)z);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, ligne);
    // Tiles start at multiples of 16 pixels: their corners are whole pixels.
    for (int j = p.j0; j < p.j1; j += COTE_TUILE)
        for (int c = p.c0; c < p.c1; c += COTE_TUILE)
            dessiner_tuile(I, p.raster_x + (c - p.c0) * z, p.raster_y + (j - p.j0) * z, c, j,
                           std::min(COTE_TUILE, p.c1 - c), std::min(COTE_TUILE, p.j1 - j));
}

// k for a zoom of 1:k, 1 from zoom 1 up.
static int facteur_reduction()
{
    return zoom < 1 ? (int)std::lround(1 / zoom) : 1;
}

static int cote_reduit(int n, int k)
{
    return (int)(((long long)n + k - 1) / k);
}

// Below zoom 1 the window shows the reduced buffer at pixel zoom 1, each
// window pixel the mean of the image pixels it covers; without memory for
// it, the whole buffer at the fractional zoom, one image pixel in k.
void afficher_tampon(const unsigned char *I, TamponReduit *r)
{
    const Vue v = vue_principale();
    const int k = facteur_reduction();
    const unsigned char *R = k > 1 ? tampon_reduit(r, I, Imtmp.width, Imtmp.height, k) : nullptr;
    Partie p;
    if (R != nullptr) {
        partie_reduite(&v, k, &p);
        dessiner_partie(R, cote_reduit(Imtmp.width, k), p, 1.0);
        return;
    }
    partie_visible(&v, &p);
    dessiner_partie(I, Imtmp.width, p, zoom);
}

void affiche_Image(unsigned char *I)
{
    afficher_tampon(I, &Itmp_reduit);
}

// The image rectangle of columns c .. c + l - 1, rows r .. r + ht - 1 (from
// the top) drawn from the display buffer, as the whole picture shows it.
static void dessiner_rectangle_image(int c, int r, int l, int ht)
{
    const Vue v = vue_principale();
    long long X, Y;
    coin_image(&v, &X, &Y);
    const int k = facteur_reduction();
    const unsigned char *R = k > 1 ? tampon_reduit(&Itmp_reduit, Itmp, Imtmp.width, Imtmp.height, k) : nullptr;
    // Buffer rows count from the bottom.
    const int b0 = Imtmp.height - (r + ht), b1 = Imtmp.height - r;
    if (R != nullptr) {
        const Partie p = {c / k, (c + l - 1) / k + 1, b0 / k, (b1 - 1) / k + 1, (double)(X + c / k),
                          (double)(Y + b0 / k)};
        dessiner_partie(R, cote_reduit(Imtmp.width, k), p, 1.0);
    } else {
        const Partie p = {c, c + l, b0, b1, X + c * zoom, Y + b0 * zoom};
        dessiner_partie(Itmp, Imtmp.width, p, zoom);
    }
}

// Whether the picture covers the whole window, which then needs no clear
// (a million pixels fewer to write at 1:4 on a 1024-pixel window).
static bool image_couvre_fenetre()
{
    const Vue v = vue_principale();
    long long X, Y;
    coin_image(&v, &X, &Y);
    const int k = facteur_reduction();
    // Below zoom 1, whole blocks only: both ways of drawing cover those.
    const double l = k > 1 ? v.largeur / k : v.largeur * zoom;
    const double ht = k > 1 ? v.hauteur / k : v.hauteur * zoom;
    return X <= 0 && Y <= 0 && X + l >= v.fen_x && Y + ht >= v.fen_y;
}

static void dessiner_principale()
{
    if (!image_couvre_fenetre())
        glClear(GL_COLOR_BUFFER_BIT);
    TamponReduit *r;
    const unsigned char *apercu = tampon_apercu(&r);
    if (apercu != nullptr)
        afficher_tampon(apercu, r);
    else
        affiche_Image(Itmp);
    glFlush();
}

void montrer_image()
{
    glutSetWindow(win_principal);
    dessiner_principale();
}

void affichage()
{
    dessiner_principale();
    apercu_affiche();
    if (en_attente) {
        glutSetCursor(GLUT_CURSOR_INHERIT);
        en_attente = false;
    }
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
    vider_gomme();
    fenetre_x = large;
    fenetre_y = haut;
    projection_pixels(large, haut);
    etat_messages_change();
}

// ---------------------------------------------------------------------------
// The one refresh

// h is computed from the working image when it is first read after a
// refresh (the histogram window's display, the eraser's squares), not in
// the refresh itself: a new image reaches the screen a full pass over its
// pixels sooner, and none at all is made while the window is hidden.
static bool histogramme_perime = false;

void histogramme_a_jour()
{
    if (!histogramme_perime)
        return;
    CalculHisto(&Imtmp);
    histogramme_perime = false;
}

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
    histogramme_perime = true;
    BasculeImage(&Imtmp, I);
    return 0;
}

int rafraichir_image(Image nouvelle, bool principale, Image *ancienne)
{
    if (installer_image(nouvelle, ancienne) != 0)
        return -1;
    image_changee_messages();
    reserve_au_repos();
    glutSetWindow(win_histogramme);
    glutPostRedisplay();
    // The toolkit does not always repaint the main window under a menu
    // that closes.
    if (principale)
        glutPostWindowRedisplay(win_principal);
    return 0;
}

// The eraser's squares painted since "tmp.pgm" was last written, as image
// rectangles: column, row, width, height.
struct CarrePeint {
    int c, r, l, ht;
};
static std::vector<CarrePeint> carres_en_attente;

// Set by reserve_au_repos, so that a drag's previews, which take their
// array once, do not make another one at each idle time.
static bool reserve_voulue = false;

// The work left for when the toolkit has no event to handle: the eraser's
// file and squares, the threshold window's preview, then the array for the
// next command.
static void au_repos()
{
    glutIdleFunc(nullptr);
    vider_gomme();
    apercu_au_repos();
    if (reserve_voulue) {
        reserve_voulue = false;
        preparer_reserve((size_t)Imtmp.size * sizeof(Pixel));
    }
}

void travail_au_repos()
{
    glutIdleFunc(au_repos);
}

void reserve_au_repos()
{
    reserve_voulue = true;
    travail_au_repos();
}

void rafraichir_rectangle(int x, int y, int l, int ht, const Pixel *avant)
{
    // A histogram still to be made is made from the pixels as they are now.
    if (histogramme_perime)
        histogramme_a_jour();
    else
        histogramme_rectangle(&h, &Imtmp, x, y, l, ht, avant);
    BasculeRectangle(&Imtmp, Itmp, x, y, l, ht);
    image_changee_messages();
    if (carres_en_attente.empty())
        travail_au_repos();
    carres_en_attente.push_back({x, y, l, ht});
    glutSetWindow(win_histogramme);
    glutPostRedisplay();
}

// One write of "tmp.pgm" for all the squares painted by the events that
// were waiting together, and one drawing of them; the current window stays
// the caller's.
void vider_gomme()
{
    if (carres_en_attente.empty())
        return;
    const int courante = glutGetWindow();
    glutSetWindow(win_principal);
    for (const CarrePeint &k : carres_en_attente)
        dessiner_rectangle_image(k.c, k.r, k.l, k.ht);
    glFlush();
    carres_en_attente.clear();
    EcrireFichierTravail("tmp.pgm", &Imtmp);
    glutPostWindowRedisplay(win_histogramme);
    if (courante != 0)
        glutSetWindow(courante);
}

// ---------------------------------------------------------------------------
// Menus and commands

// The command menus run their handlers between the wait cursor and the
// repaint that takes it away.
static void menu_principal(int value)
{
    vider_gomme();
    debut_commande();
    ChoixMenuPrincipal(value);
    fin_commande();
}

// The operations' sub-menus share one callback: their values differ.
static void menu_sous_operation(int value)
{
    vider_gomme();
    debut_commande();
    ChoixSousMenuOperation(value);
    fin_commande();
}

// The tree from the table of operations: the sub-menus first, in the main
// menu's order, then the main menu, whose entries refer to them.
void CreerMenu()
{
    int sous_menus[NB_MENU_PRINCIPAL];
    sous_menus[position_menu("Gomme")] = glutCreateMenu(ChoixSousMenuGomme);
    const char *tailles[9] = {"1", "2", "3", "4", "5<", "6", "7", "8", "9"};
    for (int i = 0; i < 9; i++)
        glutAddMenuEntry(tailles[i], i + 1);

    sous_menus[position_menu("Zoom")] = glutCreateMenu(ChoixSousMenuZoom);
    const char *zooms[9] = {"16:1", "8:1", "4:1", "2:1", "1:1<", "1:2", "1:4", "1:8", "1:16"};
    for (int i = 0; i < 9; i++)
        glutAddMenuEntry(zooms[i], 11 + i);

    for (int e = 0; e < NB_MENU_PRINCIPAL; e++) {
        if (MENU_PRINCIPAL[e].operation < 0 || MENU_PRINCIPAL[e].nb_sous_entrees == 0)
            continue;
        const Description_operation &d = OPERATIONS[MENU_PRINCIPAL[e].operation];
        sous_menus[e] = glutCreateMenu(menu_sous_operation);
        for (int i = 0; i < d.nb_sous_menu; i++)
            glutAddMenuEntry(d.sous_menu[i].libelle, d.valeur_menu + d.sous_menu[i].parametre);
    }

    glutCreateMenu(menu_principal);
    for (int e = 0; e < NB_MENU_PRINCIPAL; e++) {
        const Entree_menu &m = MENU_PRINCIPAL[e];
        if (m.nb_sous_entrees > 0)
            glutAddSubMenu(m.libelle, sous_menus[e]);
        else
            glutAddMenuEntry(m.libelle, m.valeur);
    }
    glutAttachMenu(GLUT_RIGHT_BUTTON);
}

// "Enregistrer". The save name is checked again at every save: a link
// planted since the start may now lead to a working file. A save that
// worked is said in the messages window only.
static void enregistrer()
{
    if (fichier_de_travail(nom_image)) {
        message("Erreur: le fichier d'enregistrement ne peut pas etre un fichier de travail\n");
        return;
    }
    if (EcrireImage(nom_image.c_str(), &Imtmp) != 0)
        return;
    note_messages("Enregistre: " + nom_image);
    image_enregistree_messages();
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

// "Filtre de Sobel": the core's image made into an array of its own from
// the working image, which then becomes the step, with no copy of it.
// Without that array, in place and without a step.
static void filtre_de_Sobel_menu()
{
    Image resultat = tableau_pour_resultat(&Imtmp);
    if (resultat.data == nullptr) {
        terminer_commande(commande_Sobel(&Imtmp), resultat, texte_operation({OP_SOBEL, {}}));
        return;
    }
    if (commande_Sobel(&Imtmp, &resultat) != 0) {
        LibererImage(&resultat);
        return;
    }
    Image avant = {0, 0, 0, nullptr};
    if (rafraichir_image(resultat, true, &avant) == 0)
        historique_image(avant, recette_plus(recette_courante, texte_operation({OP_SOBEL, {}})));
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

// An operation of the menus: Sobel into an array of its own, the contour
// through the threshold window's cycle, the others in place with their
// core, the step recording their batch text.
static void operation_menu(const Operation &op)
{
    switch (op.genre) {
    case OP_SOBEL:
        filtre_de_Sobel_menu();
        return;
    case OP_CONTOUR:
        commande_Image_Contour();
        glutPostRedisplay();
        return;
    default: {
        Image avant = copie_pour_historique(&Imtmp);
        terminer_commande(appliquer_operation(op, &Imtmp), avant, texte_operation(op));
        return;
    }
    }
}

void ChoixMenuPrincipal(int value)
{
    Operation op;
    switch (value) {
    case 10:
        enregistrer();
        return;
    case 20:
        exit(0);
    case 30:
        // h is current: the refresh and the eraser keep it so.
        glutSetWindow(win_histogramme);
        glutShowWindow();
        return;
    case 80:
        annuler();
        return;
    default:
        if (operation_du_menu(value, &op))
            operation_menu(op);
        return;
    }
}

void ChoixSousMenuGomme(int value)
{
    vider_gomme();
    if (value >= 1 && value <= 9)
        taille = value;
    etat_messages_change();
}

void ChoixSousMenuZoom(int value)
{
    vider_gomme();
    if (value >= 11 && value <= 19)
        zoom = std::ldexp(1.0, 15 - value);
    etat_messages_change();
}

void ChoixSousMenuOperation(int value)
{
    Operation op;
    if (operation_du_menu(value, &op))
        operation_menu(op);
}

// ---------------------------------------------------------------------------
// Navigation: the wheel, and the left drag with the space bar held

static int entree_zoom();

// Buttons 3 and 4 are the wheel's notches up and down, 5 and 6 left and
// right. Up and down move the view up and down, or left and right with
// Shift; with Ctrl they take the next zoom entry up or down, the image
// point under the pointer staying there.
static void molette(int bouton, int x, int y)
{
    Vue v = vue_principale();
    const int touches = glutGetModifiers();
    if (touches & GLUT_ACTIVE_CTRL) {
        const int e = entree_zoom() + (bouton == 3 ? -1 : 1);
        if (bouton > 4 || e < 11 || e > 19)
            return;
        zoomer_vue(&v, std::ldexp(1.0, 15 - e), x, y);
    } else if (bouton >= 5 || (touches & GLUT_ACTIVE_SHIFT)) {
        defiler_vue(&v, bouton == 3 || bouton == 5 ? -1 : 1, 0);
    } else {
        defiler_vue(&v, 0, bouton == 3 ? 1 : -1);
    }
    poser_vue(v);
}

// The space bar as the keyboard last told it; the drag, once started, goes
// on until the left button's release whatever the key does (its automatic
// repeat comes as releases and presses).
static bool espace_tenu = false;
static bool glisse_vue = false;
// The pointer and the pan at the drag's start.
static int glisse_x = 0, glisse_y = 0;
static long long glisse_decal_x = 0, glisse_decal_y = 0;

static void commencer_glisser(int x, int y)
{
    const Vue v = vue_principale();
    glisse_vue = true;
    glisse_x = x;
    glisse_y = y;
    glisse_decal_x = v.decal_x;
    glisse_decal_y = v.decal_y;
    glutSetCursor(GLUT_CURSOR_INFO);
}

// During a drag, the view follows the pointer; false otherwise.
static bool glisser_en_cours(int x, int y)
{
    if (!glisse_vue)
        return false;
    Vue v = vue_principale();
    v.decal_x = glisse_decal_x;
    v.decal_y = glisse_decal_y;
    glisser_vue(&v, x - glisse_x, y - glisse_y);
    poser_vue(v);
    return true;
}

void deplacement_passif_souris(int x, int y)
{
    vider_gomme();
    pointeur_messages(x, y);
}

// The space bar's release may go to another window once the pointer has
// left: it counts as released then (held, its repeat tells it again).
void entree_souris(int etat)
{
    vider_gomme();
    if (etat != GLUT_LEFT)
        return;
    espace_tenu = false;
    pointeur_sorti_messages();
}

void clavier_relache(unsigned char touche, int x, int y)
{
    (void)x;
    (void)y;
    vider_gomme();
    if (touche == ' ')
        espace_tenu = false;
}

// ---------------------------------------------------------------------------
// Eraser

// One step: over the image, the square painted from the pixel under the
// pointer and cut at the image's edges, h and the display buffer updated
// where it lies. The screen and "tmp.pgm" follow once the events waiting
// have been handled (vider_gomme), before any other kind of event. Leaves
// the histogram window current when it painted.
void gomme(int x, int y)
{
    const Vue v = vue_principale();
    int colonne, ligne;
    if (!pixel_sous_pointeur(&v, x, y, &colonne, &ligne) || !carre_gomme_valide(colonne, ligne, taille))
        return;
    const int l = std::min(taille, Imtmp.width - colonne), ht = std::min(taille, Imtmp.height - ligne);
    Pixel avant[9 * 9];
    for (int i = 0; i < ht; i++)
        for (int j = 0; j < l; j++)
            avant[i * l + j] = Imtmp.data[(size_t)(ligne + i) * Imtmp.width + colonne + j];
    historique_carre(&Imtmp, colonne, ligne, taille);
    if (commande_Gomme(&Imtmp, colonne, ligne, taille) != 0)
        return;
    rafraichir_rectangle(colonne, ligne, l, ht, avant);
}

void deplacement_souris(int x, int y)
{
    pointeur_messages(x, y);
    if (glisser_en_cours(x, y))
        return;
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
    const Vue vue = vue_principale();
    // Offsets in window pixels, not divided by the zoom.
    long long x0, y0;
    decalage_sonde(&vue, x, y, &x0, &y0);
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
    curseur_attente();
    Image NG;
    double coef = 0.0;
    if (CreerImage(&NG, Imtmp.width, Imtmp.height) == 0) {
        if (filtre_de_Sobel_rapide(&Imtmp, &NG, &coef) == 0) {
            afficheGrad(x, y, NG, coef);
            message("coef:%f\n", coef);
        }
        LibererImage(&NG);
    }
    glutSetCursor(GLUT_CURSOR_INHERIT);
}

void souris(int button, int state, int x, int y)
{
    vider_gomme();
    if (button >= 3 && button <= 6) {
        if (state == GLUT_DOWN)
            molette(button, x, y);
    } else if (button == GLUT_LEFT_BUTTON && state == GLUT_DOWN && espace_tenu) {
        commencer_glisser(x, y);
    } else if (button == GLUT_LEFT_BUTTON && state == GLUT_UP && glisse_vue) {
        glisse_vue = false;
        glutSetCursor(GLUT_CURSOR_INHERIT);
    } else if (button == GLUT_LEFT_BUTTON && state == GLUT_DOWN) {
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
    vider_gomme();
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
    case '=':
        zoom_voisin(-1);
        break;
    case '-':
        zoom_voisin(1);
        break;
    case 'r':
        afficher_recette();
        break;
    case 'm':
        basculer_messages();
        break;
    case ' ':
        espace_tenu = true;
        break;
    }
}

// ---------------------------------------------------------------------------
// Side windows

// The side windows made so far, by title (a window closed from the window
// manager is made again at its place), with their display callbacks.
struct Annexe {
    std::string titre;
    int fenetre;
    Cadre cadre;
    void (*affichage)();
};
static std::vector<Annexe> annexes;

// Every side window's display: the eraser's squares first, so that what
// it shows never runs ahead of "tmp.pgm".
static void affichage_annexe()
{
    vider_gomme();
    const int f = glutGetWindow();
    for (const Annexe &a : annexes)
        if (a.fenetre == f) {
            a.affichage();
            return;
        }
}

int creer_annexe(const char *titre, int y, int largeur, int hauteur, void (*affichage)(), void (*redim)(int, int))
{
    std::vector<Cadre> autres;
    size_t moi = annexes.size();
    for (size_t i = 0; i < annexes.size(); i++) {
        if (annexes[i].titre == titre)
            moi = i;
        else
            autres.push_back(annexes[i].cadre);
    }
    const Cadre c = cadre_annexe((long long)Imtmp.width + 60, y, largeur, hauteur, &cadre_principal, autres.data(),
                                 (int)autres.size(), glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
    glutInitWindowPosition(c.x, c.y);
    glutInitWindowSize(c.largeur, c.hauteur);
    const int fenetre = glutCreateWindow(titre);
    if (moi == annexes.size())
        annexes.push_back({titre, fenetre, c, affichage});
    else
        annexes[moi] = {titre, fenetre, c, affichage};
    glutDisplayFunc(affichage_annexe);
    glutReshapeFunc(redim);
    glClearColor(1, 1, 1, 1);
    glutHideWindow();
    return fenetre;
}
