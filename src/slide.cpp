// Threshold window: two sliders for the hysteresis thresholds, and the
// re-thresholding cycle that applies them to the stored contour image.
#include "slide.h"

#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filtre.h"
#include "message.h"
#include "histogramme_fenetre.h"
#include "image_fenetre.h"
#include "historique.h"
#include "operations.h"
#include "parallele.h"

int deplSH = 50, deplSB = 50;
int autorise_slide_sh = 0, autorise_slide_sb = 0;
int fenetre_slide_y = 0;

// The contour image of the last "Image Contour", kept in memory for when
// "tmps.pgm" cannot be written or read back; and whether this run wrote
// "tmps.pgm", since a file it did not write is never thresholded. No other
// record refers to its array once the command is over.
static Image contour_memoire = {0, 0, 0, nullptr};
static bool tmps_ecrit = false;
// The recipe of the image that the contour image was made from.
static Recette recette_contour;

// ---------------------------------------------------------------------------
// Drawing

static void piste(int bas)
{
    glColor3f(0, 0, 1);
    glBegin(GL_LINE_LOOP);
    glVertex2i(19, bas);
    glVertex2i(285, bas);
    glVertex2i(285, bas + 20);
    glVertex2i(19, bas + 20);
    glEnd();
}

void SeuilHaut()
{
    piste(100);
}

void SeuilBas()
{
    piste(70);
}

static void curseur(int valeur, int bas)
{
    glColor3f(0, 0, 1);
    glBegin(GL_QUADS);
    glVertex2i(valeur + 20, bas);
    glVertex2i(valeur + 30, bas);
    glVertex2i(valeur + 30, bas + 20);
    glVertex2i(valeur + 20, bas + 20);
    glEnd();
    glColor3f(1, 1, 1);
    glLineWidth(2);
    glBegin(GL_LINES);
    glVertex2i(valeur + 24, bas + 2);
    glVertex2i(valeur + 24, bas + 19);
    glEnd();
    glLineWidth(1);
}

void Curseur_haut()
{
    curseur(deplSH, 100);
}

void Curseur_bas()
{
    curseur(deplSB, 70);
}

static void texte_seuil(int y, const char *format, int valeur)
{
    char s[200];
    snprintf(s, sizeof s, format, valeur);
    glColor3f(0, 0, 0);
    texte_bitmap(19, y, s);
    glFlush();
}

void ecrire_Valeur_Seuil()
{
    texte_seuil(50, "Seuil haut: %d", deplSH);
    texte_seuil(35, "Seuil bas: %d", deplSB);
}

void affichageslide()
{
    glClear(GL_COLOR_BUFFER_BIT);
    SeuilHaut();
    SeuilBas();
    ecrire_Valeur_Seuil();
    Curseur_haut();
    Curseur_bas();
    glFlush();
}

void redimslide(int large, int haut)
{
    fenetre_slide_y = haut;
    projection_pixels(large, haut);
}

void Creerslide()
{
    win_slide = creer_annexe("seuil d'hysteresis", 350, 300, 130, affichageslide, redimslide);
    glutMouseFunc(sourisslide);
    glutMotionFunc(deplacement_curseur_slide);
}

// ---------------------------------------------------------------------------
// Mouse

void sourisslide(int button, int state, int x, int y)
{
    vider_gomme();
    if (button != GLUT_LEFT_BUTTON)
        return;
    if (state == GLUT_DOWN) {
        const int yf = fenetre_slide_y - y;
        if (deplSH + 19 <= x && x <= deplSH + 29 && 100 <= yf && yf <= 120) {
            glutSetCursor(GLUT_CURSOR_INFO);
            autorise_slide_sh = 1;
        }
        if (deplSB + 19 <= x && x <= deplSB + 29 && 70 <= yf && yf <= 90) {
            glutSetCursor(GLUT_CURSOR_INFO);
            autorise_slide_sb = 1;
        }
        glutPostRedisplay();
    } else if (state == GLUT_UP) {
        fin_apercu();
        modif_image_hysteresis();
        autorise_slide_sh = 0;
        autorise_slide_sb = 0;
        // The cycle leaves the main window current.
        glutSetWindow(win_slide);
        glutSetCursor(GLUT_CURSOR_INHERIT);
    }
}

void deplacement_curseur_slide(int x, int y)
{
    (void)y;
    vider_gomme();
    if (autorise_slide_sh) {
        if (deplSB + 24 <= x && x <= 279) {
            deplSH = x - 24;
            Curseur_haut();
        }
        glFlush();
        glutPostRedisplay();
    }
    if (autorise_slide_sb) {
        if (24 <= x && x <= deplSH + 24) {
            deplSB = x - 24;
            Curseur_bas();
        }
        glFlush();
        glutPostRedisplay();
    }
    if (autorise_slide_sh || autorise_slide_sb)
        demander_apercu();
}

