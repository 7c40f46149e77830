#pragma once

// How far a picture is from a reference of the same size, for the camera tests: header only (its
// users already build with OpenCV).

#include <QImage>

#include <opencv2/core.hpp>

#include <cstdlib>

namespace tolvic::test {

struct PictureDifference {
    double meanAbs = 0;    // per channel, over the picture
    double meanSigned = 0; // positive when the picture is brighter than the reference
};

inline PictureDifference pictureDifference(const QImage &picture, const QImage &reference)
{
    PictureDifference d;
    long long count = 0;
    for (int row = 0; row < picture.height(); ++row) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = picture.pixel(x, row);
            const QRgb b = reference.pixel(x, row);
            for (const int delta : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)}) {
                d.meanAbs += std::abs(delta);
                d.meanSigned += delta;
                ++count;
            }
        }
    }
    d.meanAbs /= double(count);
    d.meanSigned /= double(count);
    return d;
}

// An 8-bit BGR matrix (the face detector's) as a picture.
inline QImage pictureOfBgr(const cv::Mat &bgr)
{
    QImage picture(bgr.cols, bgr.rows, QImage::Format_RGB32);
    for (int row = 0; row < bgr.rows; ++row) {
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(row, x);
            picture.setPixel(x, row, qRgb(p[2], p[1], p[0]));
        }
    }
    return picture;
}

} // namespace tolvic::test
