// The neighbourhood operations by name, and the cores of the menu
// commands on top of them. Each filter name takes its fast path
// (src/rapide/) and, where that has no scratch memory, the plain loop
// (filtre_reference.cpp): the layers go down only, the commands calling the
// names, the names the fast paths and the plain loops, the fast paths the
// plain loops' helpers.
#include "filtre.h"

// ---------------------------------------------------------------------------
// Mean, median and Nagao filters

void filtreLineaire(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    if (filtreLineaire_rapide(Im1, Im2, fl) != 0)
        filtreLineaire_reference(Im1, Im2, fl);
}

void filtreMedian(const Image *Im1, Image *Im2, int taille_matrice)
{
    if (filtreMedian_rapide(Im1, Im2, taille_matrice) != 0)
        filtreMedian_reference(Im1, Im2, taille_matrice);
}

void filtre_de_Nagao(const Image *Im1, Image *Im2)
{
    filtre_de_Nagao_rapide(Im1, Im2);
}

bool cote_filtre_valide(long long cote)
{
    return cote >= 1 && cote <= 99 && cote % 2 == 1;
}

// One message for a side outside the rule; true when the side holds.
static bool verifier_cote(int cote)
{
    if (cote_filtre_valide(cote))
        return true;
    message("Erreur: cote de filtre invalide (%d), impair de 1 a 99 attendu\n", cote);
    return false;
}

int commande_Lineaire(Image *im, int cote)
{
    if (!verifier_cote(cote))
        return -1;
    Filtre_lineaire fl = {0, nullptr};
    if (initFiltre(cote, &fl) != 0)
        return -1;
    const int r = filtreLineaire_rapide(im, im, &fl);
    LibererFiltre(&fl);
    return r;
}

int commande_Median(Image *im, int cote)
{
    if (!verifier_cote(cote))
        return -1;
    return filtreMedian_rapide(im, im, cote);
}

int commande_Nagao(Image *im)
{
    filtre_de_Nagao(im, im);
    return 0;
}

// ---------------------------------------------------------------------------
// Sobel gradient and negative

void Creer_Norme_Gradient(const Image *Vx, const Image *Vy, Image *NG, double *coef)
{
    Creer_Norme_Gradient_rapide(Vx, Vy, NG, coef);
}

int filtre_de_Sobel(const Image *Im1, Image *Im2, Image *Vx, Image *Vy, double *coef)
{
    if (creer_gradients(Im1, Vx, Vy, filtreLineaire_rapide) != 0)
        return -1;
    Creer_Norme_Gradient(Vx, Vy, Im2, coef);
    inverser(Im2);
    return 0;
}

int commande_Inverser(Image *im)
{
    inverser(im);
    return 0;
}

// Under this many rows, the two passes' rows of each thread (up to 36
// bytes a column for the contour) cost more than the whole gradient images
// Vx and Vy (4 bytes a column): those are made instead, which gives the
// same image and lines, so that the scratch stays a small multiple of the
// image whatever its shape.
#define LIGNES_DEUX_PASSES 64

static int sobel_par_images(const Image *im, Image *resultat, bool contour)
{
    Image Vx, Vy;
    double coef;
    if (filtre_de_Sobel(im, resultat, &Vx, &Vy, &coef) != 0)
        return -1;
    if (contour)
        contour_Issus_grad(Vx, Vy, *resultat, resultat);
    LibererImage(&Vx);
    LibererImage(&Vy);
    return 0;
}

int commande_Sobel(const Image *im, Image *resultat)
{
    double coef;
    if (im->height < LIGNES_DEUX_PASSES)
        return sobel_par_images(im, resultat, false);
    return filtre_de_Sobel_rapide(im, resultat, &coef);
}

int commande_Sobel(Image *im)
{
    return commande_Sobel(im, im);
}

// ---------------------------------------------------------------------------
// Contour by non-maximum suppression and hysteresis thresholding

void contour_Issus_grad(Image Vx, Image Vy, Image NG, Image *Im_contour)
{
    contour_Issus_grad_rapide(Vx, Vy, NG, Im_contour);
}

void hysteresis(Image Im_contour, Image *Im_res, Pixel Sb, Pixel Sh)
{
    if (hysteresis_rapide(Im_contour, Im_res, Sb, Sh) != 0)
        hysteresis_reference(Im_contour, Im_res, Sb, Sh);
}

int commande_Contour(const Image *im, Image *resultat)
{
    if (im->height < LIGNES_DEUX_PASSES)
        return sobel_par_images(im, resultat, true);
    return contour_Sobel_rapide(im, resultat);
}

int commande_Contour(Image *im)
{
    return commande_Contour(im, im);
}

bool seuils_valides(long long Sb, long long Sh)
{
    return Sb >= 0 && Sb <= Sh && Sh <= 255;
}

int commande_Seuillage(Image *im, int Sb, int Sh)
{
    if (!seuils_valides(Sb, Sh)) {
        message("Erreur: seuils invalides (%d, %d), 0 <= Sb <= Sh <= 255 attendu\n", Sb, Sh);
        return -1;
    }
    return hysteresis_rapide(*im, im, (Pixel)Sb, (Pixel)Sh);
}
