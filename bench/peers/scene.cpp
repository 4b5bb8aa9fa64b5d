// Writes the contour benchmarks' n x n scene as a binary PGM:
//   atelier-scene-contour 4096 > scene4096.pgm
#include <cstdio>
#include <cstdlib>

#include "scene.h"

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 4096;
    if (n < 32 || n > 65536) {
        fprintf(stderr, "usage: %s [SIZE, 32 to 65536]\n", argv[0]);
        return 2;
    }
    const std::vector<unsigned char> p = scene_contour(n);
    printf("P5\n# width height\n%d %d\n255\n", n, n);
    return fwrite(p.data(), 1, p.size(), stdout) == p.size() ? 0 : 1;
}
