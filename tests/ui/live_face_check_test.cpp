// The message list's live face check: when the camera runs, what each verified frame does to the
// flag and to voice playback, previews, failures, and the end of the list.
#include "backend/face/camera_helper.h"
#include "push_camera_service.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/face/live_face_check.h"
#include "settings_fakes.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::frame;
using test::ScriptedFace;

using test::PushCameraService;

// Builds the check on scripted fakes and records what it asks of them: pauses, toasts, reads of
// the face data and published flags. Tests steer it by changing the fakes' fields, which the
// callbacks read at the time of the call.
class LiveFaceCheckTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void TearDown() override
    {
        // The check goes first, and the events still queued then run while the fakes that its
        // callbacks point to exist.
        check.reset();
        test::drainEvents();
    }

    void make()
    {
        LiveFaceCheck::Dependencies deps;
        deps.face = face.operations();
        // Replaces the scripted init with one that records the call before it may throw, so a
        // failed attempt shows up in `calls` too.
        deps.face.init = [this] {
            face.calls.append(QStringLiteral("init"));
            if (face.failInit)
                throw std::runtime_error("no models");
        };
        deps.signedInUserId = [] { return QStringLiteral("alice"); };
        // The lambda is not a coroutine itself. It returns the task of read(), which holds the
        // fixture and not the lambda's captures.
        deps.readFaceData = [this](QString) -> QCoro::Task<std::optional<QString>> { return read(); };
        deps.cameras = [this] { return std::static_pointer_cast<CameraService>(cameras); };
        deps.pauseAudio = [this] { ++pauses; };
        deps.showError = [this](const QString &text) { toasts.append(text); };
        check = std::make_unique<LiveFaceCheck>(std::move(deps));
        // The spy listens to this one check, so it has to be made after it.
        spy = std::make_unique<QSignalSpy>(check.get(), &LiveFaceCheck::verificationChanged);
    }

    QCoro::Task<std::optional<QString>> read()
    {
        // Counted at the start of the read, so an answer without face data counts as well.
        ++reads;
        std::optional<QString> answer = faceData;
        co_return answer;
    }

    // Shows a protected message and waits until frames flow.
    void showAndStream()
    {
        check->setProtectedMessageVisible(true);
        ASSERT_TRUE(test::processEventsUntil([&] { return cameras->streaming(); }));
    }

    // The flags in the order they were signalled, which shows repeats and omissions that the
    // current value would hide.
    std::vector<bool> published() const
    {
        std::vector<bool> values;
        for (const auto &arguments : *spy)
            values.push_back(arguments.at(0).toBool());
        return values;
    }

    ScriptedFace face;
    std::shared_ptr<PushCameraService> cameras = std::make_shared<PushCameraService>();
    std::optional<QString> faceData = QStringLiteral("FACE");
    int reads = 0;
    int pauses = 0;
    QStringList toasts;
    std::unique_ptr<LiveFaceCheck> check;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(LiveFaceCheckTest, EveryFrameDecidesAndOnlyAMatchVerifies)
{
    showAndStream();
    EXPECT_EQ(face.calls, QStringList{QStringLiteral("init")});
    // `pauses` is the running total after the frame. Playback is paused when a match is lost, not
    // on each frame without one: the first noFace leaves 0, and the noFace after multipleFaces
    // leaves 2.
    const struct {
        FaceVerificationStatus status;
        bool verified;
        int pauses;
    } frames[] = {
        {FaceVerificationStatus::noFace, false, 0}, {FaceVerificationStatus::match, true, 0},
        {FaceVerificationStatus::match, true, 0},   {FaceVerificationStatus::noMatch, false, 1},
        {FaceVerificationStatus::match, true, 1},   {FaceVerificationStatus::multipleFaces, false, 2},
        {FaceVerificationStatus::noFace, false, 2}, {FaceVerificationStatus::match, true, 2},
    };
    for (const auto &f : frames) {
        face.verifyResults = {f.status};
        cameras->send();
        // With the gate open the verification ends within send(), so the flag can be read without
        // running the event loop.
        EXPECT_EQ(check->isFaceVerified(), f.verified) << int(f.status);
        EXPECT_EQ(pauses, f.pauses) << int(f.status);
    }
    // Eight frames give five signals, because only changes are published. The opening noFace is
    // silent as the flag starts false, and so is the second match in a row.
    EXPECT_EQ(published(), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(face.calls.filter(QStringLiteral("verify FACE")).size(), 8);

    // A failing verification counts as no match.
    face.failVerify = true;
    cameras->send();
    EXPECT_FALSE(check->isFaceVerified());
    // The last frame of the table left the flag true, so this loss adds one pause to the two
    // before.
    EXPECT_EQ(pauses, 3);
}

TEST_F(LiveFaceCheckTest, FramesThatComeWhileOneIsVerifiedAreDropped)
{
    showAndStream();
    // The closed gate holds the first verification open while the next two frames arrive.
    face.gate.close();
    // The second result must stay unused. Were a dropped frame verified later, noFace would turn
    // the flag false again and the check for true below would fail.
    face.verifyResults = {FaceVerificationStatus::match, FaceVerificationStatus::noFace};
    cameras->send();
    cameras->send();
    cameras->send();
    EXPECT_TRUE(check->isVerifyingFrame());
    EXPECT_EQ(face.calls.filter(QStringLiteral("verify")).size(), 1);
    face.gate.open();
    EXPECT_TRUE(check->isFaceVerified());
    EXPECT_FALSE(check->isVerifyingFrame());
}

TEST_F(LiveFaceCheckTest, TheCameraRunsOnlyWhileProtectedContentIsOnScreen)
{
    // Previews count: two opened need two closes; a close at zero stays at zero.
    const struct {
        const char *step;
        int message; // -1: unchanged
        int preview; // +1 open, -1 close, 0 none
        bool camera;
    } steps[] = {
        {"nothing protected", 0, 0, false},    {"message shown", 1, 0, true},    {"preview opened", -1, 1, true},
        {"message scrolled away", 0, 0, true}, {"second preview", -1, 1, true},  {"one closed", -1, -1, true},
        {"both closed", -1, -1, false},        {"close at zero", -1, -1, false}, {"preview again", -1, 1, true},
    };
    for (const auto &s : steps) {
        if (s.message >= 0)
            check->setProtectedMessageVisible(s.message == 1);
        if (s.preview != 0)
            check->protectedPreviewVisibilityChanged(s.preview > 0);
        // Opening and releasing the camera need the event loop, so each step settles before it is
        // checked.
        test::drainEvents();
        EXPECT_EQ(check->hasCamera(), s.camera) << s.step;
        EXPECT_EQ(cameras->streaming(), s.camera) << s.step;
    }
    // The count runs 1, 2, 1, 0, 0, 1. If the close at zero went to -1, the last open would only
    // reach 0 and the camera would stay off.
    EXPECT_EQ(check->protectedPreviewCount(), 1);
    // Opened at "message shown" and again at "preview again", released once at "both closed".
    // Changing from message to preview in between keeps the same camera.
    EXPECT_EQ(cameras->shared->opened, 2);
    EXPECT_EQ(cameras->shared->disposed, 1);
    EXPECT_EQ(reads, 1) << "the face data is read once for the list";
}

TEST_F(LiveFaceCheckTest, LeavingTheScreenReleasesTheCameraAndBlursAndPauses)
{
    showAndStream();
    face.verifyResults = {FaceVerificationStatus::match};
    cameras->send();
    ASSERT_TRUE(check->isFaceVerified());
    check->setProtectedMessageVisible(false);
    EXPECT_FALSE(check->hasCamera());
    EXPECT_FALSE(check->isFaceVerified());
    EXPECT_EQ(pauses, 1);
    // The flag, the pause and hasCamera() change within the call that hides the message, but the
    // camera itself is disposed of later, from the event loop.
    EXPECT_TRUE(test::processEventsUntil([&] { return cameras->shared->disposed == 1; }));
    EXPECT_EQ(published(), (std::vector<bool>{true, false}));
}

TEST_F(LiveFaceCheckTest, WithoutFaceDataOrFaceServiceNoCameraOpensAndAFailedCameraToastsOncePerAttempt)
{
    faceData.reset();
    check->setProtectedMessageVisible(true);
    test::drainEvents();
    EXPECT_FALSE(check->hasCamera());
    // Without face data the start ends before the face service is even initialised.
    EXPECT_TRUE(face.calls.isEmpty());
    // Hiding the message ends this attempt, so that showing it again starts a new one.
    check->setProtectedMessageVisible(false);

    faceData = QStringLiteral("FACE");
    face.failInit = true;
    check->setProtectedMessageVisible(true);
    test::drainEvents();
    EXPECT_FALSE(check->hasCamera());
    EXPECT_EQ(face.calls, QStringList{QStringLiteral("init")});
    check->setProtectedMessageVisible(false);

    // The service is tried again the next time; the camera now refuses.
    face.failInit = false;
    cameras->shared->failOpen = true;
    check->setProtectedMessageVisible(true);
    ASSERT_TRUE(test::processEventsUntil([&] { return !toasts.isEmpty(); }));
    // Exactly one text: neither the missing face data nor the failed init above showed a toast.
    EXPECT_EQ(toasts, QStringList{QStringLiteral("An error occurred while trying to access camera")});
    EXPECT_TRUE(check->hasCamera()) << "the failed camera is held";
    // A second reason to run the camera does not retry while the failed one is held, so no second
    // toast appears.
    check->protectedPreviewVisibilityChanged(true);
    test::drainEvents();
    EXPECT_EQ(toasts.size(), 1);
    EXPECT_FALSE(check->isFaceVerified());

    // Wanted again after it was released: a new attempt, which works.
    cameras->shared->failOpen = false;
    // Both reasons, preview and message, have to go before the failed camera is let go.
    check->protectedPreviewVisibilityChanged(false);
    check->setProtectedMessageVisible(false);
    EXPECT_FALSE(check->hasCamera());
    showAndStream();
    EXPECT_EQ(toasts.size(), 1);
    EXPECT_TRUE(spy->isEmpty()) << "never verified";
}

TEST_F(LiveFaceCheckTest, TheEndOfTheListPublishesFalseOnceAndNothingAfter)
{
    showAndStream();
    face.gate.close();
    face.verifyResults = {FaceVerificationStatus::match};
    // This frame waits at the gate, so dispose() comes in the middle of a verification.
    cameras->send();
    check->dispose();
    EXPECT_FALSE(check->hasCamera());
    // The end publishes false although the flag was never true, unlike a plain release, which
    // signals nothing in that case.
    EXPECT_EQ(published(), std::vector<bool>{false});
    // The match now arrives too late and must not be published. Hiding and showing the message
    // afterwards would start a live check again, but not this one.
    face.gate.open();
    check->setProtectedMessageVisible(false);
    check->setProtectedMessageVisible(true);
    test::drainEvents();
    EXPECT_FALSE(check->isFaceVerified());
    EXPECT_FALSE(check->hasCamera());
    EXPECT_EQ(published(), std::vector<bool>{false});
}

// A start that waits for the face data and finds the content gone opens no camera.
TEST_F(LiveFaceCheckTest, AStartOvertakenByTheContentLeavingOpensNothing)
{
    test::Gate readGate;
    LiveFaceCheck::Dependencies deps = check->dependencies();
    deps.readFaceData = [&readGate](QString) -> QCoro::Task<std::optional<QString>> {
        // The gate is passed as a parameter because a coroutine copies its parameters into its
        // frame. A capture would live in the temporary lambda, which is gone while the coroutine
        // waits.
        return [](test::Gate *gate) -> QCoro::Task<std::optional<QString>> {
            co_await gate->wait();
            co_return std::optional<QString>(QStringLiteral("FACE"));
        }(&readGate);
    };
    readGate.close();
    // Replaces the check from SetUp() but keeps its other fakes. The spy stays with the old one,
    // so this test looks at the camera alone.
    check = std::make_unique<LiveFaceCheck>(std::move(deps));
    check->setProtectedMessageVisible(true);
    check->setProtectedMessageVisible(false);
    readGate.open();
    test::drainEvents();
    EXPECT_FALSE(check->hasCamera());
    // Counting openings also rules out a camera that was opened and closed again at once.
    EXPECT_EQ(cameras->shared->opened, 0);
}

} // namespace
} // namespace tolvic
