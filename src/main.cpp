// Atelier: an interactive workbench for 8-bit grey-level PGM images.
//
//   atelier IMAGE [toolkit options]
//   atelier --help | --version
//
// Opens IMAGE in the main window; every command is on the right button's
// pop-up menu. Writes the working files "tmp.pgm" and "tmps.pgm" in the
// current directory and saves to IMAGE followed by ".pgm".
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(ATELIER_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "histogramme_fenetre.h"
#include "historique.h"
#include "image_fenetre.h"
#include "slide.h"

// X refuses windows above 32767 pixels a side, and drivers draw far less
// at once: the main window is never larger than the screen nor than this,
// which also stands for a screen whose size the toolkit does not tell.
static const int COTE_FENETRE_MAX = 8192;

static int borne_ecran(int cote)
{
    return cote > 0 && cote < COTE_FENETRE_MAX ? cote : COTE_FENETRE_MAX;
}

// Closing the main window from the window manager is "Quitter"; closing
// the histogram or threshold window only hides it: the toolkit destroys
// that window once the callback returns, so a hidden one takes its place
// at once, and its identifier stays valid for every later command.
//
// freeglut also destroys every window through these callbacks when the
// process exits: from then on they do nothing, or a nested exit(0) would
// replace the status being returned and windows would be re-created while
// the toolkit ends.
static bool fin_du_programme = false;

static void marquer_fin()
{
    fin_du_programme = true;
#if defined(ATELIER_ASAN)
    // The toolkit's teardown unloads the GL driver, whose leaks could then
    // no longer be told apart by library: look for leaks before it.
    __lsan_do_leak_check();
#endif
}

static void fermeture_principale()
{
    if (fin_du_programme)
        return;
    vider_gomme();
    exit(0);
}

static void fermeture_histogramme()
{
    if (fin_du_programme)
        return;
    CreerHisto();
    glutCloseFunc(fermeture_histogramme);
}

static void fermeture_slide()
{
    if (fin_du_programme)
        return;
    Creerslide();
    glutCloseFunc(fermeture_slide);
}

void Initialisation(int argc, char **argv)
{
    glutInit(&argc, argv);
    // Registered after the toolkit's own exit handler, so it runs before it.
    atexit(marquer_fin);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    // An image that does not fit the screen opens at a zoom that fits it.
    vue_initiale(Imtmp.width, Imtmp.height, borne_ecran(glutGet(GLUT_SCREEN_WIDTH)),
                 borne_ecran(glutGet(GLUT_SCREEN_HEIGHT)), &zoom, &cadre_principal);
    // Room for the side windows (the histogram window is the largest).
    faire_place_annexes(&cadre_principal, 300, 256, glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
    glutInitWindowPosition(cadre_principal.x, cadre_principal.y);
    glutInitWindowSize(cadre_principal.largeur, cadre_principal.hauteur);
    win_principal = glutCreateWindow(nom_image_debut.c_str());
    glutInitDisplayMode(GLUT_RGB | GLUT_SINGLE);
    glutDisplayFunc(affichage);
    glutReshapeFunc(redim);
    glutMouseFunc(souris);
    glutKeyboardFunc(clavier);
    CreerMenu();
    glutMotionFunc(deplacement_souris);
    glutSpecialFunc(clavier_special);
    glutCloseFunc(fermeture_principale);
    glClearColor(1, 1, 1, 1);
    glutSetWindow(win_principal);
}

static const char USAGE[] =
    "usage: atelier IMAGE [toolkit options]\n"
    "       atelier --help | --version\n"
    "Opens the 8-bit binary PGM image IMAGE in the workbench's main window; every\n"
    "command is on the pop-up menu of the right mouse button. Writes the working\n"
    "files \"tmp.pgm\" and \"tmps.pgm\" in the current directory and saves to IMAGE\n"
    "followed by \".pgm\". Messages and trace lines go to standard output.\n"
    "\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Any other first argument is the image (\"./--help\" for a file of that name).\n"
    "Exit status: 0 after \"Quitter\", 1 when the image cannot be read or another\n"
    "error ends the program.\n"
    "See atelier(1) and, for the same operations without a display, atelier-batch(1).\n";

// --help and --version are answered before the image is read and before the
// toolkit starts, so that they need no display.
static void repondre_option(const char *argument)
{
    const char *texte;
    if (strcmp(argument, "--help") == 0)
        texte = USAGE;
    else if (strcmp(argument, "--version") == 0)
        texte = "atelier " ATELIER_VERSION "\n";
    else
        return;
    fputs(texte, stdout);
    exit(fflush(stdout) == 0 ? 0 : 1);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        message("Erreur: parametre manquant\n");
        exit(1);
    }
    repondre_option(argv[1]);
    Image Im;
    if (LireImage(argv[1], &Im) == -1)
        exit(1);
    nom_image_debut = argv[1];
    nom_image = nom_image_debut + ".pgm";
    // The start file and the save name must not be one of the working
    // files, which the program rewrites on its own.
    if (fichier_de_travail(nom_image_debut) || fichier_de_travail(nom_image)) {
        message("Erreur: le fichier de depart ne peut pas etre un fichier de travail\n");
        exit(1);
    }
    // The later writes of "tmp.pgm" report their own failure.
    CreerFichierTravailVide("tmp.pgm");

    // The histogram describes the image from the start, as after every
    // change.
    if (installer_image(Im) != 0)
        exit(1);
    empreinte_depart = empreinte_image(&Imtmp);

    Initialisation(argc, argv);
    CreerHisto();
    glutCloseFunc(fermeture_histogramme);
    Creerslide();
    glutCloseFunc(fermeture_slide);
    glutSetWindow(win_principal);
    glutMainLoop();
    return 0;
}
