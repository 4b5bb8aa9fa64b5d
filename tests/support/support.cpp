#include "support.h"

Image image_de(const std::vector<std::vector<int>> &lignes)
{
    Image im;
    const int h = (int)lignes.size(), w = h ? (int)lignes[0].size() : 0;
    CreerImage(&im, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            im.data[y * w + x] = (Pixel)lignes[y][x];
    return im;
}

std::vector<std::vector<int>> lignes_de(const Image &im)
{
    std::vector<std::vector<int>> r(im.height, std::vector<int>(im.width));
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++)
            r[y][x] = im.data[y * im.width + x];
    return r;
}
