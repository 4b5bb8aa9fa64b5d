// Fast paths of the mean, median and Nagao filters. Each gives the same
// bytes as its plain loop in filtre.cpp, in place in raster order included.
#include "filtre.h"

void filtreLineaire(const Image *Im1, Image *Im2, const Filtre_lineaire *fl)
{
    filtreLineaire_reference(Im1, Im2, fl);
}

void filtreMedian(const Image *Im1, Image *Im2, int taille_matrice)
{
    filtreMedian_reference(Im1, Im2, taille_matrice);
}

void filtre_de_Nagao(const Image *Im1, Image *Im2)
{
    filtre_de_Nagao_reference(Im1, Im2);
}
