// Atelier: an interactive workbench for 8-bit grey-level images.
//
//   atelier [toolkit options] [--] IMAGE [toolkit options]
//   atelier --help | --version
//
// Opens IMAGE in the main window; every command is on the right button's
// pop-up menu. Writes the working files "tmp.pgm" and "tmps.pgm" in the
// current directory and saves to IMAGE followed by ".pgm".
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(ATELIER_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "histogramme_fenetre.h"
#include "historique.h"
#include "image_fenetre.h"
#include "messages_fenetre.h"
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
// the histogram, threshold or messages window only hides it: the toolkit destroys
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

static void fermeture_messages()
{
    if (fin_du_programme)
        return;
    CreerMessages();
    glutCloseFunc(fermeture_messages);
}

// The toolkit's options that the program hands it, and whether each takes
// a value. Nothing else reaches glutInit: the image's name, whatever it
// looks like, is never read as one.
static const struct {
    const char *nom;
    bool valeur;
} OPTIONS_BOITE[] = {
    {"-display", true}, {"-geometry", true}, {"-iconic", false}, {"-direct", false},
    {"-indirect", false}, {"-gldebug", false}, {"-sync", false},
};

// 0: argument i is not a toolkit option; else how many words it takes
// (with its value).
static int option_boite(int argc, char **argv, int i)
{
    for (const auto &o : OPTIONS_BOITE)
        if (strcmp(argv[i], o.nom) == 0) {
            if (o.valeur && i + 1 >= argc) {
                message("Erreur: l'option %s demande une valeur\n", o.nom);
                exit(1);
            }
            return o.valeur ? 2 : 1;
        }
    return 0;
}

// The words for glutInit: the program's name and the toolkit options.
static std::vector<char *> arguments_boite;

void Initialisation(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    int n = (int)arguments_boite.size();
    arguments_boite.push_back(nullptr);
    glutInit(&n, arguments_boite.data());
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
    glutKeyboardUpFunc(clavier_relache);
    CreerMenu();
    glutMotionFunc(deplacement_souris);
    glutPassiveMotionFunc(deplacement_passif_souris);
    glutEntryFunc(entree_souris);
    glutSpecialFunc(clavier_special);
    glutCloseFunc(fermeture_principale);
    glClearColor(1, 1, 1, 1);
    glutSetWindow(win_principal);
}

static const char USAGE[] =
    "usage: atelier [toolkit options] [--] IMAGE [toolkit options]\n"
    "       atelier --help | --version\n"
    "Opens the image IMAGE (PNG, JPEG, TIFF or Netpbm, made 8-bit grey) in the\n"
    "workbench's main window; every command is on the pop-up menu of the right\n"
    "mouse button. Writes the working files \"tmp.pgm\" and \"tmps.pgm\" in the\n"
    "current directory and saves to IMAGE followed by \".pgm\". Messages and trace\n"
    "lines go to standard output.\n"
    "\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Both are recognised as the first argument only (\"./--help\" for a file of\n"
    "that name). Toolkit options (-display DISPLAY, -geometry GEOMETRY, -iconic,\n"
    "-direct, -indirect, -gldebug, -sync) may come before or after IMAGE; the\n"
    "first other argument, or the one after \"--\", is IMAGE, whatever it starts\n"
    "with.\n"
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
    // The messages window shows every line, those of the start included.
    installer_messages();
    if (argc < 2) {
        message("Erreur: parametre manquant\n");
        exit(1);
    }
    repondre_option(argv[1]);
    // Toolkit options, then "--" or the image; after it, toolkit options
    // again, the other words left out as the toolkit left them.
    arguments_boite.push_back(argv[0]);
    int i = 1;
    for (int k; i < argc && (k = option_boite(argc, argv, i)) > 0; i += k)
        arguments_boite.insert(arguments_boite.end(), argv + i, argv + i + k);
    if (i < argc && strcmp(argv[i], "--") == 0)
        i++;
    if (i >= argc) {
        message("Erreur: parametre manquant\n");
        exit(1);
    }
    const char *nom = argv[i];
    for (int j = i + 1, k; j < argc; j += k > 0 ? k : 1)
        if ((k = option_boite(argc, argv, j)) > 0)
            arguments_boite.insert(arguments_boite.end(), argv + j, argv + j + k);
    Image Im;
    if (LireImageDepart(nom, &Im) == -1)
        exit(1);
    nom_image_debut = nom;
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
    CreerMessages();
    glutCloseFunc(fermeture_messages);
    glutSetWindow(win_principal);
    // The first command's array is made once the windows are up.
    reserve_au_repos();
    glutMainLoop();
    return 0;
}
