// The face-verified side end to end: alice in the program's window (the screen driver) with a
// file camera playing videos made from the face photos of tests/fixtures/faces (her face, another
// person, nobody), switched while the window runs; bob as a peer program, or in a window of his own
// where what he sees of alice matters; the local server.
#include "driver_process.h"
#include "face_videos.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/run_task.h"

#include <QFile>
#include <QJsonArray>
#include <QPainter>
#include <QPdfWriter>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Face#pass1");
// Enrolment takes 20 accepted frames, each through the whole face pipeline (slow under the
// sanitizers on a loaded machine); the driver's wait ends before the test stops listening.
const QString kEnrolmentTimeout = QStringLiteral("timeout=100000");

// The colour a picture of `frames` shows in a round avatar of 48 pixels, as the driver's `color`
// reads it (each channel's median over the middle half of the item), and how far from it any of
// the frames may be: the last frame of an enrolment becomes the picture, and which one that is
// depends on the camera's timing. The video's coding moves colours a little more.
struct AvatarColour {
    QColor colour;
    int tolerance = 0;
};

AvatarColour avatarColourOf(const std::vector<QImage> &frames)
{
    std::array<int, 3> lowest{255, 255, 255};
    std::array<int, 3> highest{0, 0, 0};
    for (const QImage &frame : frames) {
        const int side = 48;
        const QImage middle = frame.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                                  .copy(side / 4, side / 4, side / 2, side / 2)
                                  .convertToFormat(QImage::Format_RGB32);
        std::array<std::vector<int>, 3> channels;
        for (int y = 0; y < middle.height(); ++y) {
            for (int x = 0; x < middle.width(); ++x) {
                const QRgb pixel = middle.pixel(x, y);
                channels[0].push_back(qRed(pixel));
                channels[1].push_back(qGreen(pixel));
                channels[2].push_back(qBlue(pixel));
            }
        }
        for (std::size_t c = 0; c < channels.size(); ++c) {
            auto half = channels[c].begin() + static_cast<std::ptrdiff_t>(channels[c].size() / 2);
            std::nth_element(channels[c].begin(), half, channels[c].end());
            lowest[c] = std::min(lowest[c], *half);
            highest[c] = std::max(highest[c], *half);
        }
    }
    int spread = 0;
    for (std::size_t c = 0; c < 3; ++c)
        spread = std::max(spread, (highest[c] - lowest[c] + 1) / 2);
    return {QColor((lowest[0] + highest[0]) / 2, (lowest[1] + highest[1]) / 2, (lowest[2] + highest[2]) / 2), spread + 16};
}