// ---------------------------------------------------------------------------
// Live preview

// While a cursor is dragged the main window shows the contour image kept
// in memory thresholded at the cursors' values, from a display buffer of
// its own: nothing is written, printed or kept. A preview is computed only
// once the last one is on the screen (en_vol cleared by the main window's
// display) and the events waiting have been handled, so that a drag never
// queues previews and each one takes the latest values.
static Image apercu = {0, 0, 0, nullptr};
static unsigned char *apercu_tampon = nullptr;
static size_t apercu_capacite = 0;
static TamponReduit apercu_reduit = {};
static bool apercu_montre = false; // the main window draws the preview
static bool apercu_en_vol = false; // posted, not drawn yet
static bool apercu_voulu = false;  // the cursors moved since
static int apercu_sb = -1, apercu_sh = -1;

// The preview's image and buffer for the contour image's size, reused from
// one preview to the next. False when their memory cannot be had.
static bool memoire_apercu()
{
    const size_t n = (size_t)contour_memoire.size;
    if (apercu.data == nullptr || apercu.size != contour_memoire.size) {
        LibererImage(&apercu);
        apercu = {contour_memoire.width, contour_memoire.height, contour_memoire.size,
                  allouer_pixels(n * sizeof(Pixel))};
        if (apercu.data == nullptr)
            return false;
    }
    apercu.width = contour_memoire.width;
    apercu.height = contour_memoire.height;
    if (apercu_capacite < n) {
        free(apercu_tampon);
        apercu_tampon = (unsigned char *)malloc(n);
        apercu_capacite = apercu_tampon != nullptr ? n : 0;
    }
    return apercu_tampon != nullptr;
}

// The preview at the cursors' values into its buffer, silently. False when
// there is none to show: no contour image of the working image's size, or
// no memory.
static bool calculer_apercu()
{
    if (contour_memoire.data == nullptr || contour_memoire.width != Imtmp.width ||
        contour_memoire.height != Imtmp.height || !memoire_apercu())
        return false;
    std::string silence;
    garder_messages(&silence);
    copier_en_parallele(apercu.data, contour_memoire.data, (size_t)apercu.size * sizeof(Pixel));
    const bool ok = commande_Seuillage(&apercu, deplSB, deplSH) == 0;
    garder_messages(nullptr);
    if (!ok)
        return false;
    RemplirTampon(&apercu, apercu_tampon);
    perimer_reduit(&apercu_reduit);
    apercu_sb = deplSB;
    apercu_sh = deplSH;
    return true;
}

void demander_apercu()
{
    apercu_voulu = true;
    if (!apercu_en_vol)
        travail_au_repos();
}

void apercu_au_repos()
{
    if (!apercu_voulu || apercu_en_vol || !(autorise_slide_sh || autorise_slide_sb))
        return;
    apercu_voulu = false;
    if (apercu_montre && apercu_sb == deplSB && apercu_sh == deplSH)
        return;
    if (!calculer_apercu())
        return;
    apercu_montre = true;
    apercu_en_vol = true;
    glutPostWindowRedisplay(win_principal);
}

const unsigned char *tampon_apercu(TamponReduit **r)
{
    *r = &apercu_reduit;
    // An undo during the drag may have given the working image another size.
    const bool a_sa_taille = apercu.width == Imtmp.width && apercu.height == Imtmp.height;
    return apercu_montre && a_sa_taille ? apercu_tampon : nullptr;
}

void apercu_affiche()
{
    if (!apercu_en_vol)
        return;
    apercu_en_vol = false;
    if (apercu_voulu)
        travail_au_repos();
}

void fin_apercu()
{
    apercu_montre = apercu_en_vol = apercu_voulu = false;
    apercu_sb = apercu_sh = -1;
    LibererImage(&apercu);
    free(apercu_tampon);
    apercu_tampon = nullptr;
    apercu_capacite = 0;
    perimer_reduit(&apercu_reduit);
}

// ---------------------------------------------------------------------------
// Re-thresholding cycle
//
// Its steps: the contour image to threshold, thresholded with the sliders'
// values, made the working image by the one refresh, and round-tripped
// through "tmp.pgm". The one fallback: whenever "tmps.pgm" cannot be had as
// this run wrote it, the contour image kept in memory is thresholded.

// A copy of the contour image kept in memory, with an array of its own.
static int copier_image(const Image *src, Image *dst)
{
    if (CreerImage(dst, src->width, src->height) != 0)
        return -1;
    copier_en_parallele(dst->data, src->data, (size_t)src->size * sizeof(Pixel));
    return 0;
}

