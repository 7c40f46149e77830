/*
 * Plays pictures and video files as if they came from a camera and follows the frames to their
 * users. A FileCameraService holds the frames, a CameraHelper opens a controller on it and passes
 * each frame on as a Qt signal, and the tests collect those frames or feed them to face enrolment.
 * Frames arrive only while the event loop runs, so the tests wait with processEventsUntil. The PNG
 * encoder is checked apart from this, on small hand-made images whose layout is right or wrong by
 * a byte.
 */
#include "backend/face/camera_helper.h"
#include "backend/face/camera_image_png.h"
#include "backend/face/face_recognition_service_impl.h"
#include "backend/face/file_camera_service.h"
#include "backend/logger.h"
#include "support/run_task.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// The environment variable takes precedence over the path compiled in, so the tests can run
// against a source tree in another place.
QString photoPath(const char *name)
{
    const QByteArray dir = qgetenv("TOLVIC_SOURCE_DIR");
    return (dir.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : QString::fromLocal8Bit(dir)) + QStringLiteral("/tests/fixtures/faces/")
           + QLatin1String(name);
}

// Gives the text of a TextException. Exceptions of other types are not caught and fail the test
// that called it.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const TextException &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

// Encodes BGR frames as an MPEG-4 video (4:2:0) in a Matroska file, as a camera recording would be.
void writeVideo(const QString &path, const std::vector<cv::Mat> &frames, int fps)
{
    // The function has to return void, since the ASSERT macros leave it with a plain return. It
    // needs at least one frame, and all frames must share the even width and height of the first,
    // because 4:2:0 halves both for the colour planes.
    AVFormatContext *out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "matroska", path.toUtf8().constData()), 0);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(codec, nullptr);
    AVStream *stream = avformat_new_stream(out, nullptr);
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    enc->width = frames.front().cols;
    enc->height = frames.front().rows;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the frame index can serve as the timestamp: at 25 fps, frame 5 is
    // shown at 0.2 seconds.
    enc->time_base = AVRational{1, fps};
    enc->bit_rate = 2000000;
    // Such a container keeps the codec headers in its own header and not in the stream. The flag
    // has to be set before the encoder is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_GE(avcodec_open2(enc, codec, nullptr), 0);
    // Copied after opening, because only then does the encoder context hold the codec headers that
    // the file needs.
    avcodec_parameters_from_context(stream->codecpar, enc);
    stream->time_base = enc->time_base;
    ASSERT_GE(avio_open(&out->pb, path.toUtf8().constData(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket *packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(enc, packet) == 0) {
            // Writing the header may replace the stream's time base with one the container
            // prefers, so packet times are converted here. With a millisecond base, frame 3 at 25
            // fps becomes 120.
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // Takes over the packet's data and leaves the packet blank, so the same one can be
            // filled again.
            av_interleaved_write_frame(out, packet);
        }
    };
    AVFrame *frame = av_frame_alloc();
    frame->format = enc->pix_fmt;
    frame->width = enc->width;
    frame->height = enc->height;
    // Alignment 0 lets FFmpeg choose, so a row in the buffer may be longer than the picture is
    // wide. This is why the planes are copied row by row using linesize.
    av_frame_get_buffer(frame, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        cv::Mat i420;
        // The result is one block with the Y plane first, then U, then V. For 640 × 480 that is
        // 307200 bytes of Y and 76800 each of U and V.
        cv::cvtColor(frames[i], i420, cv::COLOR_BGR2YUV_I420);
        // The encoder may still hold the previous picture's buffer; this gives the frame a buffer
        // of its own before it is overwritten.
        av_frame_make_writable(frame);
        const int w = enc->width;
        const int h = enc->height;
        const uchar *src = i420.data;
        for (int r = 0; r < h; ++r)
            std::memcpy(frame->data[0] + r * frame->linesize[0], src + r * w, static_cast<size_t>(w));
        src += w * h;
        for (int p = 1; p <= 2; ++p) {
            for (int r = 0; r < h / 2; ++r)
                std::memcpy(frame->data[p] + r * frame->linesize[p], src + r * (w / 2), static_cast<size_t>(w / 2));
            src += (w / 2) * (h / 2);
        }
        frame->pts = static_cast<int64_t>(i);
        avcodec_send_frame(enc, frame);
        drain();
    }
    // A null frame tells the encoder that no more input follows. The packets it still holds then
    // come out in the last drain, which must run before the trailer is written.
    avcodec_send_frame(enc, nullptr);
    drain();
    av_write_trailer(out);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    // The file handle hangs on the format context, so it is closed before the context is freed.
    avio_closep(&out->pb);
    avformat_free_context(out);
}

