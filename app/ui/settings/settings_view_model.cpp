/*
 * Runs the settings screen around one SettingsState. Changes go through emitState, which stores
 * and announces the new state, queues a camera sync and leaves for the messages route when the
 * state newly asks for it. The cameras follow from the state: a hidden one delivers frames to
 * compare with the stored face, and an overlay one delivers frames for a new enrolment. The stored
 * face must have been verified before it can be cleared or re-enrolled. Frames are handled in
 * detached coroutines that report back through applyChanges, and frames arriving while their flow
 * is busy are dropped.
 */
#include "ui/settings/settings_view_model.h"

#include "backend/async/detached.h"
#include "backend/face/camera_image_png.h"
#include "backend/face/face_capture_camera.h"
#include "backend/logger.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/server_result.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toasts.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariantMap>

#include <type_traits>
#include <variant>

namespace tolvic {

namespace {

const QString kFaceMismatch = QStringLiteral("Face mismatch detected. Keep your face centered and consistent.");
const QString kMultipleFaces = QStringLiteral("Multiple faces detected. Ensure only your face is visible.");
const QString kNoFace = QStringLiteral("No face detected. Center your face and try again.");
const QString kFrameFailed = QStringLiteral("Unable to process enrollment frame.");

struct HelpPage {
    const char *title;
    const char *icon;
    const char *path;
};
// Each path starts with a slash because helpLinksFor strips the trailing slashes from the base
// address before joining the two.
constexpr HelpPage kHelpPages[] = {
    {"Contact Us", "mail", "/get-in-touch"},
    {"Frequently Asked Questions", "quiz", "/faq"},
    {"Privacy Policy", "privacy", "/privacy-policy"},
    {"Terms of Use", "gavel", "/terms-and-conditions"},
};

// A camera is released when it goes: its controller's dispose runs on, the object goes later.
void releaseCamera(FaceCaptureCamera *camera)
{
    if (!camera)
        return;
    camera->dispose();
    camera->deleteLater();
}

// The changes the coroutines below apply, built outside them: GCC refuses braced lists inside coroutines.
SettingsState::Changes notVerified()
{
    return {.isVerifyingFace = false, .isFaceVerified = false, .shouldNavigateToMessages = false};
}

SettingsState::Changes verified()
{
    // Leaves shouldNavigateToMessages out, so copyWith keeps whatever value it had.
    return {.isVerifyingFace = false, .isFaceVerified = true};
}

SettingsState::Changes frameError(const QString &error)
{
    // Ending the processing state lets the next frame in. The frame count is not given, so a
    // rejected frame does not cost the progress made so far.
    return {.isReenrollmentProcessing = false, .reenrollmentError = error};
}

SettingsState::Changes frameProgress(int frames)
{
    // The 20 must agree with the count set in startReEnrollment, or the progress bar would jump
    // after the first accepted frame. With frames = 3 the screen shows "3/20 frames captured" and
    // a progress of 0.15.
    return {.isReenrollmentProcessing = false, .reenrolledFaceFrames = frames, .requiredFaceFrames = 20, .clearReenrollmentError = true};
}

SettingsState::Changes reenrollmentDone(int frames)
{
    // Required and captured counts are both set to the number of frames actually used, so the
    // progress ends at exactly 1 even if that number is not 20.
    return {.isReenrollmentActive = false,
            .isReenrollmentProcessing = false,
            .reenrolledFaceFrames = frames,
            .requiredFaceFrames = frames,
            .clearReenrollmentError = true};
}

SettingsState::Changes faceCleared()
{
    // Setting shouldNavigateToMessages makes emitState leave the screen, since without a stored
    // face there is nothing left to verify here.
    return {.isVerifyingFace = false, .isFaceVerified = false, .shouldNavigateToMessages = true};
}

// Guarded work of the view model (see startDetached): each co_await stops it once the view
// model is gone.
GuardedTask verifyFrameTask(SettingsViewModel *self, FaceOperations face, CameraImage frame, QString faceData)
{
    // Starts from the negative answer, so a status other than match and an exception both end as
    // not verified.
    SettingsState::Changes changes = notVerified();
    try {
        // The flag is shared with startReEnrollment, so whichever flow comes first initialises the
        // recognition. It is set after init() returns; if init() throws, the next frame tries
        // again.
        if (!self->faceRecognitionReady()) {
            face.init();
            self->setFaceRecognitionReady();
        }
        const FaceVerificationResult result = co_await face.verify(std::move(frame), std::move(faceData));
        if (result.status == FaceVerificationStatus::match)
            changes = verified();
    } catch (const OwnerGoneException &) {
        // Must come before the general handler: the view model is gone, so the calls on self below
        // must not be reached.
        throw;
    } catch (...) {
        logger().e(QStringLiteral("Unable to verify face for settings access"), describeException(std::current_exception()));
    }
    self->applyChanges(changes);
    // Reached after failures too; without it the busy flag would stay set and no further frame
    // would be verified.
    self->finishVerification();
}

// Stores the enrolled face and the frame as the profile picture, both even when the screen goes
// meanwhile; answers whether the frame could be encoded.
QCoro::Task<bool> saveReenrollment(std::shared_ptr<UserRepository> users, QString faceData, CameraImage frame)
{
    // Thrown inside the coroutine, so the caller's catch turns it into the ordinary frame error.
    if (!users)
        throw std::runtime_error("No user repository is registered");
    // The face goes first: if storing it throws, the profile picture is left untouched.
    co_await users->updateCurrentUserFaceData(faceData);
    const std::optional<QByteArray> png = encodeCameraImageToPng(frame);
    if (png)
        co_await users->updateUserProfilePicture(*png);
    co_return png.has_value();
}

GuardedTask reenrollFrameTask(SettingsViewModel *self, FaceOperations face, std::shared_ptr<UserRepository> users, CameraImage frame)
{
    try {
        // The frame is passed on without being moved, because the completing frame is needed again
        // below as the profile picture.
        const EnrollResult result = co_await face.enroll(frame);
        if (std::holds_alternative<EnrollFaceMismatch>(result)) {
            self->applyChanges(frameError(kFaceMismatch));
        } else if (std::holds_alternative<EnrollMultipleFaces>(result)) {
            self->applyChanges(frameError(kMultipleFaces));
        } else if (std::holds_alternative<EnrollNoFace>(result)) {
            self->applyChanges(frameError(kNoFace));
        } else if (const auto *progress = std::get_if<EnrollProgress>(&result)) {
            self->applyChanges(frameProgress(progress->enrolledFrames));
        } else {
            // The remaining alternative is the completed enrolment. If the variant held yet
            // another type, std::get would throw and the frame would be reported as failed.
            const EnrollComplete complete = std::get<EnrollComplete>(result);
            const bool encoded = co_await saveReenrollment(users, complete.faceData, frame);
            // Closes the gate before the state changes, so a frame still coming from the overlay
            // camera cannot begin another enrolment step.
            self->setReenrollmentAcceptsFrames(false);
            self->applyChanges(reenrollmentDone(complete.frameCount));
            // A frame that cannot be encoded leaves the old picture: that is no success to report.
            if (encoded)
                showSuccessToast(QStringLiteral("Profile picture updated from face enrollment."));
            else
                showErrorToast(QStringLiteral("Face enrolled, but this frame could not be encoded: the profile picture is unchanged."));
        }
        // Keeps the handled outcomes away from the error line at the end, which is meant for the
        // path through the general handler.
        co_return;
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        logger().e(QStringLiteral("Unable to process re-enrollment frame"), describeException(std::current_exception()));
    }
    self->applyChanges(frameError(kFrameFailed));
}

QCoro::Task<> signOutTask(std::shared_ptr<AuthRepository> auth)
{
    try {
        // The check sits inside the try so that a missing service reaches the user as a toast,
        // just like a failed logout.
        if (!auth)
            throw std::runtime_error("Signing out is not available: no sign-in service is registered");
        co_await auth->logout();
    } catch (...) {
        showErrorToast(friendlyErrorMessage(std::current_exception()));
    }
}

// Runs to its end even when the screen goes; answers whether the face data was cleared.
QCoro::Task<bool> clearFaceTask(std::shared_ptr<UserRepository> users)
{
    try {
        if (!users)
            throw std::runtime_error("No user repository is registered");
        co_await users->clearCurrentUserFaceRegistrationData();
        co_return true;
    } catch (...) {
        showErrorToast(friendlyErrorMessage(std::current_exception()));
    }
    // Reached after a failure, which has already been shown; the caller then leaves the state as
    // it is.
    co_return false;
}

} // namespace

SettingsViewModel::SettingsViewModel(Dependencies dependencies, QObject *parent)
    : ViewModel(parent)
    , m_deps(std::move(dependencies))
    , m_helpLinks(helpLinksFor(m_deps.helpCenterBaseUrl))
    , m_hiddenCamera(nullptr, releaseCamera)
    , m_reenrollmentCamera(nullptr, releaseCamera)
{
    // Done once directly, because cameras are otherwise synchronised after a state change and none
    // has happened yet.
    syncCameras();
    if (m_deps.users) {
        // A live-query callback, not async work: it checks the view model it may outlive.
        QPointer<SettingsViewModel> self(this);
        m_userQuery = m_deps.users->watchCurrentUser([self](std::optional<User> user) {
            if (self)
                self->onUser(user);
        });
    }
}

SettingsViewModel::~SettingsViewModel() = default;

void SettingsViewModel::onClose()
{
    // The query is cancelled first, so no user update arrives while the cameras are being taken
    // down.
    m_userQuery.cancel();
    m_hiddenCamera.reset();
    m_reenrollmentCamera.reset();
    setReenrollmentPreview(QImage());
}

QString SettingsViewModel::reenrollmentCameraText() const
{
    if (!m_reenrollmentCamera)
        return {};
    // An error takes precedence over the status text, and the status is given just while the
    // preview is showing; in other view states the text is empty.
    if (m_reenrollmentCamera->errorText())
        return *m_reenrollmentCamera->errorText();
    return m_reenrollmentCamera->viewState() == FaceCaptureCamera::ViewState::preview ? m_reenrollmentCamera->statusText() : QString();
}

// Compares the cameras the state calls for with those that exist and acts on the difference, so
// calling it again without a state change does nothing. A closed view model calls for none, which
// releases both.
void SettingsViewModel::syncCameras()
{
    if (!m_deps.cameras)
        return;
    const bool wantHidden = !isClosed() && hiddenCameraActive();
    const bool wantOverlay = !isClosed() && m_state.isReenrollmentActive;
    bool changed = false;
    // The hidden camera goes before the overlay's opens: one camera at a time.
    if (!wantHidden && m_hiddenCamera) {
        m_hiddenCamera.reset();
        changed = true;
    }
    if (!wantOverlay && m_reenrollmentCamera) {
        m_reenrollmentCamera.reset();
        // Drops the last picture with its camera, so the next re-enrolment does not open on an old
        // frame.
        setReenrollmentPreview(QImage());
        changed = true;
    }
    // Camera callbacks, not async work: the camera may call them after the view model went.
    QPointer<SettingsViewModel> self(this);
    if (wantHidden && !m_hiddenCamera) {
        FaceCaptureCamera::Settings settings;
        settings.streamFrames = true;
        settings.onFrame = [self](const CameraImage &image) {
            if (self)
                self->verifyFrame(image);
        };
        settings.onError = [self](std::optional<QString> error) {
            if (self)
                self->handleVerificationCameraError(error);
        };
        // Verification looks at a frame about every 400 ms, half as often as the overlay's 200 ms,
        // which also has to feed a visible preview.
        settings.frameInterval = std::chrono::milliseconds(400);
        settings.showPreview = false;
        m_hiddenCamera.reset(new FaceCaptureCamera(m_deps.cameras, std::move(settings)));
        changed = true;
    }
    // The overlay camera stops streaming while a frame is processed. Submitting a frame sets
    // isReenrollmentProcessing, so the next sync finds false against a stored true and updates the
    // camera; when the result clears the flag, the sync after that turns streaming back on.
    const bool overlayStreams = !m_state.isReenrollmentProcessing;
    if (wantOverlay && (!m_reenrollmentCamera || overlayStreams != m_reenrollmentCameraStreams)) {
        FaceCaptureCamera::Settings settings;
        settings.streamFrames = overlayStreams;
        settings.onFrame = [self](const CameraImage &image) {
            if (!self)
                return;
            // The preview is set before the frame is submitted, so the picture moves on even when
            // submitReEnrollmentFrame drops the frame.
            self->setReenrollmentPreview(cameraImageToQImage(image));
            self->submitReEnrollmentFrame(image);
        };
        settings.onError = [self](std::optional<QString> error) {
            if (self)
                self->handleReEnrollmentCameraError(error);
        };
        settings.frameInterval = std::chrono::milliseconds(200);
        settings.showPreview = true;
        settings.previewHeight = 260;
        if (m_reenrollmentCamera) {
            // The existing camera is given new settings rather than being replaced, so its
            // stateChanged connection made below stays in place and must not be made again.
            m_reenrollmentCamera->updateSettings(std::move(settings));
        } else {
            m_reenrollmentCamera.reset(new FaceCaptureCamera(m_deps.cameras, std::move(settings)));
            connect(m_reenrollmentCamera.get(), &FaceCaptureCamera::stateChanged, this, &SettingsViewModel::camerasChanged);
        }
        m_reenrollmentCameraStreams = overlayStreams;
        changed = true;
    }
    if (changed)
        emit camerasChanged();
}

void SettingsViewModel::setReenrollmentPreview(QImage image)
{
    // Clearing an already empty preview sends no signal; both onClose and syncCameras may clear
    // it.
    if (image.isNull() && m_reenrollmentPreview.isNull())
        return;
    m_reenrollmentPreview = std::move(image);
    emit reenrollmentPreviewChanged();
}

bool SettingsViewModel::canChangeFace() const
{
    // The condition for both clearing and re-enrolling. A stored face that has not been matched in
    // this visit is not enough.
    return m_state.hasFace() && m_state.isFaceVerified;
}

void SettingsViewModel::emitState(SettingsState next)
{
    // Worked out before m_state is overwritten, as it needs the old value. Just the change from
    // false to true navigates, so when clearing the face and a user update both ask to leave, the
    // second request does nothing.
    const bool leave = next.shouldNavigateToMessages && !m_state.shouldNavigateToMessages;
    tolvic::emitState(this, m_state, std::move(next), &SettingsViewModel::stateChanged);
    // Later, from the event loop: the change may come from inside a camera's own frame delivery.
    if (m_deps.cameras && !m_cameraSyncQueued) {
        // Several state changes before the event loop runs share one sync, which reads the latest
        // m_state.
        m_cameraSyncQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Reset before the sync runs, so a state change caused by the sync itself can
                // queue another one.
                m_cameraSyncQueued = false;
                syncCameras();
            },
            Qt::QueuedConnection);
    }
    // Comes last because replacing the routes closes the view models of those that leave the
    // stack, and this one may be among them.
    if (leave && !isClosed() && m_deps.navigator)
        m_deps.navigator->replaceAll(QStringLiteral("/messages"));
}