// Whether a working file read back holds the image this run wrote there:
// the same size and the same bytes. Another program working in the same
// directory may have replaced it.
static bool meme_contenu(const Image *lu, const Image *ecrit)
{
    if (lu->width != ecrit->width || lu->height != ecrit->height)
        return false;
    for (int i = 0; i < lu->size; i++)
        if ((lu->data[i] & 0xFF) != (ecrit->data[i] & 0xFF))
            return false;
    return true;
}

// The recipe of a thresholding of the contour image with the sliders.
static Recette recette_seuillage()
{
    return recette_plus(recette_contour, texte_operation({OP_CONTOUR, {deplSB, deplSH}}));
}

// Step 1's fallback: lu itself when it could be had (lu_ok), else a copy
// of the contour image kept in memory; no array when neither can be had.
static Image avec_repli(Image lu, bool lu_ok)
{
    if (lu_ok)
        return lu;
    LibererImage(&lu);
    if (copier_image(&contour_memoire, &lu) != 0)
        lu.data = nullptr;
    return lu;
}

// The contour image as a read of a "tmps.pgm" that holds exactly the image
// kept gives it: a copy, made where the reader would allocate its array,
// and the fallback (the copy made again) when that fails, with the same
// messages.
static Image copie_tel_quel()
{
    Image lu = {0, 0, 0, nullptr};
    const bool lu_ok = copier_image(&contour_memoire, &lu) == 0;
    return avec_repli(lu, lu_ok);
}

// Step 1: the contour image, read from "tmps.pgm" when this run wrote it
// and it still holds that image, else the fallback. A file that holds
// exactly the image kept is not read.
static Image contour_a_seuiller()
{
    if (tmps_ecrit && FichierTravailTelQuel("tmps.pgm", &contour_memoire))
        return copie_tel_quel();
    Image lu = {0, 0, 0, nullptr};
    bool lu_ok = tmps_ecrit && LireFichierTravail("tmps.pgm", &lu) == 0;
    if (lu_ok && !meme_contenu(&lu, &contour_memoire)) {
        message("Attention: tmps.pgm a ete change par un autre programme, l'image contour gardee en memoire est "
                "seuillee\n");
        lu_ok = false;
    }
    return avec_repli(lu, lu_ok);
}

// Step 2: the contour image lu of step 1 thresholded with the sliders'
// values, into *res. Returns 0, or -1 with no array.
static int seuiller(Image lu, Image *res)
{
    if (lu.data == nullptr)
        return -1;
    if (commande_Seuillage(&lu, deplSB, deplSH) != 0) {
        LibererImage(&lu);
        return -1;
    }
    *res = lu;
    return 0;
}

// Steps 1 and 2 into *res. Returns 0, or -1 with no array.
static int seuiller_contour(Image *res)
{
    if (contour_memoire.data == nullptr)
        return -1;
    return seuiller(contour_a_seuiller(), res);
}

// The cycle's result made the working image, the main window current.
static int rafraichir_cycle(Image nouvelle, Image *ancienne)
{
    const int r = rafraichir_image(nouvelle, false, ancienne);
    glutSetWindow(win_principal);
    glutPostRedisplay();
    return r;
}

// The working file nom, just written from garde, read back as the next
// command would read it: when it does not hold garde's levels (another
// program rewrote it), the warning avertissement.
static void signaler_changement(const char *nom, const Image *garde, const char *avertissement)
{
    if (FichierTravailTelQuel(nom, garde))
        return;
    Image lu = {0, 0, 0, nullptr};
    if (LireFichierTravail(nom, &lu) == 0 && !meme_contenu(&lu, garde))
        message("%s", avertissement);
    LibererImage(&lu);
}

// "tmp.pgm" written with Imslide and read back, for its messages alone:
// the file, as written or not, holds Imslide's levels, or another image
// (said), or cannot be written or read (the file layer says why); Imslide
// stays the result in every case. A file that reads back as written is not
// read.
static void aller_retour_tmp()
{
    if (EcrireFichierTravail("tmp.pgm", &Imslide) == 0)
        signaler_changement("tmp.pgm", &Imslide,
                            "Attention: tmp.pgm a ete change par un autre programme, le resultat garde en memoire "
                            "devient l'image de travail\n");
}

