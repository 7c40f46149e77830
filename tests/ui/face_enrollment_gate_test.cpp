// The face-enrolment gate of the messages screen: the check, the steps of a capture, failures,
// the capture camera (on the file camera) and the step texts.
#include "backend/face/face_capture_camera.h"
#include "backend/face/file_camera_service.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/camera_preview.h"
#include "ui/messages/conversations_view_model.h"
#include "settings_fakes.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>

namespace tolvic {
namespace {

using test::frame;
using test::ScriptedFace;

// The dependencies handed to the view model are lambdas over this fixture's fields, so a test
// steers a running model by changing a field (sign out, drop a row, make a write fail) without
// building a new one. Work is held by closing a gate and goes on inside the call that opens it,
// which is why most expectations follow directly, without an event loop.
class FaceEnrollmentGateTest : public ::testing::Test {
protected:
    // Closing comes before draining: work still queued by the model then runs while the fixture's
    // fields, which the dependency lambdas refer to, are still alive. The pointer is null if a
    // test ended before create().
    void TearDown() override
    {
        if (viewModel)
            viewModel->close();
        test::drainEvents();
    }

    // Replaces an earlier model, so a test that calls it twice closes the old one first. Without a
    // camera service the cameras dependency stays unset and the test submits the frames itself.
    void create(std::shared_ptr<CameraService> cameras = nullptr)
    {
        FaceEnrollmentDependencies deps;
        deps.face = face.operations();
        // Copied before the member is overwritten. Calling deps.face.enroll from inside its own
        // replacement would recurse.
        const FaceOperations::Enroll scripted = deps.face.enroll;
        // A plain function that passes on a task, not a coroutine: a coroutine lambda would reach
        // its captures through the lambda object, which may be gone when it resumes. The flag is
        // read at the call, so it can be set for a single frame.
        deps.face.enroll = [this, scripted](CameraImage image) -> QCoro::Task<EnrollResult> {
            if (enrollThrows)
                return failEnroll();
            return scripted(std::move(image));
        };
        // Looked up at the call, not copied at creation, so clearing userId later acts as a
        // sign-out.
        deps.signedInUserId = [this] { return userId; };
        deps.readFaceData = [this](QString id) -> QCoro::Task<std::optional<QString>> { return read(id); };
        deps.storeFaceData = [this](QString faceData) -> QCoro::Task<> { return store(faceData); };
        if (cameras)
            deps.cameras = [cameras] { return cameras; };
        viewModel = std::make_unique<ConversationsViewModel>(std::nullopt, std::move(deps));
    }

    // The id is taken by value because the coroutine may be suspended at the gate after the
    // caller's string is gone. The call is recorded before the wait and the row is looked up after
    // it, so changes made while the gate is closed are seen. A missing row and a row without a
    // value both come back as nullopt; an empty string comes back as it is.
    QCoro::Task<std::optional<QString>> read(QString id)
    {
        calls.append(QStringLiteral("read ") + id);
        co_await gate.wait();
        if (failRead)
            throw std::runtime_error("database closed");
        const auto row = rows.find(id);
        std::optional<QString> faceData;
        if (row != rows.end())
            faceData = row->second;
        co_return faceData;
    }
    // The user is read after the gate, so the write goes to whoever is signed in by then. With no
    // such row, also after a sign-out, the task ends without an error and the caller gets no sign
    // that nothing was written.
    QCoro::Task<> store(QString faceData)
    {
        calls.append(QStringLiteral("store ") + faceData);
        co_await gate.wait();
        if (failStore)
            throw std::runtime_error("disk full");
        // Only an existing row takes the write.
        if (rows.count(userId))
            rows[userId] = faceData;
    }

    // The co_return is not reached, but it makes this a coroutine. The exception is therefore kept
    // in the task and rethrown where the model awaits it, as with a real asynchronous failure,
    // instead of leaving the call itself.
    static QCoro::Task<EnrollResult> failEnroll()
    {
        throw std::runtime_error("worker gone");
        co_return EnrollResult{};
    }

