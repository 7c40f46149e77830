// Camera frames in the layouts webcams deliver, turned into the face path's image and its preview,
// against the same photo decoded to RGB by the image reader.
#include "backend/face/camera_image_png.h"
#include "backend/face/qt_camera_service.h"
#include "face_detection_tflite/camera_frame.h"
#include "support/picture_difference.h"

#include <QImage>
#include <QVideoFrame>
#include <QVideoFrameFormat>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tolvic::test {
namespace {

QString photoPath()
{
    return qEnvironmentVariable("TOLVIC_SOURCE_DIR", QStringLiteral(TOLVIC_SOURCE_DIR))
           + QStringLiteral("/tests/fixtures/faces/messi_face.jpg");
}

// 4:2:0 samples at an even size: chroma is half the width and half the height.
struct Yuv420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    uint8_t cu(int x, int row) const { return u[size_t(row / 2) * size_t(width / 2) + size_t(x / 2)]; }
    uint8_t cv(int x, int row) const { return v[size_t(row / 2) * size_t(width / 2) + size_t(x / 2)]; }
};

// The photo's own full-range samples as the JPEG decoder hands them over (what a webcam's MJPEG
// decoder gives), cropped to an even size and brought to 4:2:0.
std::optional<Yuv420> decodeJpegSamples(const QString &path)
{
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<Yuv420> out;
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0) {
        const AVCodec *codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, format->streams[0]->codecpar);
        if (avcodec_open2(decoder, codec, nullptr) >= 0 && av_read_frame(format, packet) >= 0 && avcodec_send_packet(decoder, packet) >= 0
            && avcodec_receive_frame(decoder, frame) >= 0) {
            const AVPixFmtDescriptor *layout = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
            if (layout != nullptr && !(layout->flags & AV_PIX_FMT_FLAG_RGB) && layout->nb_components >= 3 && layout->comp[0].depth == 8) {
                Yuv420 yuv;
                yuv.width = frame->width & ~1;
                yuv.height = frame->height & ~1;
                for (int row = 0; row < yuv.height; ++row)
                    for (int x = 0; x < yuv.width; ++x)
                        yuv.y.push_back(frame->data[0][row * frame->linesize[0] + x]);
                const int sx = layout->log2_chroma_w;
                const int sy = layout->log2_chroma_h;
                for (int row = 0; row < yuv.height; row += 2) {
                    for (int x = 0; x < yuv.width; x += 2) {
                        yuv.u.push_back(frame->data[1][(row >> sy) * frame->linesize[1] + (x >> sx)]);
                        yuv.v.push_back(frame->data[2][(row >> sy) * frame->linesize[2] + (x >> sx)]);
                    }
                }
                out = std::move(yuv);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

// Full-range samples as a camera in the limited (video) range would send them.
Yuv420 toVideoRange(Yuv420 yuv)
{
    for (uint8_t &s : yuv.y)
        s = uint8_t(std::lround(16 + s * 219.0 / 255.0));
    for (auto *plane : {&yuv.u, &yuv.v})
        for (uint8_t &s : *plane)
            s = uint8_t(std::lround(128 + (s - 128) * 224.0 / 255.0));
    return yuv;
}

QVideoFrame videoFrame(const Yuv420 &yuv, QVideoFrameFormat::PixelFormat pixelFormat, QVideoFrameFormat::ColorRange range)
{
    QVideoFrameFormat format(QSize(yuv.width, yuv.height), pixelFormat);
    format.setColorSpace(QVideoFrameFormat::ColorSpace_BT601);
    format.setColorRange(range);
    QVideoFrame frame(format);
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int row = 0; row < yuv.height; ++row) {
        uchar *luma = frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0);
        for (int x = 0; x < yuv.width; ++x) {
            const uint8_t y = yuv.y[size_t(row) * size_t(yuv.width) + size_t(x)];
            switch (pixelFormat) {
            case QVideoFrameFormat::Format_YUYV:
                luma[x * 2] = y;
                luma[x * 2 + 1] = (x % 2) == 0 ? yuv.cu(x, row) : yuv.cv(x, row);
                break;
            case QVideoFrameFormat::Format_UYVY:
                luma[x * 2 + 1] = y;
                luma[x * 2] = (x % 2) == 0 ? yuv.cu(x, row) : yuv.cv(x, row);
                break;
            default:
                luma[x] = y;
                if ((row % 2) != 0 || (x % 2) != 0)
                    break;
                if (pixelFormat == QVideoFrameFormat::Format_NV12) {
                    uchar *chroma = frame.bits(1) + qsizetype(row / 2) * frame.bytesPerLine(1);
                    chroma[x] = yuv.cu(x, row);
                    chroma[x + 1] = yuv.cv(x, row);
                } else {
                    frame.bits(1)[qsizetype(row / 2) * frame.bytesPerLine(1) + x / 2] = yuv.cu(x, row);
                    frame.bits(2)[qsizetype(row / 2) * frame.bytesPerLine(2) + x / 2] = yuv.cv(x, row);
                }
            }
        }
    }
    frame.unmap();
    return frame;
}

