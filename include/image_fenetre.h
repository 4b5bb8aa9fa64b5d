// The main window of the workbench (src/image_fenetre.cpp): its state, its
// menus, mouse tools and keys, the drawing helpers the three windows share,
// and the one refresh through which the working image changes. Window
// program only: the core library and the batch tool never include it.
#pragma once

#ifdef ATELIER_NOYAU
#error "image_fenetre.h is the window program's: the core library may not include it"
#endif

#include <string>

#include "image.h"

// Shell state.
extern double zoom;
extern int fenetre_x, fenetre_y;
extern Cadre cadre_principal; // where the main window opened
extern int taille;
extern int autorise_gomme;
extern int win_principal, win_histogramme, win_slide;
extern std::string nom_image_debut, nom_image;

// Drawing helpers of the three windows: a projection whose unit is one
// window pixel, origin at the bottom-left; a text in the bitmap font, drawn
// one character at a time from the raster position (x, y).
void projection_pixels(int large, int haut);
void texte_bitmap(int x, int y, const char *s);

// The one place where the working image changes in the program: nouvelle
// becomes Imtmp (the previous array is released when nouvelle has another),
// then the histogram (marked out of date, made by its first reader), the
// display buffer and the redisplays, in that order; the main window's
// redisplay only when principale is set. The previous
// array goes to *ancienne when given (the undo history keeps it). When the
// display buffer cannot hold nouvelle, the working image stays as it was,
// nouvelle's array (if another) is released, and -1 is returned after the
// allocator's message. Leaves the histogram window current.
int rafraichir_image(Image nouvelle, bool principale, Image *ancienne = nullptr);
// The same without the windows (at start, before they exist).
int installer_image(Image nouvelle, Image *ancienne = nullptr);
// h made from the working image if it changed since h was last made: the
// refresh leaves that to the first reader of h.
void histogramme_a_jour();
// The main window drawn at once, from within a command, before the rest of
// the command's work (files) is done; its redisplay stays posted.
void montrer_image();
// The variant for pixels of the working image changed in place inside the
// rectangle (x, y, l, ht), whose previous values are `avant` (l * ht, row
// by row): h and the display buffer updated there only, the histogram
// window's redisplay posted; the rectangle on the screen and "tmp.pgm"
// wait for vider_gomme. Leaves the histogram window current.
void rafraichir_rectangle(int x, int y, int l, int ht, const Pixel *avant);
// The eraser's squares waiting since the last call drawn on the main
// window, "tmp.pgm" written once for all of them, the histogram window's
// redisplay posted; nothing when none waits. It runs when the toolkit has
// no event left, and first in every other callback (the mouse, the keys,
// the menus, the other windows), so that none of them finds "tmp.pgm"
// behind the working image. The current window stays the caller's.
void vider_gomme();
// Asks for the work left for when the toolkit has no event to handle
// (vider_gomme, the threshold window's preview) to be done then, once.
void travail_au_repos();
// The same, with an array of the working image's size kept ready for the
// next command (preparer_reserve) once the toolkit has no event left: after
// every new working image, and at start.
void reserve_au_repos();

// Main window and menus.
void affiche_Image(unsigned char *I);
// The buffer I drawn with the view, below zoom 1 through the reduced
// buffer r kept for it (affiche_Image: Itmp and Itmp_reduit).
void afficher_tampon(const unsigned char *I, TamponReduit *r);
void affichage();
void redim(int large, int haut);
void CreerMenu();
void ChoixMenuPrincipal(int value);
void ChoixSousMenuGomme(int value);
void ChoixSousMenuZoom(int value);
// The operations' sub-menus ("Filtre Lineaire", "Filtre Median"): the
// operation of the table whose entry has that value.
void ChoixSousMenuOperation(int value);
// Mouse of the main window: the eraser (left), the probe (middle), the
// wheel (buttons 3 to 6), the pan (left with the space bar held).
void souris(int button, int state, int x, int y);
// Keys of the main window: Ctrl+Z undo, Ctrl+Y and Ctrl+Shift+Z redo,
// Ctrl+S "Enregistrer", "+" (or "=") and "-" the next zoom entry, "r" the
// recipe, "m" the messages window; the space bar held makes a left drag
// move the view (clavier_relache tells its release).
void clavier(unsigned char touche, int x, int y);
void clavier_relache(unsigned char touche, int x, int y);
void deplacement_souris(int x, int y);
// The pointer over the main window without a button, and its leaving: the
// messages window's status line follows it.
void deplacement_passif_souris(int x, int y);
void entree_souris(int etat);
// The image pixel under the pointer (x, y) of the main window as it shows
// now; false off the image.
bool pixel_pointe(int x, int y, int *colonne, int *ligne);
// Arrow keys and Home in the main window: the pan.
void clavier_special(int key, int x, int y);
void gomme(int x, int y);
void afficheGrad(int x, int y, Image NG, double coef);
void Initialisation(int argc, char **argv);
// A side window (histogram, threshold, messages) of largeur x hauteur named titre, wanted at row y and at
// the image's width + 60, placed on this screen by cadre_annexe clear of
// the main window and of the side windows made before (one made again
// under the same title takes its own place again): created hidden, white,
// with its display (run after vider_gomme) and reshape callbacks, and left
// current.
int creer_annexe(const char *titre, int y, int largeur, int hauteur, void (*affichage)(), void (*redim)(int, int));
