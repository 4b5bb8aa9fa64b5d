// Fuzz target: the reader on a regular file. Every input either reads as
// an image whose record matches its header, or fails with -1; no crash, no
// leak, no read past the data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats.h"
#include "image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n)
{
    static FILE *silence = fopen("/dev/null", "w");
    flux_messages = silence;
#ifdef ATELIER_MODULE_FORMATS
    // The tree's module, for the compressed formats.
    chemin_module_formats = ATELIER_MODULE_FORMATS;
#endif
    static std::string nom = "/tmp/atelier-fuzz-" + std::to_string(getpid()) + ".pgm";
    FILE *f = fopen(nom.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, n, f);
    fclose(f);
    Image im = {0, 0, 0, nullptr};
    if (LireImage(nom.c_str(), &im) == 0) {
        if (im.size != im.width * im.height || im.data == nullptr)
            abort();
        // Every pixel of a file is a byte.
        for (int i = 0; i < im.size; i++)
            if (im.data[i] < 0 || im.data[i] > 255)
                abort();
    }
    LibererImage(&im);
    return 0;
}
