// Random images for the benchmarks: the same pixels on every run, from a
// linear congruential generator, not rand().
#pragma once

#include <cstdint>

#include "image.h"

inline Image image_aleatoire(int cote)
{
    Image im;
    CreerImage(&im, cote, cote);
    uint32_t x = 12345;
    for (int i = 0; i < im.size; i++) {
        x = x * 1664525u + 1013904223u;
        im.data[i] = (Pixel)(x >> 24);
    }
    return im;
}