    const MessagesState &state() const { return viewModel->state(); }

    // Signed in without face data, the instructions accepted.
    void toCapture()
    {
        // An entry without a value: the user exists but has no face, so the gate is required. The
        // gates are open, so the check has finished when create() returns. A failing ASSERT here
        // leaves this helper only; the calling test goes on.
        rows[userId] = std::nullopt;
        create();
        ASSERT_TRUE(viewModel->showsFaceEnrollmentInstructions());
        viewModel->acceptFaceEnrollmentInstructions();
        ASSERT_TRUE(viewModel->showsFaceEnrollmentCapture());
    }

    ScriptedFace face;
    // Shared by read() and store(). Holding back an enrol call is the job of the separate
    // face.gate.
    test::Gate gate;
    QString userId = QStringLiteral("alice");
    // Three situations per user: no entry, an entry without a value, and an entry with face data,
    // which may be empty.
    std::map<QString, std::optional<QString>> rows;
    bool failRead = false;
    bool failStore = false;
    bool enrollThrows = false;
    QStringList calls;
    // Declared last and so destroyed first, while the fields its dependencies use still exist.
    std::unique_ptr<ConversationsViewModel> viewModel;
};

// Runs the start check once per case, looking at the state twice: while the read is held at the
// gate and after it has finished. An empty string counts as no face data, and a failed read or a
// failed init keeps the gate up instead of letting the user through.
TEST_F(FaceEnrollmentGateTest, TheCheckOpensTheScreenForAnEnrolledUserAndShowsTheInstructionsOtherwise)
{
    const struct {
        const char *name;
        QString userId;
        // Two levels: std::nullopt leaves the outer optional empty and no row is made, while
        // std::optional<QString>() fills the outer one with an empty inner one, a row whose face
        // data is null.
        std::optional<std::optional<QString>> row; // none: no row
        bool failInit;
        bool failRead;
        bool required;
        // The expected calls also fix the order: the row is read first, then init, then
        // resetEnrollment. A read that throws leaves the list empty, and a failed init ends it
        // before the reset.
        QStringList faceCalls;
        std::optional<QString> error;
    } cases[] = {
        {"nobody signed in", QString(), std::nullopt, false, false, false, {}, std::nullopt},
        {"enrolled", QStringLiteral("alice"), std::optional<QString>(QStringLiteral("FACE")), false, false, false, {}, std::nullopt},
        {"row without face data",
         QStringLiteral("alice"),
         std::optional<QString>(),
         false,
         false,
         true,
         {QStringLiteral("init"), QStringLiteral("resetEnrollment")},
         std::nullopt},
        {"empty face data",
         QStringLiteral("alice"),
         std::optional<QString>(QString()),
         false,
         false,
         true,
         {QStringLiteral("init"), QStringLiteral("resetEnrollment")},
         std::nullopt},
        {"no row",
         QStringLiteral("alice"),
         std::nullopt,
         false,
         false,
         true,
         {QStringLiteral("init"), QStringLiteral("resetEnrollment")},
         std::nullopt},
        {"models fail",
         QStringLiteral("alice"),
         std::optional<QString>(),
         true,
         false,
         true,
         {QStringLiteral("init")},
         QStringLiteral("Unable to initialize face recognition. no models")},
        {"row unreadable",
         QStringLiteral("alice"),
         std::optional<QString>(),
         false,
         true,
         true,
         {},
         QStringLiteral("Unable to initialize face recognition. database closed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted face serves all cases, so its record is emptied to compare the calls of
        // this case alone.
        face.calls.clear();
        face.failInit = c.failInit;
        failRead = c.failRead;
        userId = c.userId;
        rows.clear();
        if (c.row)
            rows[QStringLiteral("alice")] = *c.row;
        // Closed before the model is made, since the check starts during creation. With the gate
        // open the checking state would be over before it could be seen.
        gate.close();
        create();
        // Checking until the row has been read (nobody signed in: nothing to read).
        EXPECT_EQ(viewModel->faceGateShown(), !c.userId.isEmpty());
        EXPECT_EQ(state().isCheckingFaceEnrollment, !c.userId.isEmpty());
        // Opening resumes the read and runs the check to its end before returning.
        gate.open();
        EXPECT_FALSE(state().isCheckingFaceEnrollment);
        EXPECT_EQ(state().isFaceEnrollmentRequired, c.required);
        EXPECT_EQ(viewModel->faceGateShown(), c.required);
        EXPECT_EQ(viewModel->showsFaceEnrollmentInstructions(), c.required);
        EXPECT_FALSE(viewModel->showsFaceEnrollmentCapture());
        EXPECT_EQ(face.calls, c.faceCalls);
        EXPECT_EQ(state().faceEnrollmentError, c.error);
        // The count of 20 is set even when init or the read failed, so the screen has its total in
        // the error cases too. Where the gate is not required it stays 0.
        EXPECT_EQ(state().requiredFaceFrames, c.required ? 20 : 0);
        // An enrolled user needs no capture, so the models are not loaded: required is false and
        // the expected value is false as well.
        EXPECT_EQ(viewModel->isFaceRecognitionInitialized(), c.required && !c.failInit && !c.failRead);
        viewModel->close();
    }
}

// Walks one capture from 0 to 20 frames. A refused frame changes the error text but not the count,
// and the next accepted one clears the error: 7 stays 7 through the mismatch, then 9 arrives with
// no error.
TEST_F(FaceEnrollmentGateTest, ACaptureKeepsItsCountThroughRefusedFramesAndStoresTheFaceAtTheTwentiethFrame)
{
    toCapture();
    // The steps build on one another, so their order matters. The counts 9 and 10 stand on either
    // side of the change from step 2 to step 3.
    const struct {
        EnrollResult result;
        int enrolled;
        QString step;
        std::optional<QString> error;
    } steps[] = {
        {EnrollNoFace{}, 0, QStringLiteral("Step 1: Allow camera access and position your face in the frame."),
         QStringLiteral("No face detected. Center your face and try again.")},
        {EnrollProgress{1, 20}, 1, QStringLiteral("Step 2: Keep your face centered and capture a few more frames."), std::nullopt},
        {EnrollMultipleFaces{2}, 1, QStringLiteral("Step 2: Keep your face centered and capture a few more frames."),
         QStringLiteral("Multiple faces detected (2). Ensure only your face is visible.")},
        {EnrollProgress{7, 20}, 7, QStringLiteral("Step 2: Keep your face centered and capture a few more frames."), std::nullopt},
        {EnrollFaceMismatch{}, 7, QStringLiteral("Step 2: Keep your face centered and capture a few more frames."),
         QStringLiteral("Face mismatch detected. Keep your face centered and consistent.")},
        {EnrollProgress{9, 20}, 9, QStringLiteral("Step 2: Keep your face centered and capture a few more frames."), std::nullopt},
        {EnrollProgress{10, 20}, 10, QStringLiteral("Step 3: Almost done. Continue capturing until enrollment completes."), std::nullopt},
        {EnrollProgress{19, 20}, 19, QStringLiteral("Step 3: Almost done. Continue capturing until enrollment completes."), std::nullopt},
    };
    EXPECT_EQ(viewModel->faceEnrollmentCountText(), QStringLiteral("0/20 frames captured"));
    for (const auto &step : steps) {
        // One result for two submitted frames, which fits only if the second frame does not reach
        // the face service.
        face.enrollResults = {step.result};
        // Holds the first frame in processing, so that the second one meets a busy model.
        face.gate.close();
        viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
        EXPECT_TRUE(state().isFaceEnrollmentProcessing);
        // A frame while one is processed is dropped, not queued.
        viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
        face.gate.open();
        EXPECT_FALSE(state().isFaceEnrollmentProcessing);
        EXPECT_EQ(state().enrolledFaceFrames, step.enrolled);
        EXPECT_EQ(viewModel->faceEnrollmentStepText(), step.step);
        EXPECT_EQ(state().faceEnrollmentError, step.error);
        EXPECT_EQ(viewModel->faceEnrollmentCountText(), QStringLiteral("%1/20 frames captured").arg(step.enrolled));
    }
    // Eight steps with two frames each make 16 submissions, of which 8 reached the service.
    EXPECT_EQ(face.calls.count(QStringLiteral("enroll")), 8);
    EXPECT_DOUBLE_EQ(viewModel->faceEnrollmentProgress(), 19.0 / 20);

    // Attached after the loop, so that it counts just the changes from the completing frame on.
    QSignalSpy changes(viewModel.get(), &ConversationsViewModel::stateChanged);
    face.enrollResults = {EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
    EXPECT_EQ(rows[userId], QStringLiteral("NEWFACE"));
    EXPECT_FALSE(viewModel->faceGateShown());
    EXPECT_TRUE(state().shouldShowFaceEnrollmentSuccess);
    EXPECT_EQ(state().enrolledFaceFrames, 20);
    EXPECT_EQ(state().requiredFaceFrames, 20);
    EXPECT_FALSE(state().hasAcknowledgedFaceEnrollmentInstructions);
    // Frames after the end change nothing; the closed dialog clears the flag once.
    viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
    // The 8 calls of the loop plus the completing one; the frame sent after the end added none.
    EXPECT_EQ(face.calls.count(QStringLiteral("enroll")), 9);
    viewModel->faceEnrollmentSuccessDialogClosed();
    EXPECT_FALSE(state().shouldShowFaceEnrollmentSuccess);
    // The flag is already down, so this second report must not emit a change. The count of 3 below
    // would otherwise be 4.
    viewModel->faceEnrollmentSuccessDialogClosed();
    EXPECT_EQ(changes.count(), 3); // processing, stored, dialog closed
}

// Two ways to be not ready for frames: the instructions still showing, and the instructions
// accepted after init had failed. In the second, acceptance alone must not start the enrolment.
TEST_F(FaceEnrollmentGateTest, FramesBeforeTheInstructionsAreAcceptedOrAfterAFailedStartAreDropped)
{
    rows[userId] = std::nullopt;
    create();
    viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
    EXPECT_TRUE(face.calls.filter(QStringLiteral("enroll")).isEmpty());
    viewModel->close();

    // The row from above still has no face data, so the second model requires the gate again and
    // this time fails in init.
    face.failInit = true;
    create();
    viewModel->acceptFaceEnrollmentInstructions();
    viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
    EXPECT_TRUE(face.calls.filter(QStringLiteral("enroll")).isEmpty());
    EXPECT_FALSE(state().isFaceEnrollmentProcessing);
    // The camera's "works" report clears the error text; a camera error replaces it.
    viewModel->add(FaceEnrollmentCameraErrorChangedEvent{std::nullopt});
    EXPECT_EQ(state().faceEnrollmentError, std::nullopt);
    viewModel->add(FaceEnrollmentCameraErrorChangedEvent{QStringLiteral("Unable to access webcam!")});
    EXPECT_EQ(viewModel->faceEnrollmentErrorText(), QStringLiteral("Unable to access webcam!"));
}

// The user gets through only when the face has really been stored. Each case breaks the last frame
// in another way and expects the capture view to stay, with an error and with the count at 19
// instead of 20.
TEST_F(FaceEnrollmentGateTest, AnEnrolmentThatCannotBeStoredKeepsTheGateUp)
{
    const struct {
        const char *name;
        bool failStore;
        bool dropRow; // the row vanished: the write reaches nothing
        bool signOut;
        bool failEnroll;
        QString error;
    } cases[] = {
        {"write fails", true, false, false, false, QStringLiteral("Unable to process enrollment frame.")},
        {"no row written", false, true, false, false, QStringLiteral("Unable to save enrollment.")},
        {"signed out meanwhile", false, false, true, false, QStringLiteral("Unable to save enrollment.")},
        {"face service fails", false, false, false, true, QStringLiteral("Unable to process enrollment frame.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Restored in each round because the sign-out case empties it.
        userId = QStringLiteral("alice");
        failStore = c.failStore;
        toCapture();
        // The first frame brings the count to 19 and the second completes the enrolment, so the
        // fault can be set between the two.
        face.enrollResults = {EnrollProgress{19, 20}, EnrollComplete{QStringLiteral("NEWFACE"), 20}};
        viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
        // Taken away after the start check has passed. store() then ends without throwing, so the
        // expected save error cannot come from a failed call.
        if (c.dropRow)
            rows.clear();
        if (c.signOut)
            userId.clear();
        // Set after the first frame, which must still get its scripted result, and taken back
        // right after the second.
        enrollThrows = c.failEnroll;
        viewModel->add(FaceEnrollmentFrameSubmittedEvent{frame()});
        enrollThrows = false;
        EXPECT_TRUE(viewModel->faceGateShown());
        EXPECT_TRUE(viewModel->showsFaceEnrollmentCapture());
        EXPECT_FALSE(state().shouldShowFaceEnrollmentSuccess);
        EXPECT_FALSE(state().isFaceEnrollmentProcessing);
        EXPECT_EQ(state().faceEnrollmentError, c.error);
        // The completing frame is not counted, since its face was not stored.
        EXPECT_EQ(state().enrolledFaceFrames, 19);
        viewModel->close();
    }
}

// The capture view's camera on a file camera: closed before "OK", open during the capture with
// frames off while one is processed, released when the enrolment is stored.
TEST_F(FaceEnrollmentGateTest, TheCaptureCameraRunsOnlyInTheCaptureView)
{
    auto cameras = std::make_shared<FileCameraService>(std::vector<CameraImage>{frame()}, 30);
    rows[userId] = std::nullopt;
    create(cameras);
    // Gives a camera that is opened too early the chance to show up; without this the two checks
    // below could pass merely because nothing had run yet.
    test::drainEvents();
    EXPECT_EQ(viewModel->faceEnrollmentCamera(), nullptr);
    EXPECT_EQ(cameras->openControllers(), 0);

    // Two results for one capture: the second is used only if the camera delivers again after the
    // first frame has been processed.
    face.enrollResults = {EnrollProgress{1, 20}, EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    // Keeps the first frame in processing while the paused camera, its text and the preview are
    // looked at.
    face.gate.close();
    viewModel->acceptFaceEnrollmentInstructions();
    ASSERT_NE(viewModel->faceEnrollmentCamera(), nullptr);
    // The frames come from the camera through the event loop here, so the test waits for the state
    // instead of submitting a frame.
    ASSERT_TRUE(test::processEventsUntil([&] { return state().isFaceEnrollmentProcessing; }));
    EXPECT_FALSE(viewModel->faceEnrollmentCamera()->isCapturing());
    EXPECT_EQ(viewModel->faceEnrollmentCameraText(), QStringLiteral("Processing frame..."));
    EXPECT_FALSE(viewModel->faceEnrollmentPreview().isNull());
    face.gate.open();
    ASSERT_TRUE(test::processEventsUntil([&] { return state().shouldShowFaceEnrollmentSuccess; }));
    EXPECT_EQ(viewModel->faceEnrollmentCamera(), nullptr);
    // The view model lets go of the camera at once, but the controller closes later, so its count
    // is waited for.
    EXPECT_TRUE(test::processEventsUntil([&] { return cameras->openControllers() == 0; }));
    EXPECT_EQ(rows[userId], QStringLiteral("NEWFACE"));
}

TEST(FaceEnrollmentGate, StepTextsFollowTheCountOfTheRequiredFrames)
{
    // In these rows step 3 starts at half the required count, rounded down: 3 / 2 = 1, so 1 of 3
    // is step 3, and 5 / 2 = 2, so 2 of 5 is step 3 but 1 of 5 is step 2. A count of 0 gives step
    // 1 even when 0 frames are required, not "Finalizing".
    const struct {
        int enrolled;
        int required;
        const char *step;
    } cases[] = {
        {0, 20, "Step 1"},      {1, 20, "Step 2"}, {9, 20, "Step 2"}, {10, 20, "Step 3"}, {19, 20, "Step 3"},
        {20, 20, "Finalizing"}, {0, 0, "Step 1"},  {1, 3, "Step 3"},  {2, 5, "Step 3"},   {1, 5, "Step 2"},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(ConversationsViewModel::faceEnrollmentStepText(c.enrolled, c.required).startsWith(QLatin1String(c.step)))
            << c.enrolled << "/" << c.required;
}

TEST(CameraPreviewImage, EveryCameraLayoutBecomesAPictureAndShortPlanesNone)
{
    CameraImage bgra = frame();
    // Four pixels of four bytes, blue first. The length is passed so that the array holds exactly
    // 16 bytes, without the literal's closing zero.
    bgra.planes.front().bytes = QByteArray("\x10\x20\x30\xff\x10\x20\x30\xff\x10\x20\x30\xff\x10\x20\x30\xff", 16);
    EXPECT_EQ(cameraImageToQImage(bgra).pixel(0, 0), qRgb(0x30, 0x20, 0x10));
    CameraImage rgba = bgra;
    // The same bytes under another format name: red and blue change places, which shows that the
    // name decides the order.
    rgba.formatRaw = QStringLiteral("RGBA");
    EXPECT_EQ(cameraImageToQImage(rgba).pixel(1, 1), qRgb(0x10, 0x20, 0x30));

    // Grey 4:2:0 (Y 235, chroma 128) is white in both layouts.
    CameraImage i420;
    i420.formatRaw = QStringLiteral("I420");
    i420.width = 4;
    i420.height = 2;
    // A picture of 4 x 2 needs 8 luma bytes, and 2 x 1 samples in each of the two chroma planes,
    // which are halved both ways.
    i420.planes = {{QByteArray(8, char(235)), 1, 4}, {QByteArray(2, char(128)), 1, 2}, {QByteArray(2, char(128)), 1, 2}};
    EXPECT_EQ(cameraImageToQImage(i420).pixel(3, 1), qRgb(255, 255, 255));
    CameraImage nv12 = i420;
    nv12.formatRaw = QStringLiteral("NV12");
    // Both chroma parts alternate in one plane here, so it has 4 bytes and a step of 2. Y 16 is
    // the low end of video range and becomes black, as 235 becomes white.
    nv12.planes = {{QByteArray(8, char(16)), 1, 4}, {QByteArray(4, char(128)), 2, 4}};
    EXPECT_EQ(cameraImageToQImage(nv12).pixel(0, 0), qRgb(0, 0, 0));

    // Each bad picture differs from a good one in a single point: 15 of 16 bytes, a width of 3
    // that cannot be halved for the chroma, 1 of 2 bytes in the last plane, and a width far beyond
    // what 16 bytes can fill. The default-made image joins them in the loop. A null picture is
    // expected, not a partly filled one.
    CameraImage shortPlane = bgra;
    shortPlane.planes.front().bytes.chop(1);
    CameraImage oddYuv = i420;
    oddYuv.width = 3;
    CameraImage shortChroma = i420;
    shortChroma.planes[2].bytes.chop(1);
    CameraImage huge = bgra;
    huge.width = 100000;
    for (const CameraImage &bad : {shortPlane, oddYuv, shortChroma, huge, CameraImage{}})
        EXPECT_TRUE(cameraImageToQImage(bad).isNull());
}

} // namespace
} // namespace tolvic