int colourDistance(const QColor &a, const QColor &b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class FaceScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Face"), kPassword);
        // What the camera can show: alice (the user who enrols), another person, nobody.
        for (const auto &[name, frames] :
             {std::pair{QStringLiteral("alice"), enrolledUserFrames(24)}, std::pair{QStringLiteral("other"), otherPersonFrames(24)},
              std::pair{QStringLiteral("nobody"), emptyRoomFrames(8)}}) {
            ASSERT_FALSE(frames.empty()) << name.toStdString() << ": the face photos cannot be read";
            const QString path = root.filePath(name + QStringLiteral(".mkv"));
            ASSERT_TRUE(writeCameraVideo(path, frames, 25)) << path.toStdString();
            cameraArguments << QStringLiteral("--camera-video") << name + QLatin1Char('=') + path;
        }
    }

    // Alice, who has no face data yet, in the window with the file camera showing her; bob as a
    // peer with a one-to-one conversation with her. Both signed in.
    void startBoth()
    {
        window =
            std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base, cameraArguments, true);
        startWindowBesidePeer(*window, QStringLiteral("alice"), bob, QStringLiteral("bob"), kPassword, direct);
    }

    // Alice, who has no face data yet, in the window with the file camera showing her; bob in a
    // window of his own (no gate), who writes to alice from his contacts: their conversation opens
    // on his screen. Both signed in.
    void startBothWindows()
    {
        window =
            std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base, cameraArguments, true);
        bobWindow = std::make_unique<DriverProcess>(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
        startTwoWindows(*window, *bobWindow, kPassword);
        ASSERT_FALSE(HasFatalFailure());
        DriverProcess &bob = *bobWindow;
        ASSERT_TRUE(bob.did(QStringLiteral("click Contacts role=PageTab")));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-row Contacts \"Alice Face\" timeout=60000")));
        ASSERT_TRUE(bob.did(QStringLiteral("click Message role=Button in=\"Alice Face\"")));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Alice Face\" role=Heading timeout=60000")));
    }

    // Alice alone, who has no face data yet, signed in in the window with the file camera showing
    // her, before the gate that asks her to enrol.
    void startAliceAtTheGate()
    {
        window =
            std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base, cameraArguments, true);
        DriverProcess &alice = *window;
        ASSERT_TRUE(alice.launch());
        ASSERT_FALSE(alice.waitReady(120000).isEmpty()) << alice.output().right(4000).toStdString();
        ASSERT_TRUE(alice.signIn(email(QStringLiteral("alice")), kPassword));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face Enrollment Required\" timeout=60000")));
    }

    // The gate on the messages screen, passed by the camera's video of alice.
    void enrolThroughTheGate()
    {
        DriverProcess &alice = *window;
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face Enrollment Required\" timeout=60000")));
        // The barrier covers the screen: a click on the bottom bar below reaches only the barrier.
        ASSERT_TRUE(alice.did(QStringLiteral("click Settings role=PageTab")));
        EXPECT_EQ(alice.act(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject().value(QStringLiteral("route")).toString(),
                  QStringLiteral("/messages"));
        ASSERT_TRUE(alice.did(QStringLiteral("click OK role=Button")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face enrolled\" ") + kEnrolmentTimeout));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face enrollment is complete. You can now use messages.\"")));
        ASSERT_TRUE(alice.did(QStringLiteral("click Continue role=Button")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face enrolled\" gone=1")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Face Enrollment Required\" gone=1")));
    }

    // What the program logged, without the line each verified frame writes.
    static std::string logWithoutFrames(const PeerProcess &process)
    {
        QStringList lines;
        for (const QString &line : QString::fromUtf8(process.output()).split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1String("Face recognition similarity")))
                lines.append(line);
        }
        return lines.mid(std::max<qsizetype>(0, lines.size() - 60)).join(QLatin1Char('\n')).toStdString();
    }

    // The camera shows `name` from its next frame on.
    ::testing::AssertionResult show(const QString &name)
    {
        const QJsonObject answer = window->act(QStringLiteral("camera ") + name);
        if (answer.value(QStringLiteral("ok")).toBool() && answer.value(QStringLiteral("showing")).toString() == name)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << compactJson(answer).toStdString();
    }

    QStringList cameraArguments;
    std::unique_ptr<DriverProcess> window;
    std::unique_ptr<PeerProcess> bob;
    std::unique_ptr<DriverProcess> bobWindow;
    QString direct;
};

