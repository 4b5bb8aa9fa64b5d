// Image record, binary PGM ("P5") files, the 8-bit display buffer, the
// view of the main window, the windows' places on the screen and the
// eraser's square (src/image.cpp, no display library). The main window,
// its menus, mouse tools and the one refresh of the working image are in
// image_fenetre.h.
//
// Files: every file of the workbench has one layout, written byte for byte
// as "P5\n# width height\n<w> <h>\n255\n" followed by the rows, top row
// first, one byte per pixel (the low 8 bits of the Pixel). The reader
// accepts "#" comment lines before the size line and before the maximum
// line, ignores the rest of the magic line and a maximum of 255 or less;
// a maximum of 256 to 65535 means two bytes per sample (formats.h). A file
// that ends before its last pixel is told in one line naming it. The
// reader also takes PNG, JPEG, TIFF and the other Netpbm forms, chosen by
// the content (formats.h).
// Writes go to a temporary file renamed over the target when complete, so
// a failed write never damages the previous file; a hang-up, an interrupt
// or a termination during a write removes the temporary file before the
// process ends. An existing file that the caller may not write is refused,
// and a replaced file keeps its mode where the file system keeps modes, and
// its owner and group where the system allows it.
//
// Working files ("tmp.pgm", "tmps.pgm") are the program's own: their names
// are replaced, never followed, and only a regular file is read from them.
//
// Failures: the file and allocation functions return 0 or -1 and print
// their own one-line message on flux_messages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "message.h"

#define MAXLIGNE 256

typedef short Pixel;

struct Image {
    int width;
    int height;
    int size;     // width * height
    Pixel *data;  // row-major, top row first; not owned by the record itself
};

extern Image Imtmp;   // the working image
extern Image Imslide; // scratch image of the re-thresholding cycle

// The array comes from allouer_pixels.
int CreerImage(Image *image, int largeur, int hauteur);
// An array for an image of octets bytes of pixels (at least one byte),
// silent; null when none can be had. LibererImage releases it. A large one
// may be the last one released, its pages kept; a new one comes with the
// huge-page hint below.
Pixel *allouer_pixels(size_t octets);
// Made while the program waits for events: when no array is kept for the
// next allocation of about octets bytes, one of octets bytes with its pages
// mapped, kept as if just released. The first commands of a session would
// otherwise write into memory never touched before, whose first touch
// costs more than the command's copy (20 to 30 ms for 32 MiB on a virtual
// machine). Silent; nothing under AddressSanitizer, which keeps no array.
void preparer_reserve(size_t octets);
// Asks for huge pages under an array of n bytes at debut (from 2 MiB), to
// be called before its first touch.
void grandes_pages(void *debut, size_t n);
// A user's file is opened without waiting and read only when it is a
// regular file: anything else (a FIFO, a device, a directory) fails with
// "ERREUR nom: pas un fichier ordinaire", a name that cannot be opened
// with "ERREUR fopen(nom)".
int LireImage(const char *nom, Image *image);
// The program's start argument: as LireImage, except that a pipe or any
// other readable file is read as a stream, waiting for its writer, as the
// shell's "<(...)" and "/dev/stdin" give it.
int LireImageDepart(const char *nom, Image *image);
// The writes to a user's name: a character device (/dev/null) is written
// directly, a FIFO, a socket or a block device refused with "ERREUR nom: pas
// un fichier ordinaire". Where the file system keeps no modes (fchmod fails
// with ENOSYS, EPERM or EOPNOTSUPP) the write completes as anywhere else,
// and when it replaced a file whose mode the new one lacks, it says
// "ATTENTION nom: permissions non conservees" once done.
int EcrireImage(const char *nom, const Image *image);
// The same write, atomic and with the same modes, as an 8-bit grey PNG.
int EcrireImagePNG(const char *nom, const Image *image);
// Releases the array (any array of malloc's, at least width * height
// pixels), and leaves no array; the last large one is kept for
// allouer_pixels.
void LibererImage(Image *i);

// The same reading and writing on an open stream (the batch tool's "-").
// The reader fills only *image; nom names the stream in messages. On a
// stream that is not a regular file the array grows with the pixels that
// arrive; one that ends early leaves the header's dimensions in the record
// and no array.
int LireImageFlux(FILE *f, const char *nom, Image *image);
int EcrireImageFlux(FILE *f, const Image *image);

// The working files' reading and writing: as LireImage and EcrireImage
// (CreerFichierTravailVide makes or empties the file), except that a
// symbolic link, a pipe or anything else but a regular file standing at
// nom is replaced by the new file, not written through, and that the
// reader fails with "ERREUR fopen(nom)" unless nom itself is a regular
// file, without waiting. The writer swaps the new file with the old one and
// removes the old: the same atomic replacement, without the file system's
// start of a write to disk that a rename over a file triggers, which a
// save keeps.
int LireFichierTravail(const char *nom, Image *image);
int EcrireFichierTravail(const char *nom, const Image *image);
int CreerFichierTravailVide(const char *nom);
// Whether the working file nom holds exactly what EcrireFichierTravail
// writes for im, whose levels are all within 0 .. 255: LireFichierTravail
// would then read im itself, without a message, so that the read can be
// skipped. The pixels are compared in slices on the threads. False whenever
// anything else is found, the reader being left to say what.
bool FichierTravailTelQuel(const char *nom, const Image *im);

