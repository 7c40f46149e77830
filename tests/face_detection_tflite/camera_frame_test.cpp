/*
 * Builds synthetic camera images in known colours, packs them into frames and turns those back
 * into BGR, so that a wrong plane order, row padding or channel order shows up as a pixel
 * difference. Helpers lay out 4-byte or 4:2:0 planes from an OpenCV image;
 * prepareCameraFrameFromImage or prepareCameraFrame then picks a conversion and a column stride,
 * and cameraFrameToBgr consumes both. Other tests call the row copy directly or hand
 * cameraFrameToBgr frames with inconsistent fields. Frames carry all state from step to step, so
 * the tests don't depend on their order.
 */
#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_errors.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace tolvic::face_detection_tflite;

namespace {

// A BGR image with smooth colour ramps (chroma subsampling keeps such images close).
cv::Mat testImage(int width, int height)
{
    // The ramps keep each channel between 40 and 200, so the casts to uchar can't wrap. At width
    // 64, blue runs from 40 to 197 and red from 200 down to 102.
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + x * 160 / width), static_cast<uchar>(60 + y * 120 / height),
                                                  static_cast<uchar>(200 - x * 100 / width));
    }
    return image;
}

// A one-plane 4-byte image with `padding` extra bytes per row.
CameraImage fourByteImage(const cv::Mat &bgr, int colourCode, const QString &format, int padding)
{
    cv::Mat four;
    cv::cvtColor(bgr, four, colourCode);
    const int rowBytes = bgr.cols * 4 + padding;
    // Padding is filled with 0x7f rather than zero, so a reader that takes padding for pixels
    // yields visible grey values. Only the first cols * 4 bytes of a row are overwritten below.
    QByteArray bytes(static_cast<qsizetype>(rowBytes) * bgr.rows, '\x7f');
    for (int y = 0; y < bgr.rows; ++y)
        std::memcpy(bytes.data() + static_cast<qsizetype>(y) * rowBytes, four.ptr(y), static_cast<size_t>(bgr.cols) * 4);
    return CameraImage{format, bgr.cols, bgr.rows, {CameraImagePlane{bytes, 4, rowBytes}}};
}

// Planes of a 4:2:0 image as cameras deliver them, each row padded to `stride` bytes.
CameraImage yuvImage(const cv::Mat &bgr, YuvLayout layout, int stride)
{
    // OpenCV writes I420 as one continuous buffer: full-size Y, then quarter-size U, then
    // quarter-size V. For 64 × 48, U starts at byte 3072 and V at 3840. Width and height must be
    // even for these offsets to hold.
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols;
    const int h = bgr.rows;
    const uchar *y = i420.data;
    const uchar *u = y + w * h;
    const uchar *v = u + (w / 2) * (h / 2);
    // The callback is asked only for the rowBytes real samples of a row; the rest of the stride
    // stays zero. It returns one byte for a row and column, which lets the same loop write plain
    // and interleaved planes.
    auto plane = [](int rows, int rowBytes, int strideBytes, auto pixel) {
        QByteArray bytes(static_cast<qsizetype>(rows) * strideBytes, '\0');
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < rowBytes; ++c)
                bytes[static_cast<qsizetype>(r) * strideBytes + c] = static_cast<char>(pixel(r, c));
        return bytes;
    };
    CameraImage image{QStringLiteral("YUV"), w, h, {}};
    image.planes.push_back({plane(h, w, stride, [&](int r, int c) { return y[r * w + c]; }), 1, stride});
    if (layout == YuvLayout::i420) {
        image.planes.push_back({plane(h / 2, w / 2, stride / 2, [&](int r, int c) { return u[r * (w / 2) + c]; }), 1, stride / 2});
        image.planes.push_back({plane(h / 2, w / 2, stride / 2, [&](int r, int c) { return v[r * (w / 2) + c]; }), 1, stride / 2});
    } else if (layout == YuvLayout::nv12) {
        // Even columns take U and odd columns V, both from chroma column c / 2: columns 6 and 7
        // hold U and V of sample 3.
        image.planes.push_back(
            {plane(h / 2, w, stride, [&](int r, int c) { return c % 2 == 0 ? u[r * (w / 2) + c / 2] : v[r * (w / 2) + c / 2]; }), 2,
             stride});
    } else {
        // Android-style: U and V planes that view one interleaved V, U buffer (pixel stride 2).
        QByteArray vu = plane(h / 2, w, stride, [&](int r, int c) { return c % 2 == 0 ? v[r * (w / 2) + c / 2] : u[r * (w / 2) + c / 2]; });
        // Dropping the first byte makes the U plane begin on a U sample while keeping the same row
        // stride. It is therefore one byte shorter than the V plane: 1535 against 1536 bytes for
        // 64 × 48 at stride 64.
        image.planes.push_back({vu.mid(1), 2, stride});
        image.planes.push_back({vu, 2, stride});
    }
    return image;
}

