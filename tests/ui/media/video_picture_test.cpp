// The video preview's picture as Qt Quick draws it on OpenGL (Mesa's software OpenGL on an X server
// of the test's own): libmpv's render API draws the clip's frames into the item, right side up, the
// frame a seek lands on replaces the one before, and a protected preview that fails the face check
// blurs that picture too. The test runs in a process of its own (this program started again with
// an X display): Qt Quick picks its renderer once per process, and the other screen tests run on
// the software renderer.
#include "opengl_drawing_process.h"
#include "fake_media_player.h"
#include "test_video.h"

#include "ui/media/attachment_video_preview.h"
#include "ui/screens.h"

#include "qml_harness.h"
#include "xvfb_server.h"

#include "support/run_task.h"

#include <QCoreApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvic::test {
namespace {

// Set in the process that draws.
constexpr const char *kDrawingProcess = "TOLVIC_VIDEO_PICTURE_DISPLAY";

// The preview's size: the video area above the 48 pixels of controls is 320 x 240, the clip's
// 160 x 120 fills it exactly.
constexpr int kWidth = 320;
constexpr int kVideoHeight = 240;
constexpr int kHeight = kVideoHeight + 48;

// BT.601 studio-range YUV of pure red and pure blue.
struct Yuv {
    uint8_t y, u, v;
};
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

// Four seconds at 25 frames a second: for two seconds the top half red and the bottom half blue,
// then the other way round.
bool writeTwoHalvesVideo(const QString &path)
{
    constexpr int w = 160;
    constexpr int h = 120;
    return writeVideo(path, "mp4", w, h, 25, 1000000, 100, [](AVFrame *frame, int index) {
        const bool swapped = index >= 50;
        for (int r = 0; r < h; ++r) {
            const Yuv &c = (r < h / 2) != swapped ? kRed : kBlue;
            std::memset(frame->data[0] + r * frame->linesize[0], c.y, w);
            if (r % 2 == 0) {
                std::memset(frame->data[1] + (r / 2) * frame->linesize[1], c.u, w / 2);
                std::memset(frame->data[2] + (r / 2) * frame->linesize[2], c.v, w / 2);
            }
        }
    });
}

// The median colour of the 9 x 9 pixels around (x, y).
QColor sample(const QImage &image, int x, int y)
{
    std::array<std::vector<int>, 3> channels;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const QRgb pixel = image.pixel(std::clamp(x + dx, 0, image.width() - 1), std::clamp(y + dy, 0, image.height() - 1));
            channels[0].push_back(qRed(pixel));
            channels[1].push_back(qGreen(pixel));
            channels[2].push_back(qBlue(pixel));
        }
    }
    for (auto &channel : channels)
        std::nth_element(channel.begin(), channel.begin() + 40, channel.end());
    return QColor(channels[0][40], channels[1][40], channels[2][40]);
}

bool isRed(const QColor &c)
{
    return c.red() > 170 && c.green() < 80 && c.blue() < 80;
}

bool isBlue(const QColor &c)
{
    return c.blue() > 170 && c.red() < 80 && c.green() < 80;
}

// Both colours in one: what a blur makes of the pixels near their border.
bool isMixed(const QColor &c)
{
    return c.red() > 50 && c.blue() > 50;
}

QString describe(const QColor &c)
{
    return c.name();
}

// The window's picture: the colours 60 pixels into the top and the bottom half, and 10 pixels
// either side of their border.
struct Picture {
    QColor top, bottom, aboveBorder, belowBorder;

    static Picture of(QQuickWindow &window)
    {
        const QImage image = window.grabWindow().convertToFormat(QImage::Format_RGB32);
        const int x = kWidth / 2;
        const int border = kVideoHeight / 2;
        return {sample(image, x, 60), sample(image, x, kVideoHeight - 60), sample(image, x, border - 10), sample(image, x, border + 10)};
    }

    // Red over blue (or blue over red), sharp at the border.
    bool shows(bool redOnTop) const
    {
        const auto first = redOnTop ? isRed : isBlue;
        const auto second = redOnTop ? isBlue : isRed;
        return first(top) && first(aboveBorder) && second(belowBorder) && second(bottom);
    }