void SettingsViewModel::applyChanges(const SettingsState::Changes &changes)
{
    emitState(m_state.copyWith(changes));
}

void SettingsViewModel::onUser(const std::optional<User> &user)
{
    // No user and a user without a face are treated alike: verification is withdrawn and the
    // screen is left. With a face, an earlier successful verification survives the update, for
    // example when only the profile picture changed.
    const bool hasFace = user && user->faceData.has_value();
    SettingsState::Changes changes{.isLoadingUser = false,
                                   .isVerifyingFace = hasFace,
                                   .isFaceVerified = hasFace ? m_state.isFaceVerified : false,
                                   .shouldNavigateToMessages = !hasFace};
    // An empty user does not erase the previous one, because copyWith skips empty fields.
    changes.currentUser = user;
    emitState(m_state.copyWith(changes));
}

void SettingsViewModel::selectSection(int section)
{
    // Checked before the cast so that the state holds a declared section: 0 to 2 pass, while -1
    // and 3 are ignored.
    if (section < static_cast<int>(SettingsSection::viewProfile) || section > static_cast<int>(SettingsSection::helpCenter))
        return;
    emitState(m_state.copyWith({.selectedSection = static_cast<SettingsSection>(section)}));
}

void SettingsViewModel::signOut()
{
    if (isClosed())
        return;
    // Sign-out closes this screen: it runs to its end on behalf of the application.
    startDetached(
        QCoreApplication::instance(), [auth = m_deps.auth]() -> GuardedTask { co_await signOutTask(auth); },
        QStringLiteral("Error while signing out"));
}