double maxDifference(const cv::Mat &a, const cv::Mat &b)
{
    cv::Mat diff;
    // absdiff avoids the wrap or clipping that subtracting unsigned bytes would give. Reshaping to
    // one channel then makes the result the worst difference of any single channel value, not of a
    // whole pixel.
    cv::absdiff(a, b, diff);
    double max = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &max);
    return max;
}

cv::Mat convert(const CameraFrame &f, std::optional<int> rotation = std::nullopt, std::optional<int> maxDim = std::nullopt)
{
    // The conversion travels as a plain int, which is also what lets the malformed-field test pass
    // a code outside the enum.
    return cameraFrameToBgr(f.bytes, f.width, f.height, f.strideCols, static_cast<int>(f.conversion), rotation, maxDim);
}

template<typename F>
QString argumentError(F &&f)
{
    // Only FaceArgumentError is turned into text. Another exception type leaves this helper and
    // fails the calling test, so callers check the error's type as well as its presence.
    try {
        f();
    } catch (const FaceArgumentError &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(CameraFrame, EveryLayoutConvertsBackToTheSameImage)
{
    const cv::Mat bgr = testImage(64, 48);
    // The 4-byte cases merely reorder channels, so they must match exactly; the YUV cases lose
    // chroma detail and may differ by 6. With 40 bytes of padding a row has 64 * 4 + 40 = 296
    // bytes, or 74 columns. The YUV cases expect 64 columns even for source strides of 80 and 96,
    // because packing removes their padding.
    struct Case {
        const char *name;
        CameraImage image;
        CameraFrameConversion conversion;
        int strideCols;
        double tolerance;
    } cases[] = {
        {"BGRA", fourByteImage(bgr, cv::COLOR_BGR2BGRA, QStringLiteral("BGRA"), 0), CameraFrameConversion::bgra2bgr, 64, 0},
        {"RGBA", fourByteImage(bgr, cv::COLOR_BGR2RGBA, QStringLiteral("RGBA"), 0), CameraFrameConversion::rgba2bgr, 64, 0},
        {"RGBA padded rows", fourByteImage(bgr, cv::COLOR_BGR2RGBA, QStringLiteral("RGBA"), 40), CameraFrameConversion::rgba2bgr, 74, 0},
        {"NV12", yuvImage(bgr, YuvLayout::nv12, 80), CameraFrameConversion::yuv2bgrNv12, 64, 6},
        {"NV21", yuvImage(bgr, YuvLayout::nv21, 64), CameraFrameConversion::yuv2bgrNv21, 64, 6},
        {"I420", yuvImage(bgr, YuvLayout::i420, 96), CameraFrameConversion::yuv2bgrI420, 64, 6},
    };
    for (const Case &c : cases) {
        const std::optional<CameraFrame> frame = prepareCameraFrameFromImage(c.image);
        ASSERT_TRUE(frame.has_value()) << c.name;
        EXPECT_EQ(frame->conversion, c.conversion) << c.name;
        EXPECT_EQ(frame->strideCols, c.strideCols) << c.name;
        EXPECT_EQ(frame->width, 64) << c.name;
        const cv::Mat back = convert(*frame);
        // The size check must stop the test on a mismatch, since absdiff throws for images of
        // different sizes.
        ASSERT_EQ(back.size(), bgr.size()) << c.name;
        EXPECT_LE(maxDifference(back, bgr), c.tolerance) << c.name;
    }
}

TEST(CameraFrame, BgraFramesKeepRedAndBlue)
{
    // A pure red picture from a camera that delivers B, G, R, A bytes: converting it as R, G, B, A
    // would make it blue.
    const cv::Mat red(4, 4, CV_8UC3, cv::Scalar(0, 0, 255));
    // An RGBA image of this size would have identical plane strides, so the format text is what
    // tells the two apart.
    const std::optional<CameraFrame> frame = prepareCameraFrameFromImage(fourByteImage(red, cv::COLOR_BGR2BGRA, QStringLiteral("BGRA"), 0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->conversion, CameraFrameConversion::bgra2bgr);
    EXPECT_EQ(convert(*frame).at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 255));
}

TEST(CameraFrame, PlaneRulesAndPacking)
{
    // 640 × 480, 4 bytes per pixel: a row stride of 2560 gives 640 columns, 2600 gives 650.
    const QByteArray rgba(2600 * 480, '\0');
    EXPECT_EQ(prepareCameraFrame({{rgba, 4, 2560}}, 640, 480)->strideCols, 640);
    EXPECT_EQ(prepareCameraFrame({{rgba, 4, 2600}}, 640, 480)->strideCols, 650);
    EXPECT_EQ(convert(*prepareCameraFrame({{rgba, 4, 2600}}, 640, 480)).cols, 640);
    // One plane with fewer bytes per pixel, or no planes: no frame.
    EXPECT_FALSE(prepareCameraFrame({{rgba, 1, 640}}, 640, 480));
    EXPECT_FALSE(prepareCameraFrame({}, 640, 480));

    const QByteArray y(640 * 480, '\x10');
    const QByteArray uv(640 * 240, '\x80');
    const std::optional<CameraFrame> nv12 = prepareCameraFrame({{y, 1, 640}, {uv, 2, 640}}, 640, 480);
    ASSERT_TRUE(nv12);
    // Packed 4:2:0 takes one and a half bytes per pixel: 640 * 480 for Y plus 640 * 240 for
    // chroma, which is 640 * 720.
    EXPECT_EQ(nv12->bytes.size(), 640 * 720);
    EXPECT_EQ(nv12->conversion, CameraFrameConversion::yuv2bgrNv12);
    // Three planes: an interleaved U plane (pixel stride 2) gives NV21 from the V plane; else I420.
    const QByteArray u(320 * 240, '\x60');
    const QByteArray v(320 * 240, '\xa0');
    const QByteArray vInterleaved(640 * 240, '\xa0');
    EXPECT_EQ(prepareCameraFrame({{y, 1, 640}, {uv, 2, 640}, {vInterleaved, 2, 640}}, 640, 480)->conversion,
              CameraFrameConversion::yuv2bgrNv21);
    const std::optional<CameraFrame> i420 = prepareCameraFrame({{y, 1, 640}, {u, 1, 320}, {v, 1, 320}}, 640, 480);
    EXPECT_EQ(i420->conversion, CameraFrameConversion::yuv2bgrI420);
    // Distinct fill values show the plane order: the first U byte follows the 307200 Y bytes, and
    // the first V byte comes 76800 bytes later.
    EXPECT_EQ(i420->bytes.at(640 * 480), '\x60');
    EXPECT_EQ(i420->bytes.at(640 * 480 + 320 * 240), '\xa0');
    // Odd sizes are refused.
    EXPECT_FALSE(prepareCameraFrame({{QByteArray(641 * 480, '\0'), 1, 641}, {uv, 2, 642}}, 641, 480));
    // Zero is even, so a parity check alone would let this width through; it has to be refused as
    // well.
    EXPECT_FALSE(packYuv420(0, 480, {y, 1, 640}, {uv, 2, 640}, std::nullopt));
}

TEST(CameraFrame, ShortSourcePlaneLeavesZeros)
{
    // The target starts zeroed, because the copy leaves bytes it has no source for as they were.
    // Row 1 starts at source byte 6, so E and F are skipped as padding. The expected arrays need
    // explicit lengths because they contain zero bytes.
    QByteArray target(16, '\0');
    copyPlaneRows(target, 0, 4, 4, QByteArray("ABCDEFGHIJ", 10), 6); // rows start at 0 and 6; 12 and 18 lie beyond
    EXPECT_EQ(target, QByteArray("ABCDGHIJ\0\0\0\0\0\0\0\0", 16));
    QByteArray block(8, '\0');
    copyPlaneRows(block, 2, 3, 2, QByteArray("xyz"), 3); // one block, only as much as the source holds
    EXPECT_EQ(block, QByteArray("\0\0xyz\0\0\0", 8));
}

TEST(CameraFrame, SizeLimitAndRotation)
{
    const QByteArray rgba(640 * 480 * 4, '\x20');
    const CameraFrame frame{rgba, 640, 480, 640, CameraFrameConversion::rgba2bgr};
    // A limit of 320 halves both sides, while a limit of 800 doesn't enlarge the image. Rotation
    // codes 0 and 2 both swap width and height, so 0 is a quarter turn and only an absent value
    // means no rotation. In the last case the limit and the turn combine: 640 × 480 becomes 320 ×
    // 240, then 240 × 320.
    EXPECT_EQ(convert(frame, std::nullopt, 320).size(), cv::Size(320, 240));
    EXPECT_EQ(convert(frame, std::nullopt, 800).size(), cv::Size(640, 480));
    EXPECT_EQ(convert(frame, 2).size(), cv::Size(480, 640));
    const CameraFrame nv12{QByteArray(640 * 720, '\x40'), 640, 480, 640, CameraFrameConversion::yuv2bgrNv12};
    EXPECT_EQ(convert(nv12, 0, 320).size(), cv::Size(240, 320));
}

TEST(CameraFrame, MalformedFieldsFailWithoutReadingPastTheBuffer)
{
    // Rows are built so that one field is at fault. A stride of 700 needs 700 * 480 * 4 = 1344000
    // bytes but gets 1228800; the odd YUV buffer is long enough, so its size must be the reason;
    // and 16 bytes fit a 2 × 2 image of 4-byte pixels, leaving only the code, rotation or width to
    // reject.
    struct Case {
        const char *name;
        QByteArray bytes;
        int width, height, strideCols, conversion;
        std::optional<int> rotation;
    } cases[] = {
        {"short 4-byte buffer", QByteArray(640 * 479 * 4, '\0'), 640, 480, 640, 1, std::nullopt},
        {"stride below width", QByteArray(640 * 480 * 4, '\0'), 640, 480, 600, 0, std::nullopt},
        {"stride past the buffer", QByteArray(640 * 480 * 4, '\0'), 640, 480, 700, 0, std::nullopt},
        {"short YUV buffer", QByteArray(640 * 700, '\0'), 640, 480, 640, 2, std::nullopt},
        {"odd YUV size", QByteArray(641 * 721, '\0'), 641, 480, 641, 4, std::nullopt},
        {"conversion out of range", QByteArray(16, '\0'), 2, 2, 2, 5, std::nullopt},
        {"rotation out of range", QByteArray(16, '\0'), 2, 2, 2, 1, 3},
        {"zero size", QByteArray(16, '\0'), 0, 2, 2, 1, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_NE(
            argumentError([&] { cameraFrameToBgr(c.bytes, c.width, c.height, c.strideCols, c.conversion, c.rotation, std::nullopt); }),
            QStringLiteral("<no error>"))
            << c.name;
    }
}
