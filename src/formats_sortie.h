// The conversion of a reader's samples to the 8-bit grey working image and
// the size checks, shared by the readers of src/formats.cpp and those of
// the compressed formats' module (src/formats_compresses.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image.h"

// What a reader hands over: pixels of `canaux` samples (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGB and alpha) of maximum `maximum`, in raster order. The
// array grows with the pixels that arrive.
struct Sortie {
    const char *nom;
    int largeur, hauteur;
    int canaux;
    unsigned maximum;
    bool premultiplie; // colours already multiplied by alpha (TIFF)
    bool palette, noir_et_blanc;
    Pixel *pixels;
    size_t recus;    // pixels stored
    size_t capacite; // pixels the array holds
};

// Samples pass through blocks of this many pixels.
static const size_t BLOC_PIXELS = 8192;

// The most a byte of deflate (PNG) data decodes to is 1032 bytes; LZW and
// the fax codes of TIFF go further.
static const long long RAPPORT_PNG = 1100, RAPPORT_TIFF = 4096;

// Huffman coding spends at least one bit on each 8 x 8 block of a
// full-resolution component (the DC code; baseline two, with the end of
// block): 512 pixels per byte at most, twice that is allowed. Only
// arithmetic coding, which may legally decode a whole image from no data,
// or an exotic subsampled progressive frame, go further.
static const long long RAPPORT_JPEG = 1024;

// A stream read whole into memory, from its current position, after
// `debut` (the signature bytes already read). On a pipe it is held to
// INT_MAX bytes.
struct Copie {
    unsigned char *octets;
    size_t n;
};

// Returns true if largeur x hauteur passes the P5 reader's rule (both
// positive, at most INT_MAX pixels); else says so, naming the file.
bool taille_acceptee(const char *nom, long long largeur, long long hauteur);
void commencer(Sortie *s, const char *nom, int largeur, int hauteur, int canaux, unsigned maximum);
// The pixels the image holds.
size_t total(const Sortie *s);
// Appends n pixels of samples e. 0, or -1 after one message.
int ajouter(Sortie *s, const uint16_t *e, size_t n);
// Appends n pixels of samples of 1 or 2 bytes each (high byte first).
int ajouter_octets(Sortie *s, const unsigned char *o, size_t n, int octets);
void liberer(Sortie *s);
// The pixels become the image, after the conversion's one line. 0, or -1
// (nothing kept) when fewer pixels came than the dimensions need.
int terminer(Sortie *s, Image *image);

// Bytes left after the current position when f is a regular file, -1 when
// that cannot be known (a pipe).
long long restants(FILE *f);
// Whether a regular file holds the n bytes its header asks for; says so
// when it does not. A pipe passes.
bool assez_d_octets(FILE *f, const Sortie *s, long double n);
// Whether the allocations before any pixel is read (at most 64 MiB, or
// `rapport` times the file's size) and the image itself (up to 16 Mi
// pixels, or `rapport` bytes of samples per byte of the file) are
// plausible for a file of `taille` bytes (-1: a pipe, which passes). Each
// says so when refused.
bool allocation_plausible(const Sortie *s, long long taille, long double octets, long long rapport);
bool image_plausible(const char *nom, long long largeur, long long hauteur, long double octets, long long taille,
                     long long rapport);
// The stream from its current position read whole into c, after the
// n_debut signature bytes at debut. 0, or -1 after one line (c->octets may
// be left to free).
int lire_tout(FILE *f, const char *nom, const unsigned char *debut, size_t n_debut, Copie *c);
// The stream a decoder reads and the bytes it holds (*taille): a regular
// file itself, a pipe read whole into c first. Null after one line.
FILE *flux_mesure(FILE *f, const char *nom, Copie *c, long long *taille);
void fermer_mesure(FILE *f, FILE *lu, Copie *c);
