// The OpenCV peer of the contour command, timed as a whole process:
//   canny IN OUT [LOW HIGH [THREADS]]
// reads IN as a grey image, runs cv::Canny (3 x 3 Sobel aperture, L1
// norm, thresholds 50 and 150 by default) on THREADS threads (OpenCV's
// default when absent) and writes OUT.
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s IN OUT [LOW HIGH [THREADS]]\n", argv[0]);
        return 2;
    }
    if (argc == 6)
        cv::setNumThreads(atoi(argv[5]));
    const double bas = argc >= 5 ? atof(argv[3]) : 50, haut = argc >= 5 ? atof(argv[4]) : 150;
    cv::Mat im = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
    if (im.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    cv::Mat bords;
    cv::Canny(im, bords, bas, haut);
    return cv::imwrite(argv[2], bords) ? 0 : 1;
}