std::vector<cv::Mat> movingAstronaut(int count)
{
    const cv::Mat photo = cv::imread(photoPath("astronaut.jpg").toStdString());
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        // Turns each picture one degree further: for 12 frames the angles run from -6 to 5.
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(256, 256), i - count / 2.0, 0.7);
        // Moves the rotation centre (256, 256) to (320 + 3i, 240), the middle of the 640 × 480
        // picture for the first frame and 33 pixels to the right of it for the twelfth.
        m.at<double>(0, 2) += 64 + 3 * i;
        m.at<double>(1, 2) -= 16;
        // Declared inside the loop because copies of a cv::Mat share their pixels; with one Mat
        // for all rounds, the stored frames would show the same picture.
        cv::Mat frame;
        cv::warpAffine(photo, frame, m, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(90, 90, 90));
        frames.push_back(frame);
    }
    return frames;
}

} // namespace

TEST(CameraHelper, StreamsFramesUntilDisposed)
{
    auto cameras = std::make_shared<FileCameraService>(
        FileCameraService::framesFromImages({photoPath("astronaut.jpg"), photoPath("cameraman.jpg")}), 50);
    CameraHelper helper(cameras);
    std::vector<CameraImage> received;
    QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &image) { received.push_back(image); });
    test::runSync(helper.initialize());
    EXPECT_TRUE(helper.isInitialized());
    EXPECT_EQ(cameras->openControllers(), 1);
    test::runSync(helper.initialize()); // already initialised: nothing happens
    EXPECT_EQ(cameras->openControllers(), 1);
    ASSERT_TRUE(test::processEventsUntil([&] { return received.size() >= 4; }));
    EXPECT_EQ(received[0].formatRaw, QStringLiteral("BGRA"));
    EXPECT_EQ(received[0].width, 512);
    EXPECT_EQ(received[1].width, 384); // the pictures in turn

    test::runSync(helper.dispose());
    EXPECT_TRUE(helper.isDisposed());
    EXPECT_EQ(cameras->openControllers(), 0);
    const size_t count = received.size();
    // The condition never holds, so this just runs the event loop up to the limit and gives a late
    // frame the chance to arrive.
    test::processEventsUntil([] { return false; }, 100);
    EXPECT_EQ(received.size(), count);  // nothing after disposal
    test::runSync(helper.initialize()); // disposed is final
    EXPECT_FALSE(helper.isInitialized());
    EXPECT_EQ(cameras->openControllers(), 0);
}

// Another scene before the lens: every open camera plays the new frames from their first, on its
// next frame; a camera opened later plays them too; nothing to show is refused.
TEST(FileCamera, ShowPutsOtherFramesBeforeEveryCamera)
{
    // The pictures are 512, 384 and 160 wide, so the width alone tells which one a camera
    // delivered.
    const std::vector<CameraImage> two = FileCameraService::framesFromImages({photoPath("astronaut.jpg"), photoPath("cameraman.jpg")});
    const std::vector<CameraImage> messi = FileCameraService::framesFromImages({photoPath("messi_face.jpg")});
    auto cameras = std::make_shared<FileCameraService>(two, 100);
    CameraHelper first(cameras);
    CameraHelper second(cameras);
    std::vector<int> widthsFirst;
    std::vector<int> widthsSecond;
    QObject::connect(&first, &CameraHelper::image, &first, [&](const CameraImage &image) { widthsFirst.push_back(image.width); });
    QObject::connect(&second, &CameraHelper::image, &second, [&](const CameraImage &image) { widthsSecond.push_back(image.width); });
    test::runSync(first.initialize());
    test::runSync(second.initialize());
    ASSERT_TRUE(test::processEventsUntil([&] { return widthsFirst.size() >= 3 && widthsSecond.size() >= 3; }));
    EXPECT_EQ(widthsFirst[0], 512);
    EXPECT_EQ(widthsFirst[1], 384);

    cameras->show(messi);
    // No events run between show and these two lines, so every frame from this index on was
    // delivered after the change.
    const size_t shownAt = widthsFirst.size();
    const size_t shownAtSecond = widthsSecond.size();
    ASSERT_TRUE(test::processEventsUntil([&] { return widthsFirst.size() >= shownAt + 3 && widthsSecond.size() >= shownAtSecond + 3; }));
    for (size_t i = shownAt; i < widthsFirst.size(); ++i)
        EXPECT_EQ(widthsFirst[i], 160) << i;
    for (size_t i = shownAtSecond; i < widthsSecond.size(); ++i)
        EXPECT_EQ(widthsSecond[i], 160) << i;

    // Back to the first reel: from its first frame again.
    cameras->show(two);
    const size_t backAt = widthsFirst.size();
    ASSERT_TRUE(test::processEventsUntil([&] { return widthsFirst.size() >= backAt + 2; }));
    EXPECT_EQ(widthsFirst[backAt], 512);
    EXPECT_EQ(widthsFirst[backAt + 1], 384);

    EXPECT_THROW(cameras->show({}), CameraException);
    test::runSync(first.dispose());
    test::runSync(second.dispose());
    CameraHelper later(cameras);
    std::vector<int> widthsLater;
    QObject::connect(&later, &CameraHelper::image, &later, [&](const CameraImage &image) { widthsLater.push_back(image.width); });
    test::runSync(later.initialize());
    ASSERT_TRUE(test::processEventsUntil([&] { return !widthsLater.empty(); }));
    EXPECT_EQ(widthsLater[0], 512);
    test::runSync(later.dispose());
}

