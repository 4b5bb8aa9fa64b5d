// The histogram window (src/histogramme_fenetre.cpp): the bars of h and
// its two lines of figures. Window program only.
#pragma once

#ifdef ATELIER_NOYAU
#error "histogramme_fenetre.h is the window program's: the core library may not include it"
#endif

#include "histogramme.h"

void CreerHisto();
void affichageHisto();
void redimHisto(int large, int haut);
void affiche_Histogramme();
void ecrire_Parametre_Image();