TEST(CameraFrame, EveryWebcamLayoutAndRangeGivesThePhotoAsTheImageReaderDecodesIt)
{
    const std::optional<Yuv420> full = decodeJpegSamples(photoPath());
    ASSERT_TRUE(full.has_value());
    const Yuv420 video = toVideoRange(*full);
    const QImage reference = QImage(photoPath()).copy(0, 0, full->width, full->height).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(reference.isNull());

    using F = QVideoFrameFormat;
    struct Case {
        const char *name;
        F::PixelFormat format;
        F::ColorRange range;
        const Yuv420 *samples;
    };
    const Case cases[] = {
        // Raw webcam output, in the video range, with the range stated or not.
        {"YUYV video", F::Format_YUYV, F::ColorRange_Video, &video},
        {"YUYV unstated", F::Format_YUYV, F::ColorRange_Unknown, &video},
        {"UYVY video", F::Format_UYVY, F::ColorRange_Video, &video},
        {"NV12 video", F::Format_NV12, F::ColorRange_Video, &video},
        {"NV12 unstated", F::Format_NV12, F::ColorRange_Unknown, &video},
        {"I420 video", F::Format_YUV420P, F::ColorRange_Video, &video},
        // Decoded MJPEG and other full-range sources, which state their range.
        {"I420 full", F::Format_YUV420P, F::ColorRange_Full, &*full},
        {"NV12 full", F::Format_NV12, F::ColorRange_Full, &*full},
        {"YUYV full", F::Format_YUYV, F::ColorRange_Full, &*full},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVideoFrame frame = videoFrame(*c.samples, c.format, c.range);
        ASSERT_TRUE(frame.isValid());
        const CameraImage image = cameraImageFromVideoFrame(frame);
        ASSERT_EQ(image.width, full->width);
        ASSERT_EQ(image.height, full->height);
        const QImage picture = cameraImageToQImage(image);
        ASSERT_EQ(picture.size(), reference.size());
        const test::PictureDifference d = test::pictureDifference(picture, reference);
        // The reader smooths chroma where the frames repeat it, and the video range loses a little
        // precision: a few levels on average, and no shift in brightness.
        EXPECT_LT(d.meanAbs, 5.0) << "mean difference " << d.meanAbs;
        EXPECT_LT(std::abs(d.meanSigned), 2.5) << "brightness shift " << d.meanSigned;

        // The face detector converts the same image on its own.
        const auto prepared = face_detection_tflite::prepareCameraFrameFromImage(image);
        ASSERT_TRUE(prepared.has_value());
        const cv::Mat bgr =
            face_detection_tflite::cameraFrameToBgr(prepared->bytes, prepared->width, prepared->height, prepared->strideCols,
                                                    static_cast<int>(prepared->conversion), std::nullopt, std::nullopt);
        ASSERT_EQ(bgr.cols, reference.width());
        ASSERT_EQ(bgr.rows, reference.height());
        const test::PictureDifference detector = test::pictureDifference(test::pictureOfBgr(bgr), reference);
        EXPECT_LT(detector.meanAbs, 5.0) << "detector's mean difference " << detector.meanAbs;
        EXPECT_LT(std::abs(detector.meanSigned), 2.5) << "detector's brightness shift " << detector.meanSigned;
    }
}

} // namespace
} // namespace tolvic::test
