// The image formats read beside 8-bit binary PGM, and the PNG writer
// (src/formats.cpp, no display library).
//
// Read, chosen by the first bytes of the content, never by the name:
//   PNG (libpng), JPEG (libjpeg-turbo), TIFF (libtiff, first page), and the
//   Netpbm forms P1 to P4, P6, PAM (P7), and P5 with a maximum of 256 to
//   65535 (two bytes per sample, high byte first).
// Every image becomes the 8-bit grey working image, by these steps, in this
// order, on the samples of maximum M as the file holds them:
//   1. a palette is expanded (PNG, TIFF), 1, 2 and 4-bit grey widened by
//      repeating the bits (M becomes 255);
//   2. alpha A is laid over white, per channel: (c A + M (M - A) + M/2) / M,
//      or c + M - A for colours already multiplied by alpha (TIFF's
//      associated alpha, and whatever libtiff's RGBA interface reads);
//   3. colour becomes grey as ppmtopgm computes it: (77 R + 150 G + 29 B +
//      128) >> 8 when M <= 255, else (int)(0.2989 R + 0.5866 G + 0.1145 B +
//      0.5) in double;
//   4. levels 0 .. M become 0 .. 255 as pamdepth 255 computes them:
//      (v 255 + M/2) / M.
// Any of these prints one line naming the file before the image is used,
// for example "ATTENTION photo.png: couleur convertie en niveaux de gris".
//
// Limits: the image's dimensions pass the P5 reader's rule (both sides
// positive, at most INT_MAX pixels) before anything is allocated. A PNG, a
// JPEG or a TIFF is then checked against the file's size N (signature
// included) before anything is decoded: up to 16 Mi pixels it passes; past
// that, a PNG's samples as stored (width x height x channels x bit depth /
// 8 bytes) may be at most 1100 N (deflate expands at most 1032 times), a
// TIFF's at most 4096 N, and a JPEG may have at most 1024 N pixels (at
// least one bit of Huffman code per 8 x 8 block); else "ERREUR f: image de
// W x H trop grande pour un fichier de N octets". A PNG or JPEG from a pipe
// is read whole into memory first (as a TIFF always is), at most INT_MAX
// bytes, so that N is known there too. The pixel array grows with the rows
// that arrive, so that a file claiming more than it holds never costs what
// it claims. Besides the array, a decoder works in one row of samples,
// except an interlaced PNG (its whole decoded image, 8 bytes per pixel at
// most), libjpeg (max_memory_to_use: 8 bytes per pixel plus 16 MiB) and a
// TIFF (the file itself in memory, and 4 bytes per pixel
// for the forms read through libtiff's RGBA interface; each of libtiff's
// own allocations at most the file's size plus 64 MiB). What is allocated
// before the pixel data is read is at most 64 MiB or what the file could
// decode to (1100 times its size for PNG, 4096 times for TIFF and libjpeg).
//
// Failures: one line naming the file ("ERREUR photo.png: fichier PNG
// illisible (...)"), -1 and the record untouched; the libraries print
// nothing of their own.
#pragma once

#include <cstdio>

#include "image.h"

// The reading of a stream by its first bytes. A P5 stream is left after its
// two magic bytes for the P5 reader, with 1; any other is read here: 0 with
// *image filled, or -1 after one line (an unknown content included). nom
// names the file in messages.
int lire_autre_format(FILE *f, const char *nom, Image *image);

// The readers, each called once the signature is read (for TIFF, its four
// bytes); 0 with *image filled, or -1 after one line.
int LireNetpbm(FILE *f, const char *nom, char forme, Image *image);
// PNG, JPEG and TIFF, and the PNG writer CoderPNG, are the code of the
// module atelier-formats.so (src/formats_compresses.cpp), which
// lire_autre_format and EcrirePNGFlux load at their first call: from
// chemin_module_formats when set, else beside the program, else from its
// installed place (bin/../lib/<triplet>/atelier, or bin/../lib/atelier).
// When none can be loaded, a file of these formats fails with "ERREUR
// <file>: formats PNG, JPEG et TIFF indisponibles (<reason>)". The fuzz
// targets link that code itself.
int LirePNG(FILE *f, const char *nom, Image *image);
int LireJPEG(FILE *f, const char *nom, Image *image);
int LireTIFF(FILE *f, const char *nom, const unsigned char *signature, Image *image);
int CoderPNG(FILE *f, const Image *image);
// A module to try first (the tests, which run from their own directory);
// null by default.
extern const char *chemin_module_formats;
// The samples of a P5 file of maximum 256 to 65535 whose header is read,
// two bytes each; a regular file shorter than they need fails before the
// array is allocated.
int LireP5SeizeBits(FILE *f, const char *nom, int largeur, int hauteur, int maximum, Image *image);
// The line for a content that no reader takes.
void format_inconnu(const char *nom);

// The image as an 8-bit grey PNG on f (the low 8 bits of each pixel). 0, or
// -1 after "ERREUR fwrite()".
int EcrirePNGFlux(FILE *f, const Image *image);
// Whether the name asks for PNG: it ends in ".png", in any case.
bool nom_png(const char *nom);
