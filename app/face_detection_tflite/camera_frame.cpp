/*
 * Converts camera images to BGR in two stages. The prepare functions reduce the planes to one
 * buffer plus a few plain fields: a single 4-byte-pixel plane keeps its row padding, while YUV
 * planes are packed without any. cameraFrameToBgr later takes those fields as bare numbers, checks
 * them against the buffer size, and only then lets OpenCV read the memory. The conversion number
 * links the stages, so its enum order must match the checks and the code table there.
 */
#include "face_detection_tflite/camera_frame.h"

#include "face_detection_tflite/face_errors.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

namespace tolvic::face_detection_tflite {

namespace {

CameraFrameConversion conversionOf(YuvLayout layout)
{
    switch (layout) {
    case YuvLayout::nv12:
        return CameraFrameConversion::yuv2bgrNv12;
    case YuvLayout::nv21:
        return CameraFrameConversion::yuv2bgrNv21;
    case YuvLayout::i420:
        break;
    }
    return CameraFrameConversion::yuv2bgrI420;
}

// Scales by the longer side: 1280x720 with a limit of 640 gives 0.5, so 640x360. The floor of 1
// keeps very thin images valid: 4000x2 limited to 100 would otherwise get height 0. Without
// scaling, the result still shares the input's pixels.
cv::Mat limitSize(const cv::Mat &image, std::optional<int> maxDim)
{
    if (!maxDim || (image.cols <= *maxDim && image.rows <= *maxDim))
        return image;
    const double scale = static_cast<double>(*maxDim) / std::max(image.cols, image.rows);
    const int w = std::max(1, static_cast<int>(image.cols * scale));
    const int h = std::max(1, static_cast<int>(image.rows * scale));
    cv::Mat out;
    cv::resize(image, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return out;
}

cv::Mat rotate(const cv::Mat &image, std::optional<int> rotation)
{
    if (!rotation)
        return image;
    cv::Mat out;
    cv::rotate(image, out, *rotation); // 0: 90° clockwise, 1: 180°, 2: 90° counter-clockwise
    return out;
}

} // namespace

std::optional<CameraFrame> prepareCameraFrameFromImage(const CameraImage &image)
{
    std::vector<PlaneDescription> planes;
    planes.reserve(image.planes.size());
    // An unknown pixel size counts as 1, so a lone plane without it is rejected, and three planes
    // without it are read as I420.
    for (const CameraImagePlane &plane : image.planes)
        planes.push_back(PlaneDescription{plane.bytes, plane.bytesPerPixel.value_or(1), plane.bytesPerRow});
    return prepareCameraFrame(planes, image.width, image.height, image.formatRaw);
}

std::optional<CameraFrame> prepareCameraFrame(const std::vector<PlaneDescription> &planes, int width, int height, const QString &formatRaw)
{
    if (planes.empty())
        return std::nullopt;
    if (planes.size() == 1) {
        const PlaneDescription &plane = planes.front();
        if (plane.pixelStride < 4)
            return std::nullopt;
        const bool bgra = formatRaw.compare(QLatin1String("BGRA"), Qt::CaseInsensitive) == 0;
        // The stride goes from bytes to pixels: 7680 bytes per row are 1920 pixels, which may
        // exceed the width when rows are padded.
        return CameraFrame{plane.bytes, width, height, plane.rowStride / 4,
                           bgra ? CameraFrameConversion::bgra2bgr : CameraFrameConversion::rgba2bgr};
    }
    std::optional<PlaneDescription> third;
    if (planes.size() >= 3)
        third = planes[2];
    std::optional<PackedYuv> packed = packYuv420(width, height, planes[0], planes[1], third);
    if (!packed)
        return std::nullopt;
    // Packed rows have no padding, so the stride equals the width.
    return CameraFrame{std::move(packed->bytes), packed->width, packed->height, packed->width, conversionOf(packed->layout)};
}

std::optional<PackedYuv> packYuv420(int width, int height, const PlaneDescription &y, const PlaneDescription &second,
                                    const std::optional<PlaneDescription> &third)
{
    // Chroma has half the resolution in both directions, so an odd side would not divide evenly.
    if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0)
        return std::nullopt;
    const qsizetype lumaSize = static_cast<qsizetype>(width) * height;
    PackedYuv packed;
    packed.width = width;
    packed.height = height;
    // For 640x480 this is 307200 luma plus 153600 chroma bytes. The zero fill is what remains
    // wherever a source plane is too short.
    packed.bytes = QByteArray(lumaSize + static_cast<qsizetype>(width) * (height / 2), '\0');
    copyPlaneRows(packed.bytes, 0, width, height, y.bytes, y.rowStride);
    // With two planes the second is taken as interleaved U, V pairs; its pixel stride is not
    // looked at.
    if (!third) {
        copyPlaneRows(packed.bytes, lumaSize, width, height / 2, second.bytes, second.rowStride);
        packed.layout = YuvLayout::nv12;
    } else if (second.pixelStride == 2) {
        // Interleaved chroma: the third plane starts with V and holds V, U pairs.
        copyPlaneRows(packed.bytes, lumaSize, width, height / 2, third->bytes, third->rowStride);
        packed.layout = YuvLayout::nv21;
    } else {
        copyPlaneRows(packed.bytes, lumaSize, width / 2, height / 2, second.bytes, second.rowStride);
        // V follows the quarter-size U plane: for 640x480, U starts at 307200 and V at 384000.
        copyPlaneRows(packed.bytes, lumaSize + static_cast<qsizetype>(height / 2) * (width / 2), width / 2, height / 2, third->bytes,
                      third->rowStride);
        packed.layout = YuvLayout::i420;
    }
    return packed;
}

void copyPlaneRows(QByteArray &target, qsizetype targetOffset, int rowWidth, int rowCount, const QByteArray &source, int sourceRowStride)
{
    char *out = target.data();
    const qsizetype room = target.size() - targetOffset;
    if (rowWidth <= 0 || rowCount <= 0 || room <= 0)
        return;
    // Without padding the rows are contiguous, so one copy does, cut to what the source holds and
    // the target has room for.
    if (rowWidth == sourceRowStride) {
        const qsizetype n = std::min({source.size(), static_cast<qsizetype>(rowWidth) * rowCount, room});
        std::memcpy(out + targetOffset, source.constData(), static_cast<size_t>(n));
        return;
    }
    for (int i = 0; i < rowCount; ++i) {
        const qsizetype start = static_cast<qsizetype>(i) * sourceRowStride;
        // A stride of zero or less cannot lead to a further row, so only the first is copied.
        if (start >= source.size() || (sourceRowStride <= 0 && i > 0))
            break;
        const qsizetype at = targetOffset + static_cast<qsizetype>(i) * rowWidth;
        // The last source row may be shorter than rowWidth; only the bytes present are copied.
        const qsizetype n = std::min({static_cast<qsizetype>(rowWidth), source.size() - start, target.size() - at});
        if (n <= 0)
            break;
        std::memcpy(out + at, source.constData() + start, static_cast<size_t>(n));
    }
}

cv::Mat cameraFrameToBgr(const QByteArray &bytes, int width, int height, int strideCols, int conversion, std::optional<int> rotation,
                         std::optional<int> maxDim)
{
    if (conversion < 0 || conversion > 4)
        throw FaceArgumentError(QStringLiteral("Unknown camera frame conversion: %1").arg(conversion));
    if (rotation && (*rotation < 0 || *rotation > 2))
        throw FaceArgumentError(QStringLiteral("Unknown camera frame rotation: %1").arg(*rotation));
    if (width < 1 || height < 1)
        throw FaceArgumentError(QStringLiteral("Invalid camera frame size %1x%2").arg(width).arg(height));
    if (maxDim && *maxDim < 1)
        throw FaceArgumentError(QStringLiteral("Invalid maxDim: %1").arg(*maxDim));
    // The matrices built on this pointer borrow the memory, so `bytes` must outlive them.
    // constData also avoids a deep copy of a shared array.
    auto *data = const_cast<char *>(bytes.constData()); // read only: the images below are converted, never written

    if (conversion >= 2) {
        if (width % 2 != 0 || height % 2 != 0)
            throw FaceArgumentError(QStringLiteral("YUV 4:2:0 frame needs an even size, got %1x%2").arg(width).arg(height));
        const qsizetype needed = static_cast<qsizetype>(width) * (height + height / 2);
        if (bytes.size() < needed)
            throw FaceArgumentError(QStringLiteral("Camera frame holds %1 bytes, %2 needed").arg(bytes.size()).arg(needed));
        // OpenCV takes 4:2:0 data as one single-channel image of one and a half times the height:
        // 640x480 becomes 720 rows of 640.
        const cv::Mat yuv(height + height / 2, width, CV_8UC1, data);
        // Indexed by conversion - 2, so the order must follow CameraFrameConversion from
        // yuv2bgrNv12 on.
        static constexpr int codes[] = {cv::COLOR_YUV2BGR_NV12, cv::COLOR_YUV2BGR_NV21, cv::COLOR_YUV2BGR_I420};
        cv::Mat bgr;
        cv::cvtColor(yuv, bgr, codes[conversion - 2]);
        // Shrinking first leaves fewer pixels to rotate; the limit concerns the longer side, which
        // a quarter turn does not change.
        return rotate(limitSize(bgr, maxDim), rotation);
    }

    if (strideCols < width)
        throw FaceArgumentError(QStringLiteral("Camera frame stride %1 is below its width %2").arg(strideCols).arg(width));
    // The last row must be present with its full stride, padding included.
    const qsizetype needed = static_cast<qsizetype>(strideCols) * height * 4;
    if (bytes.size() < needed)
        throw FaceArgumentError(QStringLiteral("Camera frame holds %1 bytes, %2 needed").arg(bytes.size()).arg(needed));
    const cv::Mat rows(height, strideCols, CV_8UC4, data);
    // A view that hides the padding columns without copying pixels.
    const cv::Mat visible = strideCols == width ? rows : rows(cv::Rect(0, 0, width, height));
    const cv::Mat sized = rotate(limitSize(visible, maxDim), rotation);
    cv::Mat bgr;
    // `sized` may still point into `bytes` when nothing was scaled or rotated; the conversion
    // writes to a new matrix, so the result owns its pixels.
    cv::cvtColor(sized, bgr, conversion == 0 ? cv::COLOR_BGRA2BGR : cv::COLOR_RGBA2BGR);
    return bgr;
}

} // namespace tolvic::face_detection_tflite
