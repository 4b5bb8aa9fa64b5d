// Histogram of the working image, the histogram window and the dynamic
// expansion (contrast stretch).
#pragma once

#include <cstdint>

#include "image.h"

#define NBNIVGRIS 256

struct Hist {
    int ClasseMax;    // most frequent level; the first to reach the top count
    double Max;       // that count
    uint32_t NbPixels; // width * height
    double t[NBNIVGRIS];
};

extern Hist h;

void initHisto(int largeur, int hauteur);
void CalculHisto(const Image *image);
void CalculHisto_reference(const Image *image);
void transfAffine(int *amin, int *amax);

// The two lines of figures of the histogram window, for the current h.
void lignes_Parametre_Image(char ligne1[200], char ligne2[200]);

// Stretch of the image's levels so that amin and amax land on 0.5 and 255;
// prints "alpha:%f, beta:%f". No window work.
void transformation_Expansion(Image *image, int amin, int amax);

// Window.
void CreerHisto();
void affichageHisto();
void redimHisto(int large, int haut);
void affiche_Histogramme();
void ecrire_Parametre_Image();
void expansionDynamique(int amin, int amax, unsigned char *Itmp);
