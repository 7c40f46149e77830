#include "face_detection_tflite/image_codec.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <opencv2/imgproc.hpp>

namespace tolvic::face_detection_tflite {

namespace {

cv::Mat readBgr(QImageReader &reader)
{
    // OpenCV's decoders turned the picture upright by its EXIF orientation; so does this.
    reader.setAutoTransform(true);
    return bgrFromImage(reader.read());
}

} // namespace

cv::Mat bgrFromImage(const QImage &image)
{
    if (image.isNull())
        return {};
    // Rows of a QImage are padded to 4 bytes: the Mat's step is the image's, and the copy (or the
    // conversion) gives it memory of its own with packed rows.
    cv::Mat bgr;
    if (image.hasAlphaChannel()) {
        // Straight (not premultiplied) alpha, dropped with the colours as stored.
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        const cv::Mat wrapped(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar *>(rgba.constBits()),
                              static_cast<size_t>(rgba.bytesPerLine()));
        cv::cvtColor(wrapped, bgr, cv::COLOR_RGBA2BGR);
        return bgr;
    }
    const QImage packed = image.convertToFormat(QImage::Format_BGR888);
    const cv::Mat wrapped(packed.height(), packed.width(), CV_8UC3, const_cast<uchar *>(packed.constBits()),
                          static_cast<size_t>(packed.bytesPerLine()));
    wrapped.copyTo(bgr);
    return bgr;
}

cv::Mat decodeBgrImage(const QByteArray &encoded)
{
    if (encoded.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(encoded);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    return readBgr(reader);
}

cv::Mat readBgrImage(const QString &path)
{
    QImageReader reader(path);
    return readBgr(reader);
}

QByteArray encodeJpeg(const cv::Mat &bgr, int quality)
{
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return {};
    const cv::Mat packed = bgr.isContinuous() ? bgr : bgr.clone();
    const QImage image(packed.data, packed.cols, packed.rows, static_cast<qsizetype>(packed.step[0]), QImage::Format_BGR888);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly))
        return {};
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    return jpeg;
}

} // namespace tolvic::face_detection_tflite
