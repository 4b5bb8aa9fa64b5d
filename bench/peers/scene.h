// Test scene of the contour benchmarks, shared by the Google Benchmark
// program and the peer comparison, so that both measure the same pixels: a
// smooth ramp, bright discs and dark blocks with sharp edges, stripes, and
// noise of +-12 levels everywhere, so that the gradient, the suppression and
// the hysteresis meet both long contours and short noisy ridges.
// Deterministic: the same bytes on every machine.
#pragma once

#include <cstdint>
#include <vector>

// Levels of an n x n scene, row-major, top row first.
inline std::vector<unsigned char> scene_contour(int n)
{
    std::vector<unsigned char> p((size_t)n * n);
    uint32_t graine = 2024u;
    const int r = n / 10;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            int v = 40 + (int)((long long)x * 120 / n) + (int)((long long)y * 40 / n);
            // A grid of discs and blocks, one per cell of n/4 pixels.
            const int cx = (x / (n / 4)) * (n / 4) + n / 8, cy = (y / (n / 4)) * (n / 4) + n / 8;
            const long long dx = x - cx, dy = y - cy;
            if (((x / (n / 4)) + (y / (n / 4))) % 2 == 0) {
                if (dx * dx + dy * dy < (long long)r * r)
                    v = 215;
            } else if (dx > -r && dx < r && dy > -r / 2 && dy < r / 2) {
                v = 25;
            }
            if (y % (n / 4) > n / 4 - n / 32)
                v = ((x / 6) % 2) ? 190 : 80; // stripes
            graine = graine * 1103515245u + 12345u;
            v += (int)((graine >> 16) % 25) - 12;
            p[(size_t)y * n + x] = (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return p;
}
