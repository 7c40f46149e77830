#include "backend/face/camera_helper.h"
#include "backend/face/camera_image_png.h"
#include "backend/face/qt_camera_service.h"
#include "face_detection_tflite/camera_frame.h"
#include "support/run_task.h"
#include "support/picture_difference.h"

#include <QFile>
#include <QImage>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

// GStreamer keeps process-wide caches it never frees; they are not this program's leaks.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

using namespace tolvic;

TEST(QtCamera, GStreamerDeviceIsListedAndStreamsThePicture)
{
    // The plug-in sits beside this program; the picture is a 640 × 480 PNG of one colour.
    const QString dir = QCoreApplication::applicationDirPath();
    qputenv("GST_PLUGIN_PATH", QFile::encodeName(dir + QStringLiteral("/gst-test-camera")));
    qputenv("TOLVIC_TEST_CAMERA_PNG", QFile::encodeName(QStringLiteral(TOLVIC_TEST_CAMERA_PNG)));

    auto cameras = std::make_shared<QtCameraService>();
    const std::vector<CameraDescription> listed = test::runSync(cameras->availableCameras());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().name, QStringLiteral("Tolvic test camera"));

    CameraHelper helper(cameras);
    std::vector<CameraImage> frames;
    QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &image) { frames.push_back(image); });
    test::runSync(helper.initialize());
    ASSERT_TRUE(test::processEventsUntil([&] { return frames.size() >= 5; }, 120000));
    test::runSync(helper.dispose());

    const CameraImage &image = frames.back();
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 480);
    const std::optional<face_detection_tflite::CameraFrame> frame = face_detection_tflite::prepareCameraFrameFromImage(image);
    ASSERT_TRUE(frame.has_value()) << image.formatRaw.toStdString();
    const cv::Mat bgr = face_detection_tflite::cameraFrameToBgr(frame->bytes, frame->width, frame->height, frame->strideCols,
                                                                static_cast<int>(frame->conversion), std::nullopt, std::nullopt);
    // The picture is pure orange (R 255, G 128, B 0): colour conversion and channel order survived.
    const cv::Vec3b pixel = bgr.at<cv::Vec3b>(240, 320);
    EXPECT_NEAR(pixel[2], 255, 6) << image.formatRaw.toStdString();
    EXPECT_NEAR(pixel[1], 128, 6) << image.formatRaw.toStdString();
    EXPECT_NEAR(pixel[0], 0, 6) << image.formatRaw.toStdString();
}

// A user opens the camera several times in one run (the gate, the face check, re-enrolment): each
// opening streams, not only the first. One service for all, as the program keeps it.
TEST(QtCamera, TheCameraOpenedAgainInOneProcessStreamsEachTime)
{
    qputenv("GST_PLUGIN_PATH", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/gst-test-camera")));
    qputenv("TOLVIC_TEST_CAMERA_PNG", QFile::encodeName(QStringLiteral(TOLVIC_TEST_CAMERA_PNG)));

    auto cameras = std::make_shared<QtCameraService>();
    for (int opening = 1; opening <= 4; ++opening) {
        SCOPED_TRACE(opening);
        CameraHelper helper(cameras);
        size_t frames = 0;
        QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &) { ++frames; });
        test::runSync(helper.initialize());
        const bool streamed = test::processEventsUntil([&] { return frames >= 5; }, 120000);
        test::runSync(helper.dispose());
        ASSERT_TRUE(streamed) << "opening " << opening << " delivered " << frames << " frames";
    }
}

// A listener slow with each picture (a face check on a loaded machine takes that long) only
// thins the pictures out: the camera goes on streaming.
TEST(QtCamera, TheCameraGoesOnStreamingPastASlowListener)
{
    qputenv("GST_PLUGIN_PATH", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/gst-test-camera")));
    qputenv("TOLVIC_TEST_CAMERA_PNG", QFile::encodeName(QStringLiteral(TOLVIC_TEST_CAMERA_PNG)));

    CameraHelper helper(std::make_shared<QtCameraService>());
    size_t frames = 0;
    QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &) {
        ++frames;
        QThread::msleep(500);
    });
    test::runSync(helper.initialize());
    const bool streamed = test::processEventsUntil([&] { return frames >= 5; }, 120000);
    test::runSync(helper.dispose());
    ASSERT_TRUE(streamed) << "the camera delivered " << frames << " frames";
}

// A face photo through the camera: the preview and the face path get the photo back, pixel by
// pixel, not a brighter or posterised picture.
TEST(QtCamera, APhotoThroughTheGStreamerDeviceComesOutAsThePhoto)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath(QStringLiteral("face.png"));
    const QImage reference = QImage(QStringLiteral(TOLVIC_TEST_FACE_PHOTO))
                                 .scaled(640, 480, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(reference.size(), QSize(640, 480));
    ASSERT_TRUE(reference.save(png));
    qputenv("GST_PLUGIN_PATH", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/gst-test-camera")));
    qputenv("TOLVIC_TEST_CAMERA_PNG", QFile::encodeName(png));
    // The device's layouts are read once a process: each YUV layout a webcam offers alone is
    // checked by this program run again, its device offering only that one (no frame otherwise).
    const QByteArray offered = qgetenv("TOLVIC_TEST_CAMERA_FORMAT");
    if (offered.isEmpty()) {
        for (const char *layout : {"NV12", "I420", "YUY2", "UYVY"}) {
            SCOPED_TRACE(layout);
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TOLVIC_TEST_CAMERA_FORMAT"), QString::fromLatin1(layout));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--gtest_filter=QtCamera.APhotoThroughTheGStreamerDeviceComesOutAsThePhoto")});
            ASSERT_TRUE(child.waitForFinished(240000));
            EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        }
    }

    auto cameras = std::make_shared<QtCameraService>();
    CameraHelper helper(cameras);
    std::vector<CameraImage> frames;
    QObject::connect(&helper, &CameraHelper::image, &helper, [&](const CameraImage &image) { frames.push_back(image); });
    test::runSync(helper.initialize());
    ASSERT_TRUE(test::processEventsUntil([&] { return frames.size() >= 3; }, 120000));
    test::runSync(helper.dispose());

    const CameraImage &image = frames.back();
    const QImage picture = cameraImageToQImage(image);
    ASSERT_EQ(picture.size(), reference.size()) << image.formatRaw.toStdString();
    const test::PictureDifference preview = test::pictureDifference(picture, reference);
    EXPECT_LT(preview.meanAbs, 5.0) << image.formatRaw.toStdString();
    EXPECT_LT(std::abs(preview.meanSigned), 2.5) << image.formatRaw.toStdString();

    // The detector's own conversion of the same frame.
    const std::optional<face_detection_tflite::CameraFrame> frame = face_detection_tflite::prepareCameraFrameFromImage(image);
    ASSERT_TRUE(frame.has_value()) << image.formatRaw.toStdString();
    const cv::Mat bgr = face_detection_tflite::cameraFrameToBgr(frame->bytes, frame->width, frame->height, frame->strideCols,
                                                                static_cast<int>(frame->conversion), std::nullopt, std::nullopt);
    ASSERT_EQ(bgr.cols, reference.width());
    ASSERT_EQ(bgr.rows, reference.height());
    EXPECT_LT(test::pictureDifference(test::pictureOfBgr(bgr), reference).meanAbs, 5.0) << image.formatRaw.toStdString();
}
