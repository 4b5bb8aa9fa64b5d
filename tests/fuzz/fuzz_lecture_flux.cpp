// Fuzz target: the reader on a pipe, as the batch tool reads standard
// input. A thread feeds the input into the pipe, so that inputs larger
// than the pipe's buffer arrive in pieces.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
    int tube[2];
    if (pipe(tube) != 0)
        return 0;
    std::thread ecrivain([&] {
        size_t fait = 0;
        while (fait < n) {
            const ssize_t k = write(tube[1], data + fait, n - fait);
            if (k <= 0)
                break;
            fait += (size_t)k;
        }
        close(tube[1]);
    });
    FILE *f = fdopen(tube[0], "rb");
    Image im = {0, 0, 0, nullptr};
    if (LireImageFlux(f, "-", &im) == 0 && (im.size != im.width * im.height || im.data == nullptr))
        abort();
    LibererImage(&im);
    // The rest of the input, so that the writer ends.
    char reste[4096];
    while (fread(reste, 1, sizeof reste, f) > 0) {
    }
    fclose(f);
    ecrivain.join();
    return 0;
}
