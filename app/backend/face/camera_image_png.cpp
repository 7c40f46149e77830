#include "backend/face/camera_image_png.h"

#include <QBuffer>
#include <QImage>

#include <cstring>

namespace tolvic {

std::optional<QByteArray> encodeCameraImageToPng(const CameraImage &image)
{
    if (image.planes.empty() || image.width <= 0 || image.height <= 0)
        return std::nullopt;
    const auto &plane = image.planes.front();
    const qsizetype rowBytes = static_cast<qsizetype>(image.width) * 4;
    const qsizetype stride = plane.bytesPerRow;
    if (stride < rowBytes || plane.bytes.size() < rowBytes + stride * (image.height - 1))
        return std::nullopt;
    QImage picture(image.width, image.height, QImage::Format_RGBA8888);
    const bool bgra = image.formatRaw == QLatin1String("BGRA");
    for (int y = 0; y < image.height; ++y) {
        const auto *in = reinterpret_cast<const uchar *>(plane.bytes.constData() + y * stride);
        uchar *out = picture.scanLine(y);
        if (!bgra) {
            std::memcpy(out, in, static_cast<size_t>(rowBytes));
            continue;
        }
        for (int x = 0; x < image.width; ++x) {
            out[4 * x] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x];
            out[4 * x + 3] = in[4 * x + 3];
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}

} // namespace tolvic