void SettingsViewModel::clearFaceRegistrationData()
{
    if (isClosed())
        return;
    if (!canChangeFace()) {
        logger().w(QStringLiteral("Face registration data not cleared: the enrolled face has not been verified"));
        return;
    }
    startDetached(
        this,
        [this, users = m_deps.users]() -> GuardedTask {
            // Clearing runs to its end even if the screen goes, but the wait then stops this
            // coroutine, so the state of a vanished view model is not touched.
            if (co_await clearFaceTask(users))
                applyChanges(faceCleared());
        },
        QStringLiteral("Error while clearing the face registration data"));
}

void SettingsViewModel::verifyFrame(const CameraImage &frame)
{
    // hasFace() also guarantees the user and face data dereferenced below. During a re-enrolment
    // frames are refused, as the stored face is about to be replaced.
    if (isClosed() || !m_state.hasFace() || m_state.isReenrollmentActive || m_frameVerificationBusy)
        return;
    m_frameVerificationBusy = true;
    startDetached(
        this,
        [this, face = m_deps.face, frame, faceData = *m_state.currentUser->faceData]() {
            return verifyFrameTask(this, face, frame, faceData);
        },
        QStringLiteral("Error while verifying a face frame"));
}

void SettingsViewModel::finishVerification()
{
    m_frameVerificationBusy = false;
}

