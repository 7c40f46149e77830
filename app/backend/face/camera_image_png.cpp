/*
 * Converts raw camera frames to QImage and to PNG bytes. cameraImageToQImage picks the memory
 * layout by the number of planes and gives an opaque picture, computing video colours pixel by
 * pixel. encodeCameraImageToPng uses it for frames of several planes but copies single-plane
 * frames itself, which keeps the alpha that the other path drops. Plane lengths are checked
 * against the size before pixels are read, and a frame that fails gives a null image or nothing.
 */
#include "backend/face/camera_image_png.h"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cstring>

namespace tolvic {

namespace {

// The colour formula can leave the byte range: y = 255 with u = v = 128 gives (298 * 239 + 128) >>
// 8 = 278, which a plain cast would wrap to 22.
uchar clampByte(int value)
{
    return static_cast<uchar>(std::clamp(value, 0, 255));
}

// BT.601 limited range, in integers.
QRgb yuvToRgb(int y, int u, int v)
{
    // Fixed point with 8 fraction bits; adding 128 before the shift rounds to the nearest value.
    // With neutral chroma (u = v = 128), y = 16 gives 0 and y = 235 gives (298 * 219 + 128) >> 8 =
    // 255, so luma 16 to 235 is stretched over the full range.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    return qRgb(clampByte((c + 409 * e + 128) >> 8), clampByte((c - 100 * d - 208 * e + 128) >> 8), clampByte((c + 516 * d + 128) >> 8));
}

// The last row needs only its pixels, not the padding of a full stride. With 640 bytes per row, a
// stride of 704 and 480 rows, 640 + 704 * 479 = 337856 bytes are enough, though 480 full strides
// would be 337920. The product is taken in qsizetype so that it does not overflow int.
bool planeHolds(const face_detection_tflite::CameraImagePlane &plane, qsizetype rowBytes, int rows)
{
    return rows > 0 && plane.bytesPerRow >= rowBytes && plane.bytes.size() >= rowBytes + qsizetype(plane.bytesPerRow) * (rows - 1);
}

} // namespace

QImage cameraImageToQImage(const CameraImage &image)
{
    const int width = image.width;
    const int height = image.height;
    // The limit of 8192 per side also bounds the output picture, to 8192 * 8192 * 4 bytes = 256
    // MiB.
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || image.planes.empty())
        return {};
    if (image.planes.size() == 1) {
        const auto &plane = image.planes.front();
        if (!planeHolds(plane, qsizetype(width) * 4, height))
            return {};
        const QImage::Format format = image.formatRaw == QLatin1String("BGRA") ? QImage::Format_ARGB32 : QImage::Format_RGBA8888;
        // Little-endian ARGB32 is B, G, R, A in memory; the copy owns its bytes.
        const QImage view(reinterpret_cast<const uchar *>(plane.bytes.constData()), width, height, plane.bytesPerRow, format);
        return view.convertToFormat(QImage::Format_RGB32);
    }
    // 4:2:0 video has one chroma sample for each 2x2 block of pixels, so an odd size has no exact
    // half and is refused.
    if ((width % 2) != 0 || (height % 2) != 0)
        return {};
    const auto &luma = image.planes[0];
    if (!planeHolds(luma, width, height))
        return {};
    const int chromaWidth = width / 2;
    const int chromaHeight = height / 2;
    QImage out(width, height, QImage::Format_RGB32);
    const auto *y = reinterpret_cast<const uchar *>(luma.bytes.constData());
    if (image.planes.size() == 2) {
        const auto &uv = image.planes[1];
        if (!planeHolds(uv, qsizetype(chromaWidth) * 2, chromaHeight))
            return {};
        const auto *c = reinterpret_cast<const uchar *>(uv.bytes.constData());
        for (int row = 0; row < height; ++row) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(row));
            // Rows 0 and 1 share chroma row 0. Within a row, (col / 2) * 2 makes columns 4 and 5
            // both read the pair at bytes 4 (U) and 5 (V).
            const uchar *chroma = c + qsizetype(row / 2) * uv.bytesPerRow;
            for (int col = 0; col < width; ++col)
                line[col] = yuvToRgb(y[qsizetype(row) * luma.bytesPerRow + col], chroma[(col / 2) * 2], chroma[(col / 2) * 2 + 1]);
        }
        return out;
    }
    const auto &uPlane = image.planes[1];
    const auto &vPlane = image.planes[2];
    // With a pixel stride of 2 the samples lie at every second byte of the plane; an absent or
    // different value counts as 1.
    const int pixelStride = uPlane.bytesPerPixel.value_or(1) == 2 ? 2 : 1;
    // The byte after a row's last sample need not exist: for a chroma width of 320, stride 2 needs
    // 320 * 2 - 1 = 639 bytes and stride 1 needs 320.
    if (!planeHolds(uPlane, qsizetype(chromaWidth) * pixelStride - (pixelStride - 1), chromaHeight)
        || !planeHolds(vPlane, qsizetype(chromaWidth) * pixelStride - (pixelStride - 1), chromaHeight))
        return {};
    const auto *u = reinterpret_cast<const uchar *>(uPlane.bytes.constData());
    const auto *v = reinterpret_cast<const uchar *>(vPlane.bytes.constData());
    for (int row = 0; row < height; ++row) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(row));
        const qsizetype uRow = qsizetype(row / 2) * uPlane.bytesPerRow;
        const qsizetype vRow = qsizetype(row / 2) * vPlane.bytesPerRow;
        for (int col = 0; col < width; ++col)
            line[col] =
                yuvToRgb(y[qsizetype(row) * luma.bytesPerRow + col], u[uRow + (col / 2) * pixelStride], v[vRow + (col / 2) * pixelStride]);
    }
    return out;
}

std::optional<QByteArray> encodeCameraImageToPng(const CameraImage &image)
{
    if (image.planes.empty() || image.width <= 0 || image.height <= 0)
        return std::nullopt;
    QImage picture;
    if (image.planes.size() > 1) {
        // 4:2:0 video (what many cameras deliver): the colours, opaque.
        picture = cameraImageToQImage(image);
        if (picture.isNull())
            return std::nullopt;
    } else {
        const auto &plane = image.planes.front();
        const qsizetype rowBytes = static_cast<qsizetype>(image.width) * 4;
        const qsizetype stride = plane.bytesPerRow;
        if (stride < rowBytes || plane.bytes.size() < rowBytes + stride * (image.height - 1))
            return std::nullopt;
        picture = QImage(image.width, image.height, QImage::Format_RGBA8888);
        const bool bgra = image.formatRaw == QLatin1String("BGRA");
        for (int y = 0; y < image.height; ++y) {
            const auto *in = reinterpret_cast<const uchar *>(plane.bytes.constData() + y * stride);
            uchar *out = picture.scanLine(y);
            // Copied row by row because the source stride may be larger than rowBytes; the padding
            // is left behind.
            if (!bgra) {
                std::memcpy(out, in, static_cast<size_t>(rowBytes));
                continue;
            }
            // RGBA8888 lies in memory as R, G, B, A, so only the first and third bytes trade
            // places: 10, 20, 30, 255 becomes 30, 20, 10, 255.
            for (int x = 0; x < image.width; ++x) {
                out[4 * x] = in[4 * x + 2];
                out[4 * x + 1] = in[4 * x + 1];
                out[4 * x + 2] = in[4 * x];
                out[4 * x + 3] = in[4 * x + 3];
            }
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
