#pragma once

#include "face_detection_tflite/face_types.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace tolvic::face_detection_tflite {

// How an image of srcWidth × srcHeight fits into targetWidth × targetHeight keeping its aspect:
// the scaled size and the black padding around it (an odd remainder goes right and bottom).
LetterboxParams computeLetterboxParams(int srcHeight, int srcWidth, int targetHeight, int targetWidth);

// Letterboxes a BGR image into targetHeight × targetWidth and converts it to RGB floats in
// [-1, 1]. With `buffer` (at least targetHeight × targetWidth × 3 floats) the tensor is written
// there and points into it; without one it owns new memory. The caller keeps the image.
ImageTensor convertImageToTensor(const cv::Mat &image, int targetHeight, int targetWidth, std::span<float> buffer = {});

// Packed BGR bytes of `pixelCount` pixels as RGB floats in [-1, 1], into `buffer` when it is given
// (and large enough), else into a new array.
std::vector<float> bgrBytesToSignedFloat32(std::span<const uint8_t> bytes, size_t pixelCount);
void bgrBytesToSignedFloat32(std::span<float> buffer, std::span<const uint8_t> bytes, size_t pixelCount);

// The square of side round(size) centred on (centreX, centreY) and turned by `angle` (radians):
// output pixel (u, v) shows the image at centre + R(-angle)·(u - s/2, v - s/2); outside the image
// is black. An empty Mat when the rounded size is below 1.
cv::Mat extractAlignedSquare(const cv::Mat &image, double centreX, double centreY, double size, double angle);

// The point nearest to the mean of the points (the first of equally near ones); (0, 0, 0) for none.
Point irisCenterFromPoints(const std::vector<Point> &points);

// A normalised tensor coordinate without the letterbox (padding: top, bottom, left, right).
inline double unletterboxX(double x, const std::array<double, 4> &padding)
{
    return (x - padding[2]) / (1 - padding[2] - padding[3]);
}
inline double unletterboxY(double y, const std::array<double, 4> &padding)
{
    return (y - padding[0]) / (1 - padding[0] - padding[1]);
}

} // namespace tolvic::face_detection_tflite