void SettingsViewModel::handleVerificationCameraError(const std::optional<QString> &message)
{
    // An empty message means there is no error to report. During a re-enrolment the overlay shows
    // its own camera errors, so this camera's are ignored.
    if (!message || m_state.isReenrollmentActive || isClosed())
        return;
    showErrorToast(*message);
    // A camera failure also withdraws an earlier verification, so the face has to be matched again
    // before it can be changed.
    emitState(m_state.copyWith(notVerified()));
}

void SettingsViewModel::startReEnrollment()
{
    if (isClosed())
        return;
    if (!canChangeFace()) {
        logger().w(QStringLiteral("Re-enrollment not started: the enrolled face has not been verified"));
        return;
    }
    try {
        if (!m_faceRecognitionReady) {
            m_deps.face.init();
            m_faceRecognitionReady = true;
        }
        // Discards frames collected by an earlier attempt. If this or init() throws, the state has
        // not been changed and the overlay stays shut.
        m_deps.face.resetEnrollment();
    } catch (...) {
        showErrorToast(QStringLiteral("Unable to start face re-enrollment. ") + friendlyErrorMessage(std::current_exception()));
        return;
    }
    // Opened before the state is emitted, so the gate is ready when the overlay camera delivers
    // its first frame.
    m_reenrollmentAcceptsFrames = true;
    emitState(m_state.copyWith({.isReenrollmentActive = true,
                                .isReenrollmentProcessing = false,
                                .reenrolledFaceFrames = 0,
                                .requiredFaceFrames = 20,
                                .clearReenrollmentError = true}));
}

