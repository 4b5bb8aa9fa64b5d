#include <gtest/gtest.h>

#include "image.h"

TEST(Image, Creer)
{
    Image im;
    ASSERT_EQ(CreerImage(&im, 3, 2), 0);
    EXPECT_EQ(im.size, 6);
    LibererImage(&im);
}
