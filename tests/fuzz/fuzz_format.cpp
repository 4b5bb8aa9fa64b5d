// Fuzz targets of the decoders, one per entry (FORMAT_PNG, FORMAT_JPEG,
// FORMAT_TIFF, FORMAT_NETPBM at build time), each given the input as a
// regular file, its signature taken as the recognition takes it. Every input
// either reads as an image of levels 0 to 255 whose record matches its
// dimensions, or fails with -1; no crash, no leak, no read past the data,
// and nothing printed by the libraries.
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
    if (n == 0)
        return 0;
    // A regular file, as LireImage opens one: its size bounds what a decoder
    // may allocate before the data.
    static std::string nom = "/tmp/atelier-fuzz-format-" + std::to_string(getpid());
    FILE *f = fopen(nom.c_str(), "w+b");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, n, f);
    rewind(f);
    Image im = {0, 0, 0, nullptr};
    [[maybe_unused]] unsigned char sig[8] = {0};
    int r = -1;
#if defined(FORMAT_PNG)
    if (fread(sig, 1, 8, f) == 8)
        r = LirePNG(f, "fuzz.png", &im);
#elif defined(FORMAT_JPEG)
    if (fread(sig, 1, 2, f) == 2)
        r = LireJPEG(f, "fuzz.jpg", &im);
#elif defined(FORMAT_TIFF)
    if (fread(sig, 1, 4, f) == 4)
        r = LireTIFF(f, "fuzz.tif", sig, &im);
#elif defined(FORMAT_NETPBM)
    // The magic as the recognition reads it; P5 through the whole reader,
    // for its samples of two bytes.
    if (n >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        if (data[1] == '5') {
            r = LireImageFlux(f, "fuzz.pgm", &im);
        } else {
            getc(f);
            getc(f);
            r = LireNetpbm(f, "fuzz.pnm", (char)data[1], &im);
        }
    }
#else
#error "FORMAT_PNG, FORMAT_JPEG, FORMAT_TIFF or FORMAT_NETPBM"
#endif
    fclose(f);
    if (r == 0) {
        if (im.data == nullptr || (long long)im.size != (long long)im.width * im.height)
            abort();
        for (int i = 0; i < im.size; i++)
            if (im.data[i] < 0 || im.data[i] > 255)
                abort();
    } else if (im.data != nullptr) {
        abort();
    }
    LibererImage(&im);
    return 0;
}