void SettingsViewModel::submitReEnrollmentFrame(const CameraImage &frame)
{
    if (isClosed() || !m_state.isReenrollmentActive || m_state.isReenrollmentProcessing || !m_reenrollmentAcceptsFrames)
        return;
    // Marking the state as processing before the task starts is what turns away frames arriving
    // meanwhile. The frame's result, or a cancel, clears the mark.
    emitState(m_state.copyWith({.isReenrollmentProcessing = true, .clearReenrollmentError = true}));
    startDetached(
        this, [this, face = m_deps.face, users = m_deps.users, frame]() { return reenrollFrameTask(this, face, users, frame); },
        QStringLiteral("Error while processing a re-enrollment frame"));
}

void SettingsViewModel::cancelReEnrollment()
{
    if (isClosed())
        return;
    try {
        m_deps.face.resetEnrollment();
    } catch (...) {
        // A failed reset is just logged, because the overlay has to close regardless;
        // startReEnrollment resets again before it collects frames.
        logger().w(QStringLiteral("Unable to reset the enrollment"), describeException(std::current_exception()));
    }
    m_reenrollmentAcceptsFrames = false;
    // With isReenrollmentActive false, the queued sync releases the overlay camera. A required
    // count of 0 makes reenrollmentProgress return 0.
    emitState(m_state.copyWith({.isReenrollmentActive = false,
                                .isReenrollmentProcessing = false,
                                .reenrolledFaceFrames = 0,
                                .requiredFaceFrames = 0,
                                .clearReenrollmentError = true}));
}

