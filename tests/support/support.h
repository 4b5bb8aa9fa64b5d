// Helpers shared by the tests: images built from rows of levels, and a
// scratch directory per test.
#pragma once

#include <string>
#include <vector>

#include "image.h"

// An image (owning its array; release with LibererImage) from rows of
// levels, top row first.
Image image_de(const std::vector<std::vector<int>> &lignes);
// The levels of an image, row by row.
std::vector<std::vector<int>> lignes_de(const Image &im);