// True when the two names designate the same file, existing or not.
bool meme_fichier(const std::string &a, const std::string &b);

// True when nom designates "./tmp.pgm" or "./tmps.pgm", now or once they
// exist: through links too, even a link whose target is not there yet.
bool fichier_de_travail(const std::string &nom);

// Display buffer: width * height bytes, bottom row first, low 8 bits. Itmp
// is its only pointer; this module owns it.
extern unsigned char *Itmp;
void BasculeImage(const Image *image, unsigned char *I);
// The same for the columns x .. x + l - 1 of the rows y .. y + ht - 1 only,
// a rectangle inside the image; the rest of I is left as it is (and on
// Itmp, its reduced buffer where it covers the rectangle).
void BasculeRectangle(const Image *image, unsigned char *I, int x, int y, int l, int ht);
// The same into any buffer of the image's size, Itmp left as it is.
void RemplirTampon(const Image *image, unsigned char *I);

// A display buffer reduced for a zoom of 1:k (k = 2, 4, 8 or 16): byte (bx,
// by) of the reduced buffer, by counted from the bottom like the buffer's
// rows, is the mean of the bytes of I in columns k bx .. k bx + k - 1 and
// buffer rows k by .. k by + k - 1, cut at the image's right and top edges:
// their sum divided by how many there are, truncated. Blocks start at the
// image's lower-left corner, where the view anchors it, so that a window
// pixel below zoom 1 shows the mean of the image pixels it covers. The
// reduced buffer is ceil(largeur / k) x ceil(hauteur / k) bytes, rows
// tightly packed.
void reduire_tampon(const unsigned char *I, int largeur, int hauteur, int k, unsigned char *R);
// Only the reduced bytes of columns c0 .. c1 - 1 and rows j0 .. j1 - 1 (in
// the reduced buffer's units), the others left as they are.
void reduire_partie(const unsigned char *I, int largeur, int hauteur, int k, unsigned char *R, int c0, int c1,
                    int j0, int j1);

// The reduced buffers kept for one display buffer, one per factor (1:2 to
// 1:16, a third of the buffer's bytes at most for the four), each made
// again when the buffer or its size changes or when marked out of date.
struct Reduction {
    const unsigned char *source; // null: out of date
    int largeur, hauteur;        // of the source
    unsigned char *octets;
    size_t capacite;
};
struct TamponReduit {
    Reduction facteur[4]; // 1:2, 1:4, 1:8, 1:16
};
// r for I (largeur x hauteur) at 1:k, made now unless it already holds it;
// null when its memory cannot be had.
const unsigned char *tampon_reduit(TamponReduit *r, const unsigned char *I, int largeur, int hauteur, int k);
void perimer_reduit(TamponReduit *r);
// r brought up to date where the image rectangle (x, y, l, ht), rows from
// the top, of I changed, for each factor it holds up to date.
void reduit_rectangle(TamponReduit *r, const unsigned char *I, int x, int y, int l, int ht);
// Itmp's reduced buffer: BasculeImage marks it out of date, BasculeRectangle
// on Itmp keeps it up to date.
extern TamponReduit Itmp_reduit;

// The display buffer, grown when an image larger than it must be shown.
// Null if it cannot be allocated, after the allocator's message; Itmp then
// keeps the buffer it had.
unsigned char *TamponAffichage(const Image *image);
// Whether TamponAffichage(image) would return the buffer there is: it
// can neither fail nor print then.
bool TamponSuffit(const Image *image);

// Centring rule of the main window: lower-left corner of the zoomed image
// (also the top-left distance used by the mouse tools).
void position_image(int fen_x, int fen_y, double z, int largeur, int hauteur, int *px, int *py);

// ---------------------------------------------------------------------------
// The view of the main window: the one transform between window and image
// that the display, the eraser and the probe share.
//
// Window units are pixels. The display counts from the window's bottom-left
// corner (OpenGL), the pointer from its top-left corner (the toolkit); image
// rows count from the top row. Zoom factors are powers of two from 1/16 to
// 16, so that every edge below falls on a whole window pixel from zoom 1 up.

// What the main window shows: its size, the zoom, the image's size and the
// pan, how many window pixels the image is moved left (decal_x) and down
// (decal_y) from the centring rule's place.
struct Vue {
    int fen_x, fen_y;
    double zoom;
    int largeur, hauteur;
    long long decal_x, decal_y;
};

