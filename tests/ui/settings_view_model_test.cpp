/*
 * Tests the settings view model without a screen: the state it shows, the calls it makes to the
 * repositories and the face engine, its toasts and its navigation. A test creates the view model,
 * pushes a user row, feeds it camera frames by hand and compares what the fakes have recorded.
 * Results arrive during the call itself while the gates are open, so most checks follow directly
 * without an event loop. Closing a gate holds an operation half done, and the camera test waits
 * for events instead, since its frames come from a camera service.
 */
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "support/run_task.h"
#include "backend/face/face_capture_camera.h"
#include "backend/face/file_camera_service.h"
#include "ui/components/toast_host.h"
#include "ui/settings/settings_view_model.h"
#include "settings_fakes.h"
#include "ui_fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <deque>

namespace tolvic {
namespace {

using test::FakeUserRepository;
using test::frame;
using test::ScriptedFace;
using test::userRow;

// The view model is made by create() and not in SetUp, so that a test can first script the fakes
// or choose the help address and the cameras.
class SettingsViewModelTest : public ::testing::Test {
protected:
    void SetUp() override { toasts.makeActive(); }
    void TearDown() override
    {
        // Tests that never call create() have nothing to close.
        if (viewModel)
            viewModel->close();
        // Runs what is still queued after the close while the fixture's members exist, since such
        // events may refer to them.
        test::drainEvents();
    }

    // Without a camera service the frames come from the test alone. A test that calls this again
    // closes the earlier view model itself, as TearDown closes only the last one.
    void create(QString helpBase = QStringLiteral("https://help.tolvic.test"), std::shared_ptr<CameraService> cameras = nullptr)
    {
        SettingsViewModel::Dependencies deps;
        deps.cameras = std::move(cameras);
        deps.users = users;
        deps.auth = auth;
        // The operations point at the face member, so assigning a new ScriptedFace to it resets
        // the script without cutting the connection.
        deps.face = face.operations();
        deps.navigator = navigator;
        deps.helpCenterBaseUrl = std::move(helpBase);
        deps.openExternal = [this](const QUrl &url) {
            // Recorded before the outcome is decided, so a failed attempt is in the list as well.
            opened.append(url.toString());
            return openSucceeds;
        };
        viewModel = std::make_unique<SettingsViewModel>(std::move(deps));
    }
    // Signed in with a face that the hidden camera has just recognised.
    void createVerified()
    {
        create();
        // The row comes before the frame, because the check compares the frame with the row's face
        // data.
        users->push(userRow(QStringLiteral("FACE")));
        face.verifyResults = {FaceVerificationStatus::match};
        viewModel->verifyFrame(frame());
        // The gate is open, so the result is already there. A failure here ends this helper and
        // not the test that called it.
        ASSERT_TRUE(viewModel->canChangeFace());
    }
    const SettingsState &state() const { return viewModel->state(); }
    QStringList toastTexts() const
    {
        QStringList texts;
        for (int i = 0; i < toasts.rowCount(); ++i)
            texts.append(toasts.messageAt(i));
        return texts;
    }
    int messagesNavigations() const
    {
        int n = 0;
        // Counts only steps that replace the whole stack with the messages route; another kind of
        // step to the same route does not count.
        for (const auto &step : navigator->steps)
            n += step.kind == QStringLiteral("replaceAll") && step.route == QStringLiteral("/messages") ? 1 : 0;
        return n;
    }