void SettingsViewModel::handleReEnrollmentCameraError(const std::optional<QString> &message)
{
    // Changes the error line alone: the re-enrolment stays active and keeps its frame count, so it
    // can go on once the camera recovers.
    if (message)
        emitState(m_state.copyWith({.reenrollmentError = *message}));
    else
        emitState(m_state.copyWith({.clearReenrollmentError = true}));
}

void SettingsViewModel::openHelpLink(int index)
{
    // With an unusable base address the list is empty, so every index is turned away here.
    if (index < 0 || index >= m_helpLinks.size())
        return;
    const QUrl url(m_helpLinks.at(index).toMap().value(QStringLiteral("url")).toString());
    // A missing opener counts as a failure and leads to the same toast as an address that could
    // not be opened.
    const bool opened = m_deps.openExternal && m_deps.openExternal(url);
    if (!opened)
        showErrorToast(QStringLiteral("Unable to open ") + url.toString());
}

QVariantList SettingsViewModel::helpLinksFor(const QString &baseUrl)
{
    QString base = baseUrl.trimmed();
    // A base ending in "//" loses both slashes, so adding "/faq" leaves a single one between them.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base, QUrl::StrictMode);
    // The page path is appended to the base as text, so a query or fragment would swallow it; such
    // a base is refused, as is one without a host, with user details or with a scheme other than
    // http or https.
    const bool usable = url.isValid() && !url.host().isEmpty()
                        && (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http")) && !url.hasQuery()
                        && !url.hasFragment() && url.userInfo().isEmpty();
    QVariantList links;
    if (!usable)
        return links;
    for (const HelpPage &page : kHelpPages) {
        links.append(QVariantMap{{QStringLiteral("title"), QString::fromLatin1(page.title)},
                                 {QStringLiteral("icon"), QString::fromLatin1(page.icon)},
                                 {QStringLiteral("url"), base + QString::fromLatin1(page.path)}});
    }
    return links;
}

} // namespace tolvic