// Steps 3 and 4: the result res made the working image by the one refresh,
// the previous array going to *ancienne, and round-tripped through
// "tmp.pgm". When the refresh cannot fail (the display buffer holds res
// already), res is drawn first and the file follows; otherwise the file
// comes first, as the refresh may fail. Returns 0, or -1 with nothing
// changed (res released).
static int installer_seuillage(Image res, Image *ancienne)
{
    Imslide = res;
    int r = 0;
    if (TamponSuffit(&res)) {
        rafraichir_cycle(res, ancienne);
        montrer_image();
        aller_retour_tmp();
    } else {
        aller_retour_tmp();
        r = rafraichir_cycle(res, ancienne);
    }
    Imslide.data = nullptr;
    return r;
}

void modif_image_hysteresis()
{
    Image res, ancienne = {0, 0, 0, nullptr};
    if (seuiller_contour(&res) == 0 && installer_seuillage(res, &ancienne) == 0)
        historique_image(ancienne, recette_seuillage());
}

// The recipe of a contour image left without its thresholding, which the
// batch tool cannot make.
static Recette contour_sans_seuillage()
{
    Recette r = recette_contour;
    r.raison = "l'image contour n'a pas pu etre seuillee";
    return r;
}

// Step 1's messages for a "tmps.pgm" just written with the contour image
// kept, when it does not read back as written: the file read as step 1
// reads it. Whatever the file holds, step 1 then gives the contour image's
// levels (those of 0 to 255 survive the round trip), so the result stays.
static void relire_tmps()
{
    if (tmps_ecrit)
        signaler_changement("tmps.pgm", &contour_memoire,
                            "Attention: tmps.pgm a ete change par un autre programme, l'image contour gardee en "
                            "memoire est seuillee\n");
}

// "tmps.pgm" written with the contour image kept, then steps 1 to 4, in
// the order that puts the result on the screen first: steps 1 and 2 on a
// copy of the contour image (what a file that holds it gives), their
// messages kept, steps 3 and 4 drawn at once, then the write of
// "tmps.pgm", step 1's messages as the file tells them, the kept ones and
// the round trip of "tmp.pgm", before the command returns to the event
// loop: the same messages in the same order and the same files, 15 to 20
// ms of writing fewer before the new image at 4096 x 4096. When that copy
// cannot be thresholded or the display buffer may not hold the result,
// the write, then the steps, as the cycle runs them. Returns 0, or -1 with
// nothing changed.
static int ecrire_tmps_et_seuiller(Image *ancienne)
{
    std::string messages;
    garder_messages(&messages);
    Image res = {0, 0, 0, nullptr};
    const int statut = seuiller(copie_tel_quel(), &res);
    garder_messages(nullptr);
    if (statut != 0 || !TamponSuffit(&res)) {
        if (statut == 0)
            LibererImage(&res);
        tmps_ecrit = EcrireFichierTravail("tmps.pgm", &contour_memoire) == 0;
        if (seuiller_contour(&res) != 0)
            return -1;
        return installer_seuillage(res, ancienne);
    }
    Imslide = res;
    rafraichir_cycle(res, ancienne);
    montrer_image();
    tmps_ecrit = EcrireFichierTravail("tmps.pgm", &contour_memoire) == 0;
    relire_tmps();
    if (!messages.empty())
        message("%s", messages.c_str());
    aller_retour_tmp();
    Imslide.data = nullptr;
    return 0;
}

// One step for the whole command: the image before the contour, which is
// the working image itself. The contour image goes into an array of its
// own, the one kept in memory, and the cycle's result replaces the working
// image, whose array becomes the step: three images at most are live (the
// step, the contour, the result), and none is copied. Without an array for
// the contour image, it is made in place and the command has no step.
void commande_Image_Contour()
{
    glutSetWindow(win_slide);
    glutShowWindow();
    Image contour = tableau_pour_resultat(&Imtmp);
    const bool en_place = contour.data == nullptr;
    if (en_place)
        contour = Imtmp;
    if (commande_Contour(&Imtmp, &contour) != 0) {
        if (!en_place)
            LibererImage(&contour);
        return;
    }
    LibererImage(&contour_memoire);
    recette_contour = recette_courante;
    contour_memoire = contour;
    Image avant = {0, 0, 0, nullptr};
    if (ecrire_tmps_et_seuiller(&avant) == 0) {
        // In place, the array handed back is the contour image kept.
        if (en_place)
            avant.data = nullptr;
        historique_image(avant, recette_seuillage());
        return;
    }
    // Without memory for the thresholding, the contour image becomes the
    // working image, shown as it is, and the image kept is a copy of it
    // (none if that cannot be had).
    const Image travail = contour_memoire;
    contour_memoire = {0, 0, 0, nullptr};
    copier_image(&travail, &contour_memoire);
    avant = {0, 0, 0, nullptr};
    rafraichir_image(travail, true, &avant);
    historique_image(avant, contour_sans_seuillage());
}