    ToastHost toasts;
    std::shared_ptr<FakeUserRepository> users = std::make_shared<FakeUserRepository>();
    std::shared_ptr<test::FakeAuthRepository> auth = std::make_shared<test::FakeAuthRepository>();
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    ScriptedFace face;
    QStringList opened;
    bool openSucceeds = true;
    std::unique_ptr<SettingsViewModel> viewModel;
};

TEST(SettingsStateTest, FullNameTrimsAndJoinsTheNamesThatAreLeft)
{
    struct Case {
        const char *first;
        const char *last;
        const char *expected;
    };
    // Names of nothing but spaces or tabs count as missing, so no stray space is left in front of
    // Ames, and the fallback appears when neither name remains.
    const Case cases[] = {
        {"Alice", "Ames", "Alice Ames"}, {"  Alice ", " Ames  ", "Alice Ames"}, {"", "  Ames ", "Ames"}, {"Alice", "", "Alice"},
        {"", "", "Unknown User"},        {"  ", "\t", "Unknown User"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(settingsFullName(QString::fromUtf8(c.first), QString::fromUtf8(c.last)), QString::fromUtf8(c.expected))
            << c.first << "|" << c.last;
}

TEST(SettingsStateTest, CopyKeepsTheUserAndClearsTheErrorOnlyWhenAsked)
{
    SettingsState state;
    // Only the fields named in the change are replaced, so the user and the error set here must
    // outlast a copy that changes something else.
    state = state.copyWith({.currentUser = userRow(QStringLiteral("F")), .reenrollmentError = QStringLiteral("bad")});
    const SettingsState same = state.copyWith({.isLoadingUser = false});
    EXPECT_TRUE(same.currentUser.has_value());
    EXPECT_EQ(same.reenrollmentErrorText(), QStringLiteral("bad"));
    // Leaving the error out of a change means keeping it, so removing it needs a flag of its own.
    EXPECT_FALSE(state.copyWith({.clearReenrollmentError = true}).reenrollmentError.has_value());
    EXPECT_EQ(state.copyWith({.reenrolledFaceFrames = 7, .requiredFaceFrames = 20}).reenrollmentCountText(),
              QStringLiteral("7/20 frames captured"));
    // 5 of 20 frames is a quarter.
    EXPECT_DOUBLE_EQ(state.copyWith({.reenrolledFaceFrames = 5, .requiredFaceFrames = 20}).reenrollmentProgress(), 0.25);
    // Before the required count is known it is 0, and the progress must then be 0 and not the
    // result of a division by zero.
    EXPECT_DOUBLE_EQ(state.copyWith({.reenrolledFaceFrames = 5, .requiredFaceFrames = 0}).reenrollmentProgress(), 0.0);
}

TEST_F(SettingsViewModelTest, AUserWithoutFaceDataLeavesForMessagesOnceAndAFaceStaysOnTheScreen)
{
    create();
    // The state is loading until the first row arrives, whatever that row contains.
    EXPECT_TRUE(state().isLoadingUser);
    users->push(userRow(QStringLiteral("FACE")));
    EXPECT_FALSE(state().isLoadingUser);
    // A row with face data is enough to start the hidden check; nothing else has to be called.
    EXPECT_TRUE(state().isVerifyingFace);
    EXPECT_TRUE(viewModel->hiddenCameraActive());
    EXPECT_EQ(state().fullName(), QStringLiteral("Alice Ames"));
    EXPECT_EQ(messagesNavigations(), 0);

    // The face data goes away (another device cleared it): the screen gives way, exactly once.
    users->push(userRow(std::nullopt));
    // The same row again, as a live query may deliver it: the second one must not navigate a
    // second time.
    users->push(userRow(std::nullopt));
    EXPECT_TRUE(state().shouldNavigateToMessages);
    EXPECT_FALSE(viewModel->hiddenCameraActive());
    EXPECT_EQ(messagesNavigations(), 1);
    // A missing row leaves the last user in place.
    users->push(std::nullopt);
    // The missing row neither clears the user nor counts as a sign-out.
    EXPECT_EQ(state().userId(), QStringLiteral("alice"));
}

// Each row: what the hidden check saw, and whether the face may then be changed.
TEST_F(SettingsViewModelTest, HiddenCheckDecidesWhetherTheFaceMayBeChanged)
{
    struct Case {
        const char *name;
        std::optional<FaceVerificationStatus> status; // none: the check fails
        bool verified;
    };
    const Case cases[] = {
        {"match", FaceVerificationStatus::match, true},
        {"another person", FaceVerificationStatus::noMatch, false},
        {"no face", FaceVerificationStatus::noFace, false},
        {"two faces", FaceVerificationStatus::multipleFaces, false},
        {"engine failure", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row of the table an empty call list, an empty queue and no failure flags. It
        // is assigned in place before create(), which takes its operations from this same object.
        face = ScriptedFace{};
        create();
        users->push(userRow(QStringLiteral("FACE")));
        EXPECT_FALSE(viewModel->canChangeFace());
        // A row without a status stands for an engine that throws.
        face.failVerify = !c.status;
        // For the failing row the match is only a filler: the fake throws before it would return
        // the status.
        face.verifyResults = {c.status.value_or(FaceVerificationStatus::match)};
        viewModel->verifyFrame(frame());
        // The check counts as finished even when the engine threw; otherwise the screen would stay
        // in its verifying state.
        EXPECT_FALSE(state().isVerifyingFace);
        EXPECT_EQ(state().isFaceVerified, c.verified);
        EXPECT_EQ(viewModel->canChangeFace(), c.verified);

        // The guarded actions do nothing without a verified face.
        viewModel->startReEnrollment();
        EXPECT_EQ(state().isReenrollmentActive, c.verified);
        // The first frame initialises the engine and then verifies against the row's face data.
        // resetEnrollment follows only for the match, which shows that a refused start does not
        // reach the engine at all.
        EXPECT_EQ(face.calls, (QStringList{QStringLiteral("init"), QStringLiteral("verify FACE")}
                               + (c.verified ? QStringList{QStringLiteral("resetEnrollment")} : QStringList{})));
        viewModel->cancelReEnrollment();
        // Left out for the verified row, where clearing would really write. The repository is
        // shared by the rows of this loop, so its call list has to stay empty throughout.
        if (!c.verified) {
            viewModel->clearFaceRegistrationData();
            EXPECT_TRUE(users->calls.isEmpty());
        }
        // Closed before the next round builds another view model on the same fakes.
        viewModel->close();
    }
}

TEST_F(SettingsViewModelTest, OneVerificationAtATimeAndNoneWhileReenrolling)
{
    create();
    users->push(userRow(QStringLiteral("FACE")));
    // The check is recorded and then held at the gate, which keeps it under way for the second
    // frame.
    face.gate.close();
    face.verifyResults = {FaceVerificationStatus::match};
    viewModel->verifyFrame(frame());
    viewModel->verifyFrame(frame()); // dropped: one is under way
    EXPECT_EQ(face.calls, (QStringList{QStringLiteral("init"), QStringLiteral("verify FACE")}));
    // Lets the held check finish, and its match is applied before the next line runs.
    face.gate.open();
    EXPECT_TRUE(state().isFaceVerified);
    // The queue is empty by now, so this check is answered with noFace.
    viewModel->verifyFrame(frame()); // init only once
    EXPECT_EQ(face.calls.count(QStringLiteral("init")), 1);
    EXPECT_EQ(face.calls.count(QStringLiteral("verify FACE")), 2);

    // Starting a re-enrollment needs a verified face, so a match is queued again after the noFace
    // above.
    face.verifyResults = {FaceVerificationStatus::match};
    viewModel->verifyFrame(frame());
    viewModel->startReEnrollment();
    EXPECT_FALSE(viewModel->hiddenCameraActive());
    // The count is taken after the overlay has opened, so a frame that still got through to the
    // engine would raise it.
    const int verifications = face.calls.count(QStringLiteral("verify FACE"));
    viewModel->verifyFrame(frame());
    EXPECT_EQ(face.calls.count(QStringLiteral("verify FACE")), verifications);
    // Camera errors of the hidden camera raise no toast while the overlay is open.
    viewModel->handleVerificationCameraError(QStringLiteral("Unable to access camera. No available webcams!"));
    EXPECT_TRUE(toastTexts().isEmpty());
}

TEST_F(SettingsViewModelTest, HiddenCameraErrorShowsAToastAndClearsTheVerification)
{
    createVerified();
    // No message means no error: the verification stays and no toast is raised.
    viewModel->handleVerificationCameraError(std::nullopt);
    EXPECT_TRUE(state().isFaceVerified);
    viewModel->handleVerificationCameraError(QStringLiteral("Unable to access camera. No available webcams!"));
    EXPECT_FALSE(state().isFaceVerified);
    // With the camera gone the earlier match no longer counts, so the face cannot be changed until
    // a new check succeeds.
    EXPECT_FALSE(viewModel->canChangeFace());
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Unable to access camera. No available webcams!")});
}

TEST_F(SettingsViewModelTest, ReenrollmentStepsThroughTheResultsAndCompletesWithFaceDataAndPicture)
{
    createVerified();
    viewModel->startReEnrollment();
    EXPECT_TRUE(state().isReenrollmentActive);
    // The target of 20 is on show before the first frame has been answered.
    EXPECT_EQ(state().reenrollmentCountText(), QStringLiteral("0/20 frames captured"));

    // Six answers: five for the steps in the table and the last for the completion that is held at
    // the repository's gate.
    face.enrollResults = {EnrollProgress{1, 20}, EnrollMultipleFaces{2}, EnrollFaceMismatch{},
                          EnrollNoFace{},        EnrollProgress{19, 20}, EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    struct Step {
        const char *count;
        const char *error;
    };
    // The three errors carry no count, so the 1 of 20 from the first step stays on show beside
    // them. The progress in the last step then clears the error line.
    const Step steps[] = {
        {"1/20 frames captured", ""},
        {"1/20 frames captured", "Multiple faces detected. Ensure only your face is visible."},
        {"1/20 frames captured", "Face mismatch detected. Keep your face centered and consistent."},
        {"1/20 frames captured", "No face detected. Center your face and try again."},
        {"19/20 frames captured", ""},
    };
    for (const Step &step : steps) {
        viewModel->submitReEnrollmentFrame(frame());
        EXPECT_FALSE(state().isReenrollmentProcessing);
        EXPECT_EQ(state().reenrollmentCountText(), QString::fromUtf8(step.count));
        EXPECT_EQ(state().reenrollmentErrorText(), QString::fromUtf8(step.error));
    }

    // While a frame is processed the next is dropped, and the error line is cleared at its start.
    viewModel->handleReEnrollmentCameraError(QStringLiteral("camera hiccup"));
    // Holds the completed enrollment at its first write, so that the view model is still
    // processing when the next frame comes.
    users->gate.close();
    viewModel->submitReEnrollmentFrame(frame());
    EXPECT_TRUE(state().isReenrollmentProcessing);
    EXPECT_EQ(state().reenrollmentErrorText(), QString());
    viewModel->submitReEnrollmentFrame(frame());
    // Five steps and the completing frame make 6; the frame sent while that one was held must not
    // become a seventh.
    EXPECT_EQ(face.calls.count(QStringLiteral("enroll")), 6);
    users->gate.open();

    EXPECT_FALSE(state().isReenrollmentActive);
    // The order matters: the face data is stored before the picture is uploaded, so a failed
    // upload cannot cost the user the new face data.
    EXPECT_EQ(users->calls, (QStringList{QStringLiteral("updateCurrentUserFaceData NEWFACE"), QStringLiteral("updateUserProfilePicture")}));
    ASSERT_EQ(users->pictures.size(), 1);
    // The upload is the encoded PNG and not the raw pixels of the frame. The hex escape ends
    // before the P, which is no hex digit.
    EXPECT_TRUE(users->pictures[0].startsWith("\x89PNG"));
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Profile picture updated from face enrollment.")});
    // The overlay has given the camera back, so the hidden check may run again.
    EXPECT_TRUE(viewModel->hiddenCameraActive());
}

TEST_F(SettingsViewModelTest, ReenrollmentFailuresKeepTheOverlayAndAnUnencodableFrameIsNoSuccess)
{
    createVerified();
    viewModel->startReEnrollment();

    // The face data cannot be stored: the overlay stays and takes the next frame.
    users->failFaceData = true;
    // Each result serves one frame, so a completion is queued again for each of the attempts
    // below.
    face.enrollResults = {EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    viewModel->submitReEnrollmentFrame(frame());
    EXPECT_TRUE(state().isReenrollmentActive);
    EXPECT_EQ(state().reenrollmentErrorText(), QStringLiteral("Unable to process enrollment frame."));
    // After the failed first write the picture is not even tried.
    EXPECT_EQ(users->calls, QStringList{QStringLiteral("updateCurrentUserFaceData NEWFACE")});

    // The picture upload fails: the face data stays stored, the overlay stays.
    users->failFaceData = false;
    users->failPicture = true;
    face.enrollResults = {EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    viewModel->submitReEnrollmentFrame(frame());
    // The error text is the same as for the failed face data, so only the recorded calls tell the
    // two cases apart.
    EXPECT_TRUE(state().isReenrollmentActive);
    EXPECT_EQ(state().reenrollmentErrorText(), QStringLiteral("Unable to process enrollment frame."));

    // A frame that cannot be encoded: face data stored, picture untouched, and the toast says so.
    users->failPicture = false;
    // Emptied so that the comparison below sees only the writes of the last frame.
    users->calls.clear();
    face.enrollResults = {EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    // The frame has no planes and cannot become a PNG. The enrollment still counts, so the overlay
    // closes without an upload.
    viewModel->submitReEnrollmentFrame(frame(false));
    EXPECT_FALSE(state().isReenrollmentActive);
    EXPECT_EQ(users->calls, QStringList{QStringLiteral("updateCurrentUserFaceData NEWFACE")});
    const QStringList texts = toastTexts();
    // The success toast must be missing: the new face is stored, but the old picture is still in
    // use.
    EXPECT_FALSE(texts.contains(QStringLiteral("Profile picture updated from face enrollment.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Face enrolled, but this frame could not be encoded: the profile picture is unchanged.")));
}

TEST_F(SettingsViewModelTest, CancellingStoresNothingAndFailedStartsOnlyToastOrLog)
{
    createVerified();
    viewModel->startReEnrollment();
    face.enrollResults = {EnrollProgress{3, 20}};
    viewModel->submitReEnrollmentFrame(frame());
    viewModel->cancelReEnrollment();
    EXPECT_FALSE(state().isReenrollmentActive);
    // Cancelling drops the target along with the progress, so a later start does not pick up the 3
    // of 20.
    EXPECT_EQ(state().requiredFaceFrames, 0);
    EXPECT_TRUE(users->calls.isEmpty());
    viewModel->submitReEnrollmentFrame(frame()); // the overlay is gone: ignored
    // Still the one call from before the cancel.
    EXPECT_EQ(face.calls.count(QStringLiteral("enroll")), 1);
    viewModel->startReEnrollment();
    // The count starts from nothing again after the cancelled attempt.
    EXPECT_EQ(state().reenrollmentCountText(), QStringLiteral("0/20 frames captured"));

    viewModel->cancelReEnrollment();
    // Cancelled first, so that the next start really runs the reset, which now throws.
    face.failReset = true;
    viewModel->startReEnrollment();
    EXPECT_FALSE(state().isReenrollmentActive);
    // The text of the exception is put after the fixed sentence, so the user sees the engine's own
    // reason.
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Unable to start face re-enrollment. worker gone")});

    viewModel->close();
    // The toast host is shared by both view models of this test, so the second part compares with
    // the count so far instead of expecting none.
    const int toastsBefore = toasts.rowCount();
    face = ScriptedFace{};
    face.failInit = true;
    create();
    users->push(userRow(QStringLiteral("FACE")));
    // The hidden check itself fails on the same init: logged, and the face stays unverified.
    viewModel->verifyFrame(frame());
    EXPECT_FALSE(viewModel->canChangeFace());
    // A check the user did not ask for fails without a toast, unlike the start above, which was
    // the user's own action.
    EXPECT_EQ(toasts.rowCount(), toastsBefore);
}

TEST_F(SettingsViewModelTest, ClearingTheFaceLeavesForMessagesOrToastsItsFailure)
{
    createVerified();
    users->failClear = true;
    viewModel->clearFaceRegistrationData();
    EXPECT_EQ(toastTexts().size(), 1);
    EXPECT_EQ(messagesNavigations(), 0);
    // The face is still registered after the failure, so the verification stays and the user can
    // try again at once.
    EXPECT_TRUE(state().isFaceVerified);

    users->failClear = false;
    viewModel->clearFaceRegistrationData();
    EXPECT_EQ(messagesNavigations(), 1);
    // The match belonged to the face that has just been removed, so it goes with it.
    EXPECT_FALSE(state().isFaceVerified);
    // The row without face data that follows causes no second navigation.
    users->push(userRow(std::nullopt));
    // Clearing has already navigated, and the row that reports the change must not do so again.
    EXPECT_EQ(messagesNavigations(), 1);
}

TEST_F(SettingsViewModelTest, SignOutAndSectionsAndHelpLinks)
{
    create();
    users->push(userRow(QStringLiteral("FACE")));
    viewModel->selectSection(static_cast<int>(SettingsSection::myAccount));
    EXPECT_EQ(state().selectedSection, SettingsSection::myAccount);
    // No section has this number: the call is ignored and the selection stays where it was.
    viewModel->selectSection(7);
    EXPECT_EQ(state().selectedSection, SettingsSection::myAccount);

    viewModel->signOut();
    ASSERT_EQ(auth->calls.size(), 1);
    EXPECT_EQ(auth->calls[0].operation, QStringLiteral("logout"));

    ASSERT_EQ(viewModel->helpLinks().size(), 4);
    // The links are numbered from 0, in the order contact, FAQ, privacy policy and terms, so 1 is
    // the FAQ and 3 the terms.
    viewModel->openHelpLink(1);
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://help.tolvic.test/faq")});
    openSucceeds = false;
    viewModel->openHelpLink(3);
    // The toast names the address, so the user can still open it by hand.
    EXPECT_EQ(toastTexts(), QStringList{QStringLiteral("Unable to open https://help.tolvic.test/terms-and-conditions")});
    viewModel->openHelpLink(4);
    // The two attempts are links 1 and 3, the failed one included. Index 4 lies just past the last
    // link and opens nothing.
    EXPECT_EQ(opened.size(), 2);
}

// The screen's own cameras, on a file camera: the hidden one verifies, the overlay's one enrols,
// never both at once.
TEST_F(SettingsViewModelTest, TheHiddenAndTheOverlayCamerasTakeTurnsOnTheFileCamera)
{
    // The face work is scripted: any picture will do.
    auto cameras = std::make_shared<FileCameraService>(std::vector<CameraImage>{frame()}, 30);
    create(QStringLiteral("https://help.tolvic.test"), cameras);
    // There is no face to compare with before the first row, so the camera is not opened yet.
    EXPECT_EQ(viewModel->hiddenCamera(), nullptr); // no user yet
    users->push(userRow(QStringLiteral("FACE")));
    // Enough matches for the frames that may arrive while the test waits; once they are used up,
    // the fake answers noFace.
    face.verifyResults = {FaceVerificationStatus::match, FaceVerificationStatus::match, FaceVerificationStatus::match};
    ASSERT_TRUE(test::processEventsUntil([&] { return viewModel->canChangeFace(); }));
    ASSERT_NE(viewModel->hiddenCamera(), nullptr);
    EXPECT_EQ(viewModel->reenrollmentCamera(), nullptr);

    // The overlay shows its camera's pictures while it runs, and none once it is gone.
    std::vector<QSize> previews;
    QObject::connect(viewModel.get(), &SettingsViewModel::reenrollmentPreviewChanged, viewModel.get(),
                     [&] { previews.push_back(viewModel->reenrollmentPreview().size()); });
    // Two results are enough: the completion closes the overlay, so its camera's frames ask for no
    // third.
    face.enrollResults = {EnrollProgress{1, 20}, EnrollComplete{QStringLiteral("NEWFACE"), 20}};
    viewModel->startReEnrollment();
    ASSERT_TRUE(test::processEventsUntil([&] { return viewModel->reenrollmentCamera() != nullptr; }));
    // The hidden camera has to be gone by the time the overlay's camera exists, since the two take
    // turns on one device.
    EXPECT_EQ(viewModel->hiddenCamera(), nullptr);
    // The overlay's camera delivers two frames: progress, then completion with the picture.
    ASSERT_TRUE(test::processEventsUntil([&] { return !state().isReenrollmentActive; }));
    EXPECT_EQ(users->calls, (QStringList{QStringLiteral("updateCurrentUserFaceData NEWFACE"), QStringLiteral("updateUserProfilePicture")}));
    // The hidden camera comes back by itself once the overlay has closed.
    ASSERT_TRUE(test::processEventsUntil([&] { return viewModel->hiddenCamera() != nullptr; }));
    EXPECT_EQ(viewModel->reenrollmentCamera(), nullptr);
    // At least one picture and the final clearing. The exact number depends on how many frames
    // arrived, so only the first and the last are looked at.
    ASSERT_GE(previews.size(), 2u);
    EXPECT_EQ(previews.front(), QSize(frame().width, frame().height));
    // The last change empties the preview, so no picture from this run is left for the next time
    // the overlay opens.
    EXPECT_TRUE(previews.back().isEmpty());
    EXPECT_TRUE(viewModel->reenrollmentPreview().isNull());
    ASSERT_TRUE(test::processEventsUntil([&] { return viewModel->hiddenCamera()->isStreaming(); }));
    // Checked while the hidden camera is streaming: a second open controller would mean that the
    // overlay's camera had not been released.
    EXPECT_EQ(cameras->openControllers(), 1);

    viewModel->close();
    EXPECT_EQ(viewModel->hiddenCamera(), nullptr);
    // The camera object is dropped at once, but its controller is released through the event loop,
    // so this has to be waited for.
    EXPECT_TRUE(test::processEventsUntil([&] { return cameras->openControllers() == 0; }));
}

TEST(SettingsHelpLinksTest, OnlyAnAbsoluteWebAddressGivesLinks)
{
    // Reduces each link to its address; a refused base gives an empty list.
    const auto urls = [](const QString &base) {
        QStringList list;
        for (const QVariant &link : SettingsViewModel::helpLinksFor(base))
            list.append(link.toMap().value(QStringLiteral("url")).toString());
        return list;
    };
    // The slash at the end of the base is not doubled when the paths are added.
    EXPECT_EQ(urls(QStringLiteral("http://127.0.0.1:4000/help/")),
              (QStringList{QStringLiteral("http://127.0.0.1:4000/help/get-in-touch"), QStringLiteral("http://127.0.0.1:4000/help/faq"),
                           QStringLiteral("http://127.0.0.1:4000/help/privacy-policy"),
                           QStringLiteral("http://127.0.0.1:4000/help/terms-and-conditions")}));
    // A base with a query or fragment cannot simply take a path at its end: ?q=1 followed by /faq
    // would make the path part of the query. The others have no scheme, carry a user name and
    // password, or use a scheme other than http and https.
    for (const char *bad : {"", "help.tolvic.test", "file:///etc", "javascript:alert(1)", "https://help.test/?q=1", "https://u:p@help.test",
                            "https://help.test/#x", "ftp://help.test"})
        EXPECT_TRUE(urls(QString::fromLatin1(bad)).isEmpty()) << bad;
}

} // namespace
} // namespace tolvic
