// The fair OpenCV peer of atelier-batch, timed as a whole process:
//   opencv_direct OP IN OUT THREADS [PARAMETERS]
// with OP one of
//   none                 read and write only
//   invert               cv::bitwise_not
//   expand               cv::normalize, NORM_MINMAX to 0..255
//   median SIDE          cv::medianBlur
//   mean SIDE            cv::blur, SIDE x SIDE (BORDER_REFLECT_101)
//   sobel                cv::Sobel in x and y (3 x 3), cv::magnitude,
//                        cv::normalize to 0..255, cv::bitwise_not
//   contour LOW HIGH     cv::Canny (3 x 3 aperture, L1 norm)
// on THREADS threads (cv::setNumThreads). IN and OUT are binary PGM files
// ("-": standard input, standard output), read and written here with
// fread and fwrite straight into and out of the cv::Mat, so that the
// process links OpenCV's core and imgproc alone: cv::imread and
// cv::imwrite load imgcodecs and its hundred-odd libraries, whose start-up
// alone costs some 100 ms.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One number of a PGM header, after blanks and comments; -1 when none.
static long nombre_entete(FILE *f)
{
    int c = getc(f);
    for (;;) {
        while (c != EOF && isspace(c))
            c = getc(f);
        if (c != '#')
            break;
        while (c != EOF && c != '\n')
            c = getc(f);
    }
    if (c == EOF || !isdigit(c))
        return -1;
    long n = 0;
    while (c != EOF && isdigit(c) && n < 1000000) {
        n = n * 10 + (c - '0');
        c = getc(f);
    }
    // The one blank after the number (after the maximum, the last byte of
    // the header) is consumed with it.
    return n;
}

static bool lire_pgm(const char *nom, cv::Mat *image)
{
    FILE *f = strcmp(nom, "-") == 0 ? stdin : fopen(nom, "rb");
    if (f == nullptr)
        return false;
    bool bon = getc(f) == 'P' && getc(f) == '5';
    const long largeur = bon ? nombre_entete(f) : -1, hauteur = bon ? nombre_entete(f) : -1;
    const long maximum = bon ? nombre_entete(f) : -1;
    bon = largeur > 0 && hauteur > 0 && maximum > 0 && maximum < 256;
    if (bon) {
        image->create((int)hauteur, (int)largeur, CV_8U);
        bon = fread(image->data, 1, image->total(), f) == image->total();
    }
    if (f != stdin)
        fclose(f);
    return bon;
}

static bool ecrire_pgm(const char *nom, const cv::Mat &image)
{
    FILE *f = strcmp(nom, "-") == 0 ? stdout : fopen(nom, "wb");
    if (f == nullptr)
        return false;
    const cv::Mat continue_ = image.isContinuous() ? image : image.clone();
    bool bon = fprintf(f, "P5\n%d %d\n255\n", image.cols, image.rows) > 0;
    bon = bon && fwrite(continue_.data, 1, continue_.total(), f) == continue_.total();
    bon = (f == stdout ? fflush(f) : fclose(f)) == 0 && bon;
    return bon;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s OP IN OUT THREADS [PARAMETERS]\n", argv[0]);
        return 2;
    }
    const char *op = argv[1];
    cv::setNumThreads(atoi(argv[4]));
    const int p1 = argc > 5 ? atoi(argv[5]) : 3, p2 = argc > 6 ? atoi(argv[6]) : 150;
    cv::Mat im, sortie;
    if (!lire_pgm(argv[2], &im)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    if (strcmp(op, "none") == 0) {
        sortie = im;
    } else if (strcmp(op, "invert") == 0) {
        cv::bitwise_not(im, sortie);
    } else if (strcmp(op, "expand") == 0) {
        cv::normalize(im, sortie, 0, 255, cv::NORM_MINMAX);
    } else if (strcmp(op, "median") == 0) {
        cv::medianBlur(im, sortie, p1);
    } else if (strcmp(op, "mean") == 0) {
        cv::blur(im, sortie, cv::Size(p1, p1), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    } else if (strcmp(op, "sobel") == 0) {
        cv::Mat gx, gy, norme;
        cv::Sobel(im, gx, CV_32F, 1, 0, 3);
        cv::Sobel(im, gy, CV_32F, 0, 1, 3);
        cv::magnitude(gx, gy, norme);
        cv::normalize(norme, sortie, 0, 255, cv::NORM_MINMAX, CV_8U);
        cv::bitwise_not(sortie, sortie);
    } else if (strcmp(op, "contour") == 0) {
        cv::Canny(im, sortie, p1, p2);
    } else {
        fprintf(stderr, "unknown operation %s\n", op);
        return 2;
    }
    if (!ecrire_pgm(argv[3], sortie)) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