TEST(CameraHelper, NoCameraOrARefusedCameraFailsAfterLogging)
{
    std::vector<LogEvent> lines;
    // The sink refers to a local vector, so it has to be removed again before the test ends.
    logger().setSink([&](const LogEvent &event) { lines.push_back(event); });
    const LogLevel before = Logger::level();
    Logger::setLevel(LogLevel::trace);

    // A service without frames stands for a machine with no camera.
    CameraHelper none(std::make_shared<FileCameraService>(std::vector<CameraImage>{}));
    EXPECT_EQ(failureOf(none.initialize()), QStringLiteral("Unable to access webcam!"));
    EXPECT_FALSE(none.isInitialized());

    auto cameras = std::make_shared<FileCameraService>(FileCameraService::framesFromImages({photoPath("astronaut.jpg")}));
    cameras->failNextOpen(true);
    CameraHelper refused(cameras);
    EXPECT_EQ(failureOf(refused.initialize()), QStringLiteral("Unable to access webcam!"));
    EXPECT_EQ(cameras->openControllers(), 0);

    // Level and sink are put back before the ASSERT below, which would leave the test early and
    // skip them.
    Logger::setLevel(before);
    logger().setSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, QStringLiteral("Error while trying to access webcam"));
    EXPECT_EQ(lines[0].level, LogLevel::error);
    // The caller gets the same general message in both cases; the actual cause is found only in
    // the log.
    EXPECT_TRUE(lines[1].error.contains(QLatin1String("The camera is in use")));

    EXPECT_THROW(FileCameraService::framesFromImages({photoPath("missing.jpg")}), CameraException);
}

TEST(FileCamera, VideoFramesReachTheFaceService)
{
    QTemporaryDir dir;
    const QString video = dir.filePath(QStringLiteral("walk.mkv"));
    writeVideo(video, movingAstronaut(12), 25);
    const std::vector<CameraImage> frames = FileCameraService::framesFromVideo(video);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(frames[0].formatRaw, QStringLiteral("I420"));
    EXPECT_EQ(frames[0].planes.size(), 3u);
    EXPECT_EQ(frames[0].width, 640);
    // The second argument limits how many frames are read, here 5 of the 12.
    EXPECT_EQ(FileCameraService::framesFromVideo(video, 5).size(), 5u);
    EXPECT_THROW(FileCameraService::framesFromVideo(photoPath("missing.mkv")), CameraException);

    // The camera's frames, as a screen receives them (one frame in flight, the others dropped),
    // enrol the user; a later frame verifies.
    auto cameras = std::make_shared<FileCameraService>(frames, 60);
    CameraHelper helper(cameras);
    FaceRecognitionServiceImpl service([]() {
        // The detector asks for its model files by name through this function; a file that cannot
        // be opened gives empty bytes.
        return face_detection_tflite::FaceDetector::create([](const QString &name) {
            const QByteArray dir = qgetenv("TOLVIC_SOURCE_DIR");
            QFile file((dir.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : QString::fromLocal8Bit(dir)) + QStringLiteral("/assets/models/")
                       + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        });
    });
    service.init();
    service.resetEnrollment();
    bool busy = false;
    int accepted = 0;
    int dropped = 0;
    std::optional<QString> faceData;
    // Takes the image by value, because the signal's reference may be gone by the time the
    // coroutine resumes. The coroutine uses the locals above through this lambda, so both have to
    // outlive it.
    auto step = [&](CameraImage image) -> QCoro::Task<> {
        const EnrollResult result = co_await service.enroll(std::move(image));
        if (std::holds_alternative<EnrollProgress>(result))
            ++accepted;
        if (const auto *complete = std::get_if<EnrollComplete>(&result))
            faceData = complete->faceData;
        busy = false;
    };
    std::vector<QCoro::Task<>> running;
    QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &image) {
        // Frames are also dropped once enrolment is complete, so no later result can disturb the
        // finished face data.
        if (busy || faceData) {
            ++dropped;
            return;
        }
        busy = true;
        running.push_back(step(image));
    });
    test::runSync(helper.initialize());
    ASSERT_TRUE(test::processEventsUntil([&] { return faceData.has_value(); }, 60000));
    test::runSync(helper.dispose());
    // Lets an enrolment step still under way finish before the locals it writes to go out of
    // scope.
    test::processEventsUntil([&] { return !busy; });
    // 19 frames report progress and the next one completes the enrolment. That is more than the 12
    // frames of the video, so the camera has to play it again from the start.
    EXPECT_EQ(accepted, 19);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(test::runSync(service.verify(frames[7], *faceData)).status, FaceVerificationStatus::match);
}

