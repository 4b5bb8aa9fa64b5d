// Writes the sample scene of the workbench as a binary PGM on standard
// output: a smooth gradient sky, a bright disc and a dark block with sharp
// edges, a striped and a checked texture, a band of fine noise and a patch
// of salt-and-pepper noise. Deterministic: the same bytes on every machine.
//
//   scene-echantillon > samples/scene.pgm
#include <cmath>
#include <cstdint>
#include <cstdio>

static uint32_t graine = 12345u;

static uint32_t aleatoire()
{
    graine = graine * 1103515245u + 12345u;
    return (graine >> 16) & 0x7FFF;
}

int main()
{
    const int w = 320, h = 240;
    std::printf("P5\n# width height\n%d %d\n255\n", w, h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int v = 40 + (x * 150) / w + (y * 40) / h; // smooth gradient
            const int dx = x - 90, dy = y - 90;
            if (dx * dx + dy * dy < 50 * 50)
                v = 220; // bright disc
            if (x >= 170 && x < 270 && y >= 40 && y < 110)
                v = 30; // dark block
            if (y >= 140 && y < 220 && x >= 20 && x < 120)
                v = ((x / 4) % 2) ? 200 : 70; // vertical stripes
            if (y >= 140 && y < 220 && x >= 140 && x < 220)
                v = (((x / 8) + (y / 8)) % 2) ? 170 : 90; // checks
            if (y >= 120 && y < 135)
                v += (int)(aleatoire() % 41) - 20; // fine noise band
            if (y >= 140 && y < 220 && x >= 240 && x < 300) {
                v = 128;
                const uint32_t r = aleatoire() % 100;
                if (r < 6)
                    v = 0;
                else if (r < 12)
                    v = 255; // salt and pepper
            }
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            std::putchar(v);
        }
    }
    return 0;
}
