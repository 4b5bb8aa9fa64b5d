// The messages window: a copy of what the program prints, the notes only
// the window shows, and the status line.
//
// Printed texts arrive through copie_messages, after they are on standard
// output, and are cut into lines here. Only the program's thread calls the
// toolkit: a text printed on another thread waits under a lock until the
// program's thread takes it, at its next text or at the next tick of a
// timer, which then redraws.
#include <GL/glut.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "historique.h"
#include "image_fenetre.h"
#include "messages_fenetre.h"

int win_messages = 0;

// The lines kept: the window shows the last ones that fit.
static const size_t LIGNES_GARDEES = 1000;
static std::deque<std::string> lignes;
// The end of the last text when it does not end a line.
static std::string ligne_en_cours;
// An error or a warning printed before the window existed.
static bool alerte_avant_fenetre = false;
static bool fenetre_montree = false;

static std::thread::id fil_du_programme;
static std::mutex verrou_autres_fils;
static std::string texte_autres_fils;

// The pointer over the main window, in pointer coordinates.
static bool pointeur_dedans = false;
static int pointeur_x = 0, pointeur_y = 0;

// Unsaved changes: every change of the working image counts one version;
// the image's fingerprint, computed at most once a version and only when
// the status line is drawn, tells whether a change led back to the image
// last saved (an undo, say).
static unsigned long long version_image = 0, version_enregistree = 0, version_empreinte = 0;
static unsigned long long empreinte_enregistree = 0, empreinte_courante = 0;

bool ligne_alerte(const std::string &ligne)
{
    // The readers' and writers' failures start with "ERREUR", the fatal
    // start-up one with "Impossible".
    static const char *const debuts[] = {"ERREUR", "Erreur", "ATTENTION", "Attention", "Impossible"};
    for (const char *d : debuts)
        if (ligne.compare(0, strlen(d), d) == 0)
            return true;
    return false;
}

// Shows the window without changing the current window, since a line may
// be printed in the middle of another window's drawing.
static void montrer_messages()
{
    if (win_messages == 0) {
        alerte_avant_fenetre = true;
        return;
    }
    const int courante = glutGetWindow();
    glutSetWindow(win_messages);
    glutShowWindow();
    glutPopWindow();
    if (courante != 0)
        glutSetWindow(courante);
    fenetre_montree = true;
}

static void garder_ligne(const std::string &ligne)
{
    lignes.push_back(ligne);
    if (lignes.size() > LIGNES_GARDEES)
        lignes.pop_front();
}

// The text cut into lines, the last one kept open until its end arrives.
static void ajouter_texte(const char *texte, size_t n)
{
    bool alerte = false;
    for (size_t i = 0; i < n; i++) {
        if (texte[i] != '\n') {
            ligne_en_cours += texte[i];
            continue;
        }
        alerte = alerte || ligne_alerte(ligne_en_cours);
        garder_ligne(ligne_en_cours);
        ligne_en_cours.clear();
    }
    if (alerte)
        montrer_messages();
    etat_messages_change();
}

// The texts the other threads queued, on the program's thread.
static void prendre_autres_fils()
{
    std::string t;
    {
        std::lock_guard<std::mutex> garde(verrou_autres_fils);
        t.swap(texte_autres_fils);
    }
    if (!t.empty())
        ajouter_texte(t.data(), t.size());
}

static void recevoir_texte(const char *texte, size_t n)
{
    if (std::this_thread::get_id() != fil_du_programme) {
        std::lock_guard<std::mutex> garde(verrou_autres_fils);
        texte_autres_fils.append(texte, n);
        return;
    }
    prendre_autres_fils();
    ajouter_texte(texte, n);
}

static const int TIC_MS = 250;

static void tic(int)
{
    prendre_autres_fils();
    glutTimerFunc(TIC_MS, tic, 0);
}

void installer_messages()
{
    fil_du_programme = std::this_thread::get_id();
    copie_messages = recevoir_texte;
}

// A window manager may give the window the focus when it shows: "m" then
// hides it from there too.
static void clavier_messages(unsigned char touche, int x, int y)
{
    (void)x;
    (void)y;
    if (touche == 'm')
        basculer_messages();
}

void CreerMessages()
{
    const bool premiere = win_messages == 0;
    // Wide enough for the status line of any image of sides up to 5 digits.
    win_messages = creer_annexe("Messages", 530, 576, 200, affichageMessages, redimMessages);
    glutKeyboardFunc(clavier_messages);
    fenetre_montree = false;
    if (!premiere)
        return;
    empreinte_enregistree = empreinte_depart;
    glutTimerFunc(TIC_MS, tic, 0);
    if (alerte_avant_fenetre)
        montrer_messages();
}

void basculer_messages()
{
    if (!fenetre_montree) {
        montrer_messages();
        return;
    }
    const int courante = glutGetWindow();
    glutSetWindow(win_messages);
    glutHideWindow();
    if (courante != 0)
        glutSetWindow(courante);
    fenetre_montree = false;
}