    bool blurredAtTheBorder() const { return isMixed(aboveBorder) && isMixed(belowBorder); }

    std::string text() const
    {
        return QStringLiteral("top %1, above the border %2, below it %3, bottom %4")
            .arg(describe(top), describe(aboveBorder), describe(belowBorder), describe(bottom))
            .toStdString();
    }
};

// The part that draws: on OpenGL, on the X display the first part started.
void drawOnOpenGL()
{
    if (!anOpenGLContextCanBeMade())
        GTEST_SKIP() << "no OpenGL on this machine (no OpenGL context can be made on the X display)";

    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("halves.mp4"));
    ASSERT_TRUE(writeTwoHalvesVideo(clip));

    FakePlayers players;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    prepareScreens();
    QQmlEngine engine;
    addScreenImportPaths(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nimport Tolvic.Face\nimport Tolvic.Media\n"
                                        "FaceVerificationProtectedPreview {\n"
                                        "  id: guard\n"
                                        "  property string clip\n"
                                        "  verified: true\n"
                                        "  AttachmentVideoPreview { anchors.fill: parent; path: guard.clip }\n"
                                        "}\n"),
                      QUrl(QStringLiteral("qrc:/tests/Inline.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << qPrintable(component.errorString());
    auto *root = qobject_cast<QQuickItem *>(object.get());
    ASSERT_NE(root, nullptr);
    QQuickWindow window;
    root->setParentItem(window.contentItem());
    window.resize(kWidth, kHeight);
    root->setSize(QSizeF(kWidth, kHeight));
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.isExposed(); }, kDrawingWaitMs)) << "the window is never exposed";
    ASSERT_NE(window.rendererInterface(), nullptr);
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL) << "Qt Quick does not draw with OpenGL here";

    auto *video = root->findChild<MpvVideoItem *>(QStringLiteral("videoOutput"));
    ASSERT_NE(video, nullptr);
    // The clip lasts four seconds: on a loaded machine its first picture may come after its end,
    // so that it played is remembered rather than asked at that moment.
    bool played = false;
    QObject::connect(video, &MpvVideoItem::playingChanged, video, [&] { played = played || video->isPlaying(); });
    root->setProperty("clip", clip);
    ASSERT_TRUE(processEventsUntil([&] { return video->hasPicture() && (played = played || video->isPlaying()); }, kDrawingWaitMs))
        << "picture " << video->hasPicture() << ", played " << played << ", error: " << qPrintable(video->error());

    // Paused, each seek shows the frame it lands on: red over blue at half a second, blue over
    // red at three seconds.
    video->pause();
    ASSERT_TRUE(processEventsUntil([&] { return !video->isPlaying(); }, kDrawingWaitMs)) << "still playing after the pause";
    Picture seen;
    for (const auto &[at, redOnTop] : {std::pair{500.0, true}, std::pair{3000.0, false}, std::pair{500.0, true}}) {
        SCOPED_TRACE(at);
        video->seek(at);
        const bool wanted = redOnTop;
        EXPECT_TRUE(processEventsUntil([&] { return (seen = Picture::of(window)).shows(wanted); }, kDrawingWaitMs)) << seen.text();
    }

    // Unverified, the picture is blurred: its halves run into each other at their border; verified
    // again, sharp.
    root->setProperty("verified", false);
    EXPECT_TRUE(processEventsUntil([&] { return (seen = Picture::of(window)).blurredAtTheBorder(); }, kDrawingWaitMs)) << seen.text();
    EXPECT_FALSE(seen.shows(true)) << seen.text();
    root->setProperty("verified", true);
    EXPECT_TRUE(processEventsUntil([&] { return (seen = Picture::of(window)).shows(true); }, kDrawingWaitMs)) << seen.text();

    object.reset();
    settle(&window);
}

TEST(AttachmentVideoPictureTest, OpenGLDrawsTheClipRightSideUpFollowsSeeksAndIsBlurredWhileUnverified)
{
    if (qEnvironmentVariableIsSet(kDrawingProcess)) {
        drawOnOpenGL();
        return;
    }

    const OpenGLDrawing drawing = runThisTestOnOpenGL(kDrawingProcess, 1024, 768);
    expectTheDrawingPassed(drawing);
}

} // namespace
} // namespace tolvic::test
