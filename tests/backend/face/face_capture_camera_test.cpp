/*
 * Runs a FaceCaptureCamera against a camera service that replays one photo at 30 frames per
 * second, and checks throttling, pausing, restarts, opening failures and still pictures. A
 * Recorder supplies the settings, and its callbacks store what the view reports. The camera works
 * asynchronously, so the tests pump the event loop until a condition holds and then look at the
 * stored values. The recorder is declared before the view it serves, because the callbacks point
 * into it and it must live longer.
 */
#include "backend/face/face_capture_camera.h"
#include "backend/face/file_camera_service.h"
#include "support/run_task.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

QString photoPath(const char *name)
{
    // An unset and an empty variable both read as an empty array, so either one falls back to the
    // directory compiled in through the macro.
    const QByteArray dir = qgetenv("TOLVIC_SOURCE_DIR");
    return (dir.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : QString::fromLocal8Bit(dir)) + QStringLiteral("/tests/fixtures/faces/")
           + QLatin1String(name);
}

std::shared_ptr<FileCameraService> camera30fps()
{
    return std::make_shared<FileCameraService>(FileCameraService::framesFromImages({photoPath("astronaut.jpg")}), 30);
}

void wait(int ms)
{
    // The condition is never true, so this runs for the whole time while timers and callbacks keep
    // firing. A plain sleep would stop the camera as well.
    test::processEventsUntil([] { return false; }, ms);
}

// The callbacks made by settings() capture this object's address, so it must not be moved or
// destroyed while a view still holds them.
struct Recorder {
    std::vector<qint64> frameTimes;
    std::vector<std::optional<QString>> errors;
    std::vector<bool> ready;
    QElapsedTimer clock;

    // QElapsedTimer gives no defined time before start(), and a callback may read it at any moment
    // from now on.
    Recorder() { clock.start(); }

    // Settings made by repeated calls write into the same lists, so a test can swap settings on a
    // running view and still see one continuous record.
    FaceCaptureCamera::Settings settings(bool streamFrames, std::chrono::milliseconds interval = 200ms)
    {
        FaceCaptureCamera::Settings s;
        s.streamFrames = streamFrames;
        s.frameInterval = interval;
        s.onFrame = [this](const CameraImage &) { frameTimes.push_back(clock.elapsed()); };
        s.onError = [this](std::optional<QString> error) { errors.push_back(error); };
        s.onCameraReady = [this](bool ok) { ready.push_back(ok); };
        return s;
    }
};

} // namespace

TEST(FaceCaptureCamera, FramesAreThrottledToTheInterval)
{
    auto cameras = camera30fps();
    Recorder recorder;
    FaceCaptureCamera view(cameras, recorder.settings(true));
    ASSERT_TRUE(test::processEventsUntil([&] { return !recorder.frameTimes.empty(); }));
    EXPECT_EQ(view.viewState(), FaceCaptureCamera::ViewState::preview);
    EXPECT_EQ(view.statusText(), QStringLiteral("Capturing frames..."));
    EXPECT_EQ(recorder.ready, std::vector<bool>{true});
    // Counting from the first frame keeps the time spent opening the camera out of the measured
    // second.
    const qint64 first = recorder.frameTimes.front();
    test::processEventsUntil([&] { return recorder.clock.elapsed() > first + 1000; }, 3000);
    // The first image at once, then at most one per 200 ms from a camera giving 30 per second
    // (about five per second; fewer only when the machine is too busy to run the camera's timer).
    const auto count = static_cast<int>(recorder.frameTimes.size());
    // With the first frame at 0 ms, the next are due at 200, 400, 600, 800 and 1000 ms, which
    // makes six at most.
    EXPECT_GE(count, 3);
    EXPECT_LE(count, 6);
    for (size_t i = 1; i < recorder.frameTimes.size(); ++i)
        EXPECT_GE(recorder.frameTimes[i] - recorder.frameTimes[i - 1], 195);
}

TEST(FaceCaptureCamera, SwitchingFramesOffAndOnKeepsTheCameraOpen)
{
    auto cameras = camera30fps();
    Recorder recorder;
    FaceCaptureCamera view(cameras, recorder.settings(true, 300ms));
    ASSERT_TRUE(test::processEventsUntil([&] { return !recorder.frameTimes.empty(); }));
    view.updateSettings(recorder.settings(false, 300ms));
    // Lets a frame already on its way arrive before the count is taken.
    wait(50);
    EXPECT_FALSE(view.isStreaming());
    EXPECT_EQ(cameras->openControllers(), 1);
    EXPECT_EQ(view.statusText(), QStringLiteral("Processing frame..."));
    const size_t before = recorder.frameTimes.size();
    // Longer than the 300 ms interval, so a stream that was still running would have added a
    // frame.
    wait(400);
    EXPECT_EQ(recorder.frameTimes.size(), before);

    // Read before the switch, so the measured gap can only come out longer than the real one, not
    // shorter.
    const qint64 switchedOn = recorder.clock.elapsed();
    view.updateSettings(recorder.settings(true, 300ms));
    ASSERT_TRUE(test::processEventsUntil([&] { return recorder.frameTimes.size() > before; }));
    // The stopwatch kept running: the first frame comes one interval after the switch at the earliest.
    EXPECT_GE(recorder.frameTimes[before] - switchedOn, 290);
}

