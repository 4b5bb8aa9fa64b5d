// The OpenCV peer of the 3 x 3 median, timed as a whole process:
//   flou_median IN OUT [SIDE [THREADS]]
// reads IN as a grey image, runs cv::medianBlur (side 3 by default) on
// THREADS threads (OpenCV's default when absent) and writes OUT.
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s IN OUT [SIDE [THREADS]]\n", argv[0]);
        return 2;
    }
    if (argc == 5)
        cv::setNumThreads(atoi(argv[4]));
    cv::Mat im = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
    if (im.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    cv::Mat sortie;
    cv::medianBlur(im, sortie, argc >= 4 ? atoi(argv[3]) : 3);
    return cv::imwrite(argv[2], sortie) ? 0 : 1;
}