// The pan brought inside [0, how far the zoomed image reaches past the
// window's right or top edge, in whole pixels]: 0 on a side where the
// image fits, and never past the image's far edge.
void borner_vue(Vue *v);
// The pan moved by sens_x and sens_y quarters of the window (right and up
// positive), then bounded.
void deplacer_vue(Vue *v, int sens_x, int sens_y);
// The pan moved so that the image follows a pointer that moved dx pixels
// right and dy down (a drag), then bounded.
void glisser_vue(Vue *v, long long dx, long long dy);
// The pan moved by crans_x and crans_y notches of the wheel, a tenth of the
// window each (right and up positive), then bounded.
void defiler_vue(Vue *v, int crans_x, int crans_y);
// The view at zoom z, the image point under the pointer (x, y) (the
// pointer's window pixel corner) staying where it is, then bounded: a side
// where the image fits is centred again, as the centring rule puts it.
void zoomer_vue(Vue *v, double z, int x, int y);
// Lower-left corner of the zoomed image, from the window's bottom-left.
void coin_image(const Vue *v, long long *X, long long *Y);
// The image pixel (column, row) under window pixel (x, y), pointer
// coordinates; below zoom 1, the first of those the window pixel covers.
// False when (x, y) is off the image.
bool pixel_sous_pointeur(const Vue *v, int x, int y, int *colonne, int *ligne);
// The window rectangle, from the bottom-left, that image columns c0 .. c1 - 1
// of rows r0 .. r1 - 1 cover: a pixel of the window shows one of those image
// pixels exactly when its centre lies inside.
void rectangle_fenetre(const Vue *v, int c0, int r0, int c1, int r1, double *x0, double *y0, double *x1,
                       double *y1);
// The probe's offsets: window pixels from the image's top-left corner, where
// the display puts it, to the pointer (x, y).
void decalage_sonde(const Vue *v, int x, int y, long long *x0, long long *y0);

// The part of the display buffer to draw: columns c0 .. c1 - 1 and buffer
// rows j0 .. j1 - 1 (bottom row first), with its lower-left corner at
// (raster_x, raster_y) from the window's bottom-left. It holds every image
// pixel that shows, and gives the same picture as the whole buffer drawn at
// coin_image; c0 and j0 are multiples of 16, so that the corner falls on a
// whole pixel at every zoom. Empty (c1 <= c0) when nothing shows.
struct Partie {
    int c0, c1, j0, j1;
    double raster_x, raster_y;
};
void partie_visible(const Vue *v, Partie *p);
// Below zoom 1, at 1:k: the same part of the reduced buffer (reduire_tampon),
// drawn at pixel zoom 1 from the same corner, the image's lower-left corner
// on a whole window pixel.
void partie_reduite(const Vue *v, int k, Partie *p);

// A window's place and size on the screen, origin at the screen's top-left.
struct Cadre {
    int x, y, largeur, hauteur;
};

// The main window at start for an image on a screen of ecran_x x ecran_y:
// zoom 1 when the image fits the screen, else the largest factor of the zoom
// sub-menu at which it fits, else the smallest; the window at the zoomed
// image's size, never smaller than 16 x 16 nor larger than the screen, at
// (50, 50) or as much nearer the top-left corner as it takes to stay inside.
void vue_initiale(int largeur, int hauteur, int ecran_x, int ecran_y, double *z, Cadre *fenetre);
// The main window's place *principal moved up or left, as little as it
// takes, when that gives room for a side window of largeur x hauteur right
// of it or below it, 10 pixels away, where it has none. A screen of
// unknown size (0) changes nothing.
void faire_place_annexes(Cadre *principal, int largeur, int hauteur, int ecran_x, int ecran_y);
// A side window (histogram, threshold, messages) of largeur x hauteur
// wanted at (x, y), beside the main window `principal` and the n side
// windows `autres` already placed, over none of them: at (x, y) when that
// is on the screen and clear; else right of the main window, 10 pixels
// away, at the height nearest y; else below it, 10 pixels away or at y
// when that is lower, nearest x; else in the free part of the screen beside one side of the main
// window, the largest first, nearest (x, y). Side windows keep 10 pixels
// between them where they can. Only when the screen has no such room does
// it cover the main window, never its lower-left quarter, where the view
// keeps the image: from the screen's top-right corner. A screen of unknown
// size (0) takes (x, y).
Cadre cadre_annexe(long long x, int y, int largeur, int hauteur, const Cadre *principal, const Cadre *autres,
                   int n, int ecran_x, int ecran_y);

// Eraser core: is window position (x, y) over the image placed at (px, py)?
bool sur_image(int x, int y, int px, int py, double z, int largeur, int hauteur);
// Paints the white square of side t whose top-left corner is the pixel
// pointed at offsets (dx, dy) >= 0 in window pixels, cut at the image edges.
void peindre_carre(Image *image, int dx, int dy, double z, int t);

// Rule of the eraser's square: corner at column x, row y (both >= 0), side
// t from 1 to 9. A square that starts outside the image paints nothing.
bool carre_gomme_valide(long long x, long long y, long long t);
// Core of one eraser step in image pixels. Returns 0, or -1 after one
// message with the image unchanged when the square breaks the rule.
int commande_Gomme(Image *image, int x, int y, int t);
// Core of an eraser stroke: the squares of side t at the n_points corners
// (xy[2i], xy[2i + 1]), in order, each painted as commande_Gomme paints
// it. Returns 0, or -1 after one message with the image unchanged when a
// square breaks the rule.
int commande_Trait(Image *image, int t, const int *xy, size_t n_points);