TEST(CameraImagePng, LayoutRulesAndChannelOrder)
{
    // 2 × 2 pixels, 16 bytes per row: 24 bytes are enough (8 for the last row), 23 are not.
    QByteArray bytes(24, '\0');
    bytes[0] = char(255); // first pixel: first byte full
    bytes[3] = char(255); // opaque
    // The numbers in the plane are the bytes per pixel and the bytes per row.
    CameraImage rgba{QStringLiteral("RGBA"), 2, 2, {{bytes, 4, 16}}};
    const std::optional<QByteArray> png = encodeCameraImageToPng(rgba);
    ASSERT_TRUE(png.has_value());
    QImage decoded = QImage::fromData(*png, "PNG");
    EXPECT_EQ(decoded.size(), QSize(2, 2));
    EXPECT_EQ(decoded.pixelColor(0, 0), QColor(255, 0, 0, 255));
    CameraImage bgra = rgba;
    bgra.formatRaw = QStringLiteral("BGRA");
    // The same bytes under the other name: the full first byte is now blue instead of red.
    EXPECT_EQ(QImage::fromData(*encodeCameraImageToPng(bgra), "PNG").pixelColor(0, 0), QColor(0, 0, 255, 255));

    CameraImage shortPlane{QStringLiteral("RGBA"), 2, 2, {{QByteArray(23, '\0'), 4, 16}}};
    EXPECT_FALSE(encodeCameraImageToPng(shortPlane).has_value());
    // There are plenty of bytes, but a row of 7 cannot hold two pixels of 4 bytes each.
    CameraImage narrowRows{QStringLiteral("RGBA"), 2, 2, {{QByteArray(64, '\0'), 4, 7}}};
    EXPECT_FALSE(encodeCameraImageToPng(narrowRows).has_value());
    EXPECT_FALSE(encodeCameraImageToPng(CameraImage{QStringLiteral("RGBA"), 0, 2, {{QByteArray(64, '\0'), 4, 8}}}).has_value());
    EXPECT_FALSE(encodeCameraImageToPng(CameraImage{QStringLiteral("RGBA"), 2, 2, {}}).has_value());

    // 4:2:0 video, as most cameras and the video files deliver it: pure red (BT.601, limited
    // range) in three planes (I420) and in two (NV12); a chroma plane too short gives nothing.
    const QByteArray luma(4, char(81));
    const CameraImage i420{QStringLiteral("I420"), 2, 2, {{luma, 1, 2}, {QByteArray(1, char(90)), 1, 1}, {QByteArray(1, char(240)), 1, 1}}};
    // NV12 keeps U and V side by side in one plane; \x5a and \xf0 are the same 90 and 240 as
    // above.
    const CameraImage nv12{QStringLiteral("NV12"), 2, 2, {{luma, 1, 2}, {QByteArray("\x5a\xf0", 2), 2, 2}}};
    for (const CameraImage &video : {i420, nv12}) {
        SCOPED_TRACE(video.formatRaw.toStdString());
        const std::optional<QByteArray> encoded = encodeCameraImageToPng(video);
        ASSERT_TRUE(encoded.has_value());
        // The last pixel shares the single chroma sample of the 2 × 2 block, so this also checks
        // that the sample is spread over the whole block.
        const QColor red = QImage::fromData(*encoded, "PNG").pixelColor(1, 1);
        EXPECT_GE(red.red(), 250);
        EXPECT_LE(red.green(), 5);
        EXPECT_LE(red.blue(), 5);
        EXPECT_EQ(red.alpha(), 255);
    }
    // The chroma row needs two bytes, U and V, and only the first is there.
    const CameraImage noChroma{QStringLiteral("NV12"), 2, 2, {{luma, 1, 2}, {QByteArray(1, char(90)), 2, 2}}};
    EXPECT_FALSE(encodeCameraImageToPng(noChroma).has_value());
}
