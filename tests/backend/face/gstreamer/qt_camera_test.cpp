#include "backend/face/camera_helper.h"
#include "backend/face/qt_camera_service.h"
#include "face_detection_tflite/camera_frame.h"
#include "support/run_task.h"

#include <QFile>
#include <QMediaDevices>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(test::processEventsUntil([&] { return frames.size() >= 5; }, 15000));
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
