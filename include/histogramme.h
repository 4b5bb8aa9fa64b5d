// Histogram of the working image and the dynamic expansion (contrast
// stretch), in src/histogramme.cpp; the histogram window is in
// histogramme_fenetre.h.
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
// The histogram of image into *hist; CalculHisto fills h.
void calculer_histogramme(const Image *image, Hist *hist);
void CalculHisto(const Image *image);
void CalculHisto_reference(const Image *image);
// *hist, the histogram of image, after the pixels of the rectangle
// (x, y, l, ht) changed from the values `avant` (l * ht, row by row) to
// those image holds now: the same as calculer_histogramme, at the cost of
// the rectangle (and, when several levels share the top count, of a scan
// back from the image's end to tell which reached it first).
void histogramme_rectangle(Hist *hist, const Image *image, int x, int y, int l, int ht, const Pixel *avant);
// The stretch's bounds from *hist: one level below the lowest occupied
// level and one above the highest (0 and 255 kept); transfAffine reads h.
void bornes_expansion(const Hist *hist, int *amin, int *amax);
void transfAffine(int *amin, int *amax);

// The two lines of figures of the histogram window, for *hist.
void lignes_Parametre_Image(const Hist *hist, char ligne1[200], char ligne2[200]);

// Stretch of the image's levels so that amin and amax land on 0.5 and 255;
// prints "alpha:%f, beta:%f". No window work.
void transformation_Expansion(Image *image, int amin, int amax);
// Core of "Expansion Dynamique": the stretch with bounds from the image's
// own histogram. Returns 0.
int commande_Expansion(Image *image);