TEST_F(FaceScreenTest, AFreshUserEnrolsFromTheCameraAndProtectedMessagesFollowWhoIsBeforeIt)
{
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    enrolThroughTheGate();
    ASSERT_FALSE(HasFatalFailure());

    const QJsonObject sent =
        bob->command(QStringLiteral("send %1 %2").arg(direct, quoted(QStringLiteral("{\"text\":\"for alice's eyes\",\"channel\":\"on\"}"))),
                     QStringLiteral("send"));
    ASSERT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();

    // Somebody else before the camera: the message is there, blurred, its text nowhere.
    ASSERT_TRUE(show(QStringLiteral("other")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Face, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Face, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Protected message\" in=Messages")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"for alice's eyes\" in=Messages gone=1 timeout=1")));

    // Each change of who is before the camera changes what the message shows.
    struct Step {
        const char *showing;
        bool readable;
    };
    for (const Step &step : {Step{"alice", true}, Step{"nobody", false}, Step{"alice", true}, Step{"other", false}}) {
        SCOPED_TRACE(step.showing);
        ASSERT_TRUE(show(QString::fromLatin1(step.showing)));
        const QString gone = QStringLiteral(" in=Messages gone=1 timeout=60000");
        const QString there = QStringLiteral(" in=Messages timeout=60000");
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"for alice's eyes\"") + (step.readable ? there : gone)));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Protected message\"") + (step.readable ? gone : there)));
    }

    // A protected PDF from bob, opened while alice is before the camera: while its preview stays
    // open, its pages take input only while the camera shows her.
    const QString pdf = root.filePath(QStringLiteral("terms.pdf"));
    {
        QPdfWriter writer(pdf);
        QPainter painter(&writer);
        for (int page = 1; page <= 3; ++page) {
            if (page > 1)
                writer.newPage();
            painter.drawText(QPointF(400, 1200), QStringLiteral("page %1").arg(page));
        }
    }
    const QJsonObject sentFile =
        bob->command(QStringLiteral("send-file-on %1 %2").arg(direct, quoted(pdf)), QStringLiteral("send-file-on"));
    ASSERT_TRUE(sentFile.value(QStringLiteral("ok")).toBool()) << compactJson(sentFile).toStdString();
    ASSERT_TRUE(show(QStringLiteral("alice")));
    ASSERT_TRUE(alice.did(QStringLiteral("click terms.pdf role=Button in=Messages timeout=60000")));
    const QString preview = QStringLiteral("in=\"terms.pdf Preview\"");
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Page 1 of 3\" role=List ") + preview));
    const QString pages =
        QStringLiteral("wait-property \"Page \" match=contains role=List %1 property=enabled timeout=60000 equals=").arg(preview);
    for (const Step &step : {Step{"nobody", false}, Step{"alice", true}, Step{"other", false}, Step{"alice", true}}) {
        SCOPED_TRACE(step.showing);
        ASSERT_TRUE(show(QString::fromLatin1(step.showing)));
        ASSERT_TRUE(alice.did(pages + (step.readable ? QStringLiteral("true") : QStringLiteral("false"))));
    }
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button ") + preview));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"terms.pdf Preview\" gone=1")));
    EXPECT_EQ(alice.quit(60000), 0);
}

TEST_F(FaceScreenTest, ReEnrolmentInSettingsMakesTheNewPictureAlicesForBob)
{
    startBothWindows();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    DriverProcess &bob = *bobWindow;
    enrolThroughTheGate();
    ASSERT_FALSE(HasFatalFailure());

    // Bob's conversation with alice shows her without a picture: the placeholder, no profile
    // picture, in a colour that alice's face is far from.
    const AvatarColour face = avatarColourOf(enrolledUserFrames(24));
    ASSERT_TRUE(bob.did(QStringLiteral("color \"Conversation picture\" role=Graphic")));
    const QColor placeholder = QColor::fromString(bob.lastAnswer().value(QStringLiteral("color")).toString());
    ASSERT_GT(colourDistance(placeholder, face.colour), face.tolerance) << placeholder.name().toStdString();
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Profile picture\" role=Graphic gone=1 timeout=1")));

    // The profile pictures stored on the (shared) server so far.
    const auto storedPictures = [this] {
        QStringList ids;
        for (const auto &blob : server.control("GET", QStringLiteral("blobs")).value(QStringLiteral("blobs")).toArray()) {
            const QJsonObject b = blob.toObject();
            if (b.value(QStringLiteral("type")).toString() == QLatin1String("USER_profilePicture")
                && b.value(QStringLiteral("stored")).toBool())
                ids.append(b.value(QStringLiteral("blobId")).toString());
        }
        return ids;
    };
    const QStringList earlier = storedPictures();

    // The face is changed only while the camera sees the enrolled user.
    ASSERT_TRUE(alice.did(QStringLiteral("click Settings role=PageTab")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-route /settings")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Update Profile Picture\" role=Button timeout=60000")));
    ASSERT_TRUE(
        alice.did(QStringLiteral("wait-text \"Re-enroll your face. The last completed frame will become your updated profile picture.\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains")));
    ASSERT_TRUE(alice.did(
        QStringLiteral("wait-text \"Re-enroll your face. The last completed frame will become your updated profile picture.\" gone=1 ")
        + kEnrolmentTimeout))
        << logWithoutFrames(alice);
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Profile picture updated from face enrollment.\""))) << logWithoutFrames(alice);

    // The server keeps the new picture (one more); on bob's screen alice's avatar becomes that
    // picture and shows her face.
    QStringList added = storedPictures();
    for (const QString &known : earlier)
        added.removeAll(known);
    ASSERT_EQ(added.size(), 1) << added.join(QLatin1Char(' ')).toStdString();
    const QString uploaded = added.first();
    EXPECT_TRUE(bob.did(
        QStringLiteral("wait-property \"Profile picture\" role=Graphic property=profilePictureId equals=%1 timeout=60000").arg(uploaded)))
        << "bob never showed alice's new picture " << uploaded.toStdString();
    EXPECT_TRUE(bob.did(QStringLiteral("color \"Profile picture\" role=Graphic near=%1 tolerance=%2 timeout=60000")
                            .arg(face.colour.name())
                            .arg(face.tolerance)));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Conversation picture\" role=Graphic gone=1 timeout=1")));
    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

