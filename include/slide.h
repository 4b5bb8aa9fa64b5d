// The threshold window ("seuil d'hysteresis") and the re-thresholding cycle.
#pragma once

#ifdef ATELIER_NOYAU
#error "slide.h is the window program's: the core library may not include it"
#endif

#include "image.h"

extern int deplSH, deplSB;
extern int autorise_slide_sh, autorise_slide_sb;
extern int fenetre_slide_y;

void Creerslide();
void affichageslide();
void redimslide(int large, int haut);
void sourisslide(int button, int state, int x, int y);
void deplacement_curseur_slide(int x, int y);
void modif_image_hysteresis();
void SeuilHaut();
void SeuilBas();
void Curseur_haut();
void Curseur_bas();
void ecrire_Valeur_Seuil();

// The live preview of a drag (display only): asked for by the cursors'
// motion; computed by apercu_au_repos once the toolkit has no event left
// and the last preview is on the screen; drawn by the main window instead
// of the display buffer while tampon_apercu gives a buffer (*r its reduced
// buffer), which then calls apercu_affiche; ended by the release, before
// the cycle.
void demander_apercu();
void apercu_au_repos();
const unsigned char *tampon_apercu(TamponReduit **r);
void apercu_affiche();
void fin_apercu();

// Command "Image Contour": contour of the working image, stored in
// "tmps.pgm" (and kept in memory), then one re-thresholding cycle, which
// installs its result through rafraichir_image.
void commande_Image_Contour();