void note_messages(const std::string &ligne)
{
    garder_ligne(ligne);
    etat_messages_change();
}

// ---------------------------------------------------------------------------
// Status line

void etat_messages_change()
{
    if (win_messages != 0)
        glutPostWindowRedisplay(win_messages);
}

void image_changee_messages()
{
    version_image++;
    etat_messages_change();
}

void image_enregistree_messages()
{
    version_enregistree = version_empreinte = version_image;
    empreinte_enregistree = empreinte_courante = empreinte_image(&Imtmp);
    etat_messages_change();
}

void pointeur_messages(int x, int y)
{
    pointeur_dedans = true;
    pointeur_x = x;
    pointeur_y = y;
    etat_messages_change();
}

void pointeur_sorti_messages()
{
    pointeur_dedans = false;
    etat_messages_change();
}

static bool image_modifiee()
{
    if (version_image == version_enregistree)
        return false;
    // In the middle of a stroke, once for the whole stroke at its end.
    if (autorise_gomme)
        return true;
    if (version_empreinte != version_image) {
        empreinte_courante = empreinte_image(&Imtmp);
        version_empreinte = version_image;
    }
    return empreinte_courante != empreinte_enregistree;
}

// The zoom as the zoom sub-menu writes it.
static std::string texte_zoom(double z)
{
    char s[32];
    if (z >= 1)
        snprintf(s, sizeof s, "%d:1", (int)z);
    else
        snprintf(s, sizeof s, "1:%d", (int)std::lround(1 / z));
    return s;
}

std::string ligne_etat()
{
    char s[160];
    int n = snprintf(s, sizeof s, "%d x %d   zoom %s   gomme %d", Imtmp.width, Imtmp.height, texte_zoom(zoom).c_str(),
                     taille);
    int colonne, ligne;
    if (pointeur_dedans && pixel_pointe(pointeur_x, pointeur_y, &colonne, &ligne))
        n += snprintf(s + n, sizeof s - n, "   x %d y %d: %d", colonne, ligne,
                      Imtmp.data[(size_t)ligne * Imtmp.width + colonne] & 0xFF);
    if (image_modifiee())
        snprintf(s + n, sizeof s - n, "   modifiee");
    return s;
}

// ---------------------------------------------------------------------------
// Drawing

// A fixed-width font: a line is cut into rows of as many characters as fit.
static void *const POLICE = GLUT_BITMAP_8_BY_13;
static const int LARGEUR_CAR = 8, HAUTEUR_RANG = 14, MARGE = 4;
// The status line's band at the bottom.
static const int HAUTEUR_ETAT = HAUTEUR_RANG + 6;

static void texte_rang(int x, int y, const std::string &s, size_t debut, size_t n)
{
    glRasterPos2i(x, y);
    for (size_t i = debut; i < debut + n && i < s.size(); i++)
        glutBitmapCharacter(POLICE, (unsigned char)s[i]);
}

void dessiner_messages(const std::vector<std::string> &lignes_vues, const std::string &etat, int large, int haut)
{
    glClear(GL_COLOR_BUFFER_BIT);
    const size_t par_rang = (size_t)std::max(1, (large - 2 * MARGE) / LARGEUR_CAR);
    glColor3ub(224, 224, 224);
    glRecti(0, 0, large, HAUTEUR_ETAT);
    // The raster colour is fixed when the position is set.
    glColor3ub(0, 0, 0);
    texte_rang(MARGE, 6, etat, 0, par_rang);
    int y = HAUTEUR_ETAT + 4;
    for (size_t k = lignes_vues.size(); k-- > 0 && y < haut;) {
        const std::string &l = lignes_vues[k];
        const size_t rangs = l.empty() ? 1 : (l.size() + par_rang - 1) / par_rang;
        if (ligne_alerte(l))
            glColor3ub(160, 0, 0);
        else
            glColor3ub(0, 0, 0);
        // The line's last row lowest.
        for (size_t r = rangs; r-- > 0 && y < haut; y += HAUTEUR_RANG)
            texte_rang(MARGE, y, l, r * par_rang, par_rang);
    }
    glFlush();
}

void redimMessages(int large, int haut)
{
    projection_pixels(large, haut);
}

void affichageMessages()
{
    prendre_autres_fils();
    // No more lines than the window can show, however narrow it is.
    const int w = glutGet(GLUT_WINDOW_WIDTH), h = glutGet(GLUT_WINDOW_HEIGHT);
    const size_t n = std::min(lignes.size(), (size_t)std::max(1, h / HAUTEUR_RANG));
    std::vector<std::string> vues(lignes.end() - (long)n, lignes.end());
    if (!ligne_en_cours.empty())
        vues.push_back(ligne_en_cours);
    dessiner_messages(vues, ligne_etat(), w, h);
}
