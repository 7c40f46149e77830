#pragma once

#include <QByteArray>
#include <QString>

#include <opencv2/core/mat.hpp>

class QImage;

namespace tolvic::face_detection_tflite {

// Pictures in and out of the face pipeline through Qt's image readers and writers: the pipeline
// works on 8-bit BGR images, the pixel layout of OpenCV's decoders, and the face layer links no
// image codecs of its own.

// A decoded picture (any format Qt reads) as a three-channel BGR image, its EXIF orientation
// applied and any alpha left out (the colour values kept as stored); an empty Mat when it cannot
// be decoded.
cv::Mat decodeBgrImage(const QByteArray &encoded);

// The same from a file.
cv::Mat readBgrImage(const QString &path);

// A QImage's pixels as a three-channel BGR image of its own memory (empty for a null image).
cv::Mat bgrFromImage(const QImage &image);

// A three-channel BGR image as JPEG bytes (quality 0 to 100); empty when it cannot be encoded.
QByteArray encodeJpeg(const cv::Mat &bgr, int quality = 95);

} // namespace tolvic::face_detection_tflite
