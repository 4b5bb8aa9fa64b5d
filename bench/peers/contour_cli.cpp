// Whole-process timing of the contour road, for the peer comparison:
//   atelier-contour-cli IN OUT sobel
//   atelier-contour-cli IN OUT contour=SB,SH
// reads IN, runs the command core ("Filtre de Sobel", or the contour then
// one hysteresis), writes OUT, with the same library calls as the
// workbench. Status 1 on a failure, after the library's message.
#include <cstdio>
#include <cstring>

#include "filtre.h"
#include "image.h"

int main(int argc, char **argv)
{
    int sb = 0, sh = 0;
    const bool sobel = argc == 4 && strcmp(argv[3], "sobel") == 0;
    const bool contour = argc == 4 && sscanf(argv[3], "contour=%d,%d", &sb, &sh) == 2;
    if (!sobel && !contour) {
        fprintf(stderr, "usage: %s IN OUT sobel|contour=SB,SH\n", argv[0]);
        return 2;
    }
    Image im;
    if (LireImage(argv[1], &im) != 0)
        return 1;
    int r = sobel ? commande_Sobel(&im) : commande_Contour(&im);
    if (r == 0 && contour)
        hysteresis(im, &im, (Pixel)sb, (Pixel)sh);
    if (r == 0)
        r = EcrireImage(argv[2], &im);
    LibererImage(&im);
    return r == 0 ? 0 : 1;
}
