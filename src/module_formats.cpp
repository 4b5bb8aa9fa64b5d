// The entry of the module atelier-formats.so: the table of its decoders
// and writer, and the program's functions that its code calls by name,
// which here go to the program's own through the services it hands over.
// Everything else of the module is hidden: its copy of the samples'
// conversion (src/formats_sortie.cpp) serves its own decoders alone.
#include <cstdarg>

#include "formats.h"
#include "message.h"
#include "module_formats.h"

static const Services_formats *services = nullptr;

void message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    services->vmessage(format, ap);
    va_end(ap);
}

void grandes_pages(void *debut, size_t n)
{
    services->grandes_pages(debut, n);
}

extern "C" __attribute__((visibility("default"))) const Module_formats *
atelier_module_formats(const Services_formats *s)
{
    static const Module_formats module = {VERSION_MODULE_FORMATS, LirePNG, LireJPEG, LireTIFF, CoderPNG};
    services = s;
    return &module;
}