TEST(FaceCaptureCamera, RestartsLeaveOneOpenCameraAndDisposalReleasesIt)
{
    auto cameras = camera30fps();
    Recorder recorder;
    auto view = std::make_unique<FaceCaptureCamera>(cameras, recorder.settings(true));
    // Both calls come before the event loop runs again, so they overlap the opening that
    // construction began.
    view->startCamera();
    view->startCamera();
    ASSERT_TRUE(test::processEventsUntil([&] { return !view->isStarting() && view->hasCamera(); }));
    // Gives the openings that were overtaken time to finish and release their controllers before
    // the count.
    wait(100);
    EXPECT_EQ(cameras->openControllers(), 1);
    view.reset();
    wait(50);
    EXPECT_EQ(cameras->openControllers(), 0);
}

TEST(FaceCaptureCamera, OpeningFailuresAreShownUntilARetryWorks)
{
    Recorder recorder;
    FaceCaptureCamera none(std::make_shared<FileCameraService>(std::vector<CameraImage>{}), recorder.settings(true));
    ASSERT_TRUE(test::processEventsUntil([&] { return !none.isStarting(); }));
    EXPECT_EQ(none.errorText(), QStringLiteral("Unable to access camera. No available webcams!"));
    EXPECT_EQ(none.viewState(), FaceCaptureCamera::ViewState::error);
    EXPECT_EQ(recorder.ready, std::vector<bool>{false});

    auto cameras = camera30fps();
    // Only one opening fails, which lets the retry below succeed on the same service.
    cameras->failNextOpen(true);
    Recorder second;
    FaceCaptureCamera busy(cameras, second.settings(true));
    ASSERT_TRUE(test::processEventsUntil([&] { return !busy.isStarting(); }));
    EXPECT_EQ(busy.errorText(), QStringLiteral("Unable to access camera. The camera is in use"));
    EXPECT_TRUE(second.frameTimes.empty());
    busy.startCamera(); // "Retry camera access"
    ASSERT_TRUE(test::processEventsUntil([&] { return !second.frameTimes.empty(); }));
    EXPECT_FALSE(busy.errorText().has_value());
    EXPECT_EQ(second.ready, (std::vector<bool>{false, true}));
}

TEST(FaceCaptureCamera, StillPictures)
{
    FaceCaptureCameraController unbound;
    EXPECT_FALSE(test::runSync(unbound.captureFrame()).has_value());

    // No camera: reported through onError, nothing returned.
    FaceCaptureCameraController controller;
    Recorder recorder;
    FaceCaptureCamera::Settings settings = recorder.settings(false);
    settings.controller = &controller;
    FaceCaptureCamera none(std::make_shared<FileCameraService>(std::vector<CameraImage>{}), settings);
    ASSERT_TRUE(test::processEventsUntil([&] { return !none.isStarting(); }));
    // Drops whatever the failed opening reported, so that the two entries below come from
    // captureFrame() alone.
    recorder.errors.clear();
    EXPECT_FALSE(test::runSync(controller.captureFrame()).has_value());
    ASSERT_EQ(recorder.errors.size(), 2u);
    EXPECT_FALSE(recorder.errors[0].has_value());
    EXPECT_EQ(recorder.errors[1], QStringLiteral("Unable to capture frame. No webcam found."));

    // A camera: the picture's bytes (a JPEG of the current frame).
    FaceCaptureCameraController photoController;
    Recorder second;
    FaceCaptureCamera::Settings photo = second.settings(false);
    photo.controller = &photoController;
    FaceCaptureCamera view(camera30fps(), photo);
    ASSERT_TRUE(test::processEventsUntil([&] { return view.hasCamera() && !view.isStarting(); }));
    const std::optional<QByteArray> bytes = test::runSync(photoController.captureFrame());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->startsWith("\xff\xd8")); // JPEG
    // Disposal unbinds the controller although both objects still exist.
    view.dispose();
    EXPECT_FALSE(photoController.isBound());
}