// What the face layer brings into the program: with the gate open and the camera's frames going
// through the face pipeline, the process maps the layer and OpenCV's core, but none of OpenCV's
// image codecs nor what those link (GDAL with its geodata stack, GDCM, poppler, HDF5, ...).
TEST_F(FaceScreenTest, TheOpenGateMapsNoImageCodecStack)
{
    startAliceAtTheGate();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    ASSERT_TRUE(alice.did(QStringLiteral("click OK role=Button")));
    // A frame counted (or the enrolment already done): the camera's frames went through the pipeline.
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"0/20 frames captured\" gone=1 ") + kEnrolmentTimeout)) << logWithoutFrames(alice);

    QFile maps(QStringLiteral("/proc/%1/maps").arg(alice.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QString mapped = QString::fromLocal8Bit(maps.readAll());
    ASSERT_TRUE(mapped.contains(QStringLiteral("/libapp_face.so"))) << "the face layer is not in the program";
    ASSERT_TRUE(mapped.contains(QStringLiteral("/libopencv_core.so"))) << "OpenCV is not in the program";
    for (const char *library : {"/libopencv_imgcodecs.so", "/libgdal.so", "/libgdcm", "/libpoppler.so", "/libproj.so", "/libxerces-c",
                                "/libgeos", "/libspatialite.so", "/libhdf5", "/libnetcdf.so", "/libmariadb.so", "/libpq.so.", "/libodbc.so",
                                "/libOpenEXR", "/libarmadillo.so", "/libcfitsio.so", "/libkmlengine.so", "/libheif.so"}) {
        EXPECT_FALSE(mapped.contains(QLatin1String(library))) << library << " is in the program with the face layer";
    }
    EXPECT_EQ(alice.quit(60000), 0);
}

// The face check alone loads the face engine and nothing of the cameras: with the gate open, the
// process maps the face layer but neither the media layer nor Qt Multimedia nor FFmpeg; once "OK"
// starts the camera they come in, and the camera's frames go through the face pipeline.
TEST_F(FaceScreenTest, TheOpenGateLoadsTheCameraLibrariesOnlyWhenTheCameraStarts)
{
    startAliceAtTheGate();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    const auto mapped = [&] {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(alice.processId()));
        return maps.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(maps.readAll()) : QString();
    };
    // The gate's check loads the face layer.
    ASSERT_TRUE(processEventsUntil([&] { return mapped().contains(QStringLiteral("/libapp_face.so")); }, 60000))
        << "the open gate did not load the face layer";
    // The (file) camera decodes with FFmpeg's codecs and formats; nothing of FFmpeg is needed before.
    const QList<const char *> cameraLibraries{"/libapp_media.so", "/libQt6Multimedia", "/libavcodec.so", "/libavformat.so"};
    const QString atTheGate = mapped();
    for (const char *library : cameraLibraries + QList<const char *>{"/libswscale.so", "/libavutil.so"})
        EXPECT_FALSE(atTheGate.contains(QLatin1String(library))) << library << " is in the program before the camera starts";

    ASSERT_TRUE(alice.did(QStringLiteral("click OK role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"/20 frames captured\" match=contains")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"0/20 frames captured\" gone=1 ") + kEnrolmentTimeout)) << logWithoutFrames(alice);
    const QString withTheCamera = mapped();
    for (const char *library : cameraLibraries)
        EXPECT_TRUE(withTheCamera.contains(QLatin1String(library))) << library << " is not in the program with the camera on";
    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
