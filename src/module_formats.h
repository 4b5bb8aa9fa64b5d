// What the programs and the module of the compressed formats
// (atelier-formats.so: the decoders of PNG, JPEG and TIFF and the PNG
// writer, with libpng, libjpeg and libtiff) give each other. The module is
// loaded at the first such file (src/formats.cpp): libtiff alone brings
// seven more libraries, whose loading every start of the programs would
// pay, a pipeline of many small PGM images many times over.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "image.h"

// Changed with either record below, so that a program never takes a
// module of another build for its own.
#define VERSION_MODULE_FORMATS 1

// The program's own functions that the module's code calls: its lines go
// where the program's go (the batch tool's standard error, the messages
// window), through the program's one message function.
struct Services_formats {
    void (*vmessage)(const char *format, va_list ap);
    void (*grandes_pages)(void *debut, size_t n);
};

struct Module_formats {
    int version; // VERSION_MODULE_FORMATS
    int (*lire_png)(FILE *f, const char *nom, Image *image);
    int (*lire_jpeg)(FILE *f, const char *nom, Image *image);
    int (*lire_tiff)(FILE *f, const char *nom, const unsigned char *signature, Image *image);
    int (*ecrire_png)(FILE *f, const Image *image);
};

// The module's one exported symbol.
#define ENTREE_MODULE_FORMATS "atelier_module_formats"
extern "C" const Module_formats *atelier_module_formats(const Services_formats *services);
