/*
 * Turns the events given to add into new MessagesState values and keeps the face-enrolment camera
 * in step with that state. State changes end in emitState, which stores and announces the state,
 * then calls syncCamera to open, adjust or close the camera. Camera frames come back as events:
 * handleFrame marks the state as processing and starts enrollFrameTask, whose result returns
 * through applyChanges and lets frames flow again. The enrolment check must have initialised face
 * recognition and the instructions must be accepted before a frame is taken. The detached
 * coroutines hold a plain pointer to the view model, so they must let OwnerGoneException pass and
 * not touch it afterwards.
 */
#include "ui/messages/conversations_view_model.h"

#include "backend/async/detached.h"
#include "backend/face/face_capture_camera.h"
#include "backend/logger.h"
#include "ui/components/camera_preview.h"

#include <QPointer>

namespace tolvic {

namespace {

// The count the screen works towards. It doesn't decide when enrolment ends: enrollFrameTask
// finishes when the face service answers EnrollComplete, whatever number has been reached.
constexpr int kRequiredFaceFrames = 20;
const QString kFaceMismatch = QStringLiteral("Face mismatch detected. Keep your face centered and consistent.");
const QString kNoFace = QStringLiteral("No face detected. Center your face and try again.");
const QString kFrameFailed = QStringLiteral("Unable to process enrollment frame.");
const QString kSaveFailed = QStringLiteral("Unable to save enrollment.");

// Deleter of m_camera. The camera is stopped at once but freed from the event loop, so a release
// reached from one of the camera's own signals or callbacks doesn't destroy the object whose code
// is still running.
void releaseCamera(FaceCaptureCamera *camera)
{
    if (!camera)
        return;
    camera->dispose();
    camera->deleteLater();
}

// The changes the coroutines below apply, built outside them: GCC refuses braced lists inside coroutines.
MessagesState::Changes enrolled()
{
    return {.isCheckingFaceEnrollment = false, .isFaceEnrollmentRequired = false};
}

// Puts the gate back at its instructions with a count of 0. The error is given as an explicit
// none, which clears an older message; leaving the field out would keep it.
MessagesState::Changes enrollmentNeeded()
{
    return {.isCheckingFaceEnrollment = false,
            .isFaceEnrollmentRequired = true,
            .hasAcknowledgedFaceEnrollmentInstructions = false,
            .isFaceEnrollmentProcessing = false,
            .enrolledFaceFrames = 0,
            .requiredFaceFrames = kRequiredFaceFrames,
            .faceEnrollmentError = std::optional<QString>()};
}

// A failed check keeps enrolment required, so an error doesn't lift the gate. The frame count and
// the processing flag are not given and keep their values.
MessagesState::Changes initializationFailed(const QString &error)
{
    return {.isCheckingFaceEnrollment = false,
            .isFaceEnrollmentRequired = true,
            .hasAcknowledgedFaceEnrollmentInstructions = false,
            .requiredFaceFrames = kRequiredFaceFrames,
            .faceEnrollmentError = std::optional<QString>(QStringLiteral("Unable to initialize face recognition. ") + error)};
}

// The frame count is left out on purpose: a refused frame costs no progress. Ending the processing
// flag is what makes syncCamera let frames flow again.
MessagesState::Changes frameRefused(const QString &error)
{
    return {.isFaceEnrollmentProcessing = false, .faceEnrollmentError = std::optional<QString>(error)};
}

MessagesState::Changes frameKept(int frames)
{
    return {.isFaceEnrollmentProcessing = false,
            .enrolledFaceFrames = frames,
            .requiredFaceFrames = kRequiredFaceFrames,
            .faceEnrollmentError = std::optional<QString>()};
}

// Both counts get the number of frames really used, so the progress is exactly 1. If the service
// completes after 12 frames, the text reads 12/12 and not 12/20.
MessagesState::Changes enrollmentStored(int frames)
{
    return {.isFaceEnrollmentRequired = false,
            .hasAcknowledgedFaceEnrollmentInstructions = false,
            .isFaceEnrollmentProcessing = false,
            .enrolledFaceFrames = frames,
            .requiredFaceFrames = frames,
            .faceEnrollmentError = std::optional<QString>(),
            .shouldShowFaceEnrollmentSuccess = true};
}

// Guarded work of the view model (see startDetached): each co_await stops it once the view model
// is gone.
GuardedTask checkEnrollmentTask(ConversationsViewModel *self, FaceEnrollmentDependencies face)
{
    // Without a signed-in user there is no row to check, so the gate is lifted just as for an
    // enrolled user.
    const QString userId = face.signedInUserId ? face.signedInUserId() : QString();
    if (userId.isEmpty()) {
        self->applyChanges(enrolled());
        co_return;
    }
    try {
        // Thrown inside the try so that a missing reader ends in the catch-all below and shows as
        // an initialization error.
        if (!face.readFaceData)
            throw std::runtime_error("The user's row cannot be read");
        const std::optional<QString> faceData = co_await face.readFaceData(userId);
        // A missing value and an empty one both mean that the user has to enrol. For a user with
        // face data the coroutine stops here, before the face service is initialised.
        if (faceData && !faceData->isEmpty()) {
            self->applyChanges(enrolled());
            co_return;
        }
        // Initialised once per view model, although the check can be requested again; the flag is
        // set only after init returns, so an init that throws is tried again by the next check.
        if (!self->isFaceRecognitionInitialized()) {
            face.face.init();
            self->setFaceRecognitionInitialized();
        }
        // Each check that asks for enrolment drops what the service gathered before, to match the
        // count of 0 that enrollmentNeeded shows.
        face.face.resetEnrollment();
        self->applyChanges(enrollmentNeeded());
        logger().d(QStringLiteral("Initialized FR"));
    } catch (const OwnerGoneException &) {
        // Must stand before the catch-all, which uses self: this exception means that the view
        // model no longer exists.
        throw;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        logger().e(QStringLiteral("Initializing FR failed"), error);
        self->applyChanges(initializationFailed(error));
    }
}

// Stores the enrolled face and reads it back, both even when the view model goes meanwhile.
QCoro::Task<std::optional<QString>> storeAndReadBack(FaceEnrollmentDependencies face, QString faceData, QString userId)
{
    // The read must wait for the finished write, or it could return the old row. The caller checks
    // that both functions are set.
    co_await face.storeFaceData(faceData);
    std::optional<QString> stored = co_await face.readFaceData(userId);
    co_return stored;
}

// Handles one frame. Each outcome that leaves the view model alive ends in a state with processing
// switched off; a path without that would leave handleFrame dropping later frames.
GuardedTask enrollFrameTask(ConversationsViewModel *self, FaceEnrollmentDependencies face, CameraImage frame)
{
    try {
        const EnrollResult result = co_await face.face.enroll(std::move(frame));
        if (std::holds_alternative<EnrollFaceMismatch>(result)) {
            self->applyChanges(frameRefused(kFaceMismatch));
        } else if (const auto *many = std::get_if<EnrollMultipleFaces>(&result)) {
            self->applyChanges(
                frameRefused(QStringLiteral("Multiple faces detected (%1). Ensure only your face is visible.").arg(many->faceCount)));
        } else if (std::holds_alternative<EnrollNoFace>(result)) {
            self->applyChanges(frameRefused(kNoFace));
        } else if (const auto *progress = std::get_if<EnrollProgress>(&result)) {
            self->applyChanges(frameKept(progress->enrolledFrames));
        } else {
            const EnrollComplete complete = std::get<EnrollComplete>(result);
            const QString userId = face.signedInUserId ? face.signedInUserId() : QString();
            // The user is looked up again here, because the sign-in may have ended since the
            // check.
            if (userId.isEmpty()) {
                self->applyChanges(frameRefused(kSaveFailed));
                co_return;
            }
            // Caught below like other failures, so the user sees kFrameFailed; kSaveFailed is kept
            // for a missing user and for a row that doesn't read back as written.
            if (!face.storeFaceData || !face.readFaceData)
                throw std::runtime_error("The user's row cannot be written");
            // A write that reached no row is no enrolment: the row is read back.
            const std::optional<QString> stored = co_await storeAndReadBack(face, complete.faceData, userId);
            // An empty optional is unequal to any text, so a missing row counts as not stored,
            // just like a row with different data.
            if (stored != complete.faceData) {
                logger().e(QStringLiteral("Face enrollment was not stored in the user's row"));
                self->applyChanges(frameRefused(kSaveFailed));
                co_return;
            }
            self->applyChanges(enrollmentStored(complete.frameCount));
        }
        co_return;
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        logger().e(QStringLiteral("Unable to process enrollment frame"), describeException(std::current_exception()));
    }
    // Reached only after the catch-all, since the try block returns on its normal paths.
    self->applyChanges(frameRefused(kFrameFailed));
}

// Writes a none as null, so that it can be told from an empty text.
QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// An empty field in changes means "keep". For the two nullable fields the outer optional says
// whether to change and the inner one is the new value: an outer value holding none clears the
// field, an empty outer leaves it alone.
MessagesState MessagesState::copyWith(const Changes &changes) const
{
    MessagesState next = *this;
    if (changes.selectedConversationId)
        next.selectedConversationId = *changes.selectedConversationId;
    if (changes.searchQuery)
        next.searchQuery = *changes.searchQuery;
    if (changes.isCheckingFaceEnrollment)
        next.isCheckingFaceEnrollment = *changes.isCheckingFaceEnrollment;
    if (changes.isFaceEnrollmentRequired)
        next.isFaceEnrollmentRequired = *changes.isFaceEnrollmentRequired;
    if (changes.hasAcknowledgedFaceEnrollmentInstructions)
        next.hasAcknowledgedFaceEnrollmentInstructions = *changes.hasAcknowledgedFaceEnrollmentInstructions;
    if (changes.isFaceEnrollmentProcessing)
        next.isFaceEnrollmentProcessing = *changes.isFaceEnrollmentProcessing;
    if (changes.enrolledFaceFrames)
        next.enrolledFaceFrames = *changes.enrolledFaceFrames;
    if (changes.requiredFaceFrames)
        next.requiredFaceFrames = *changes.requiredFaceFrames;
    if (changes.faceEnrollmentError)
        next.faceEnrollmentError = *changes.faceEnrollmentError;
    if (changes.shouldShowFaceEnrollmentSuccess)
        next.shouldShowFaceEnrollmentSuccess = *changes.shouldShowFaceEnrollmentSuccess;
    return next;
}

QString MessagesState::toString() const
{
    // The first arg call fills %1 to %9 together; the second one then fills %10, the marker that
    // is left.
    return QStringLiteral("MessagesState(selectedConversationId: %1, searchQuery: %2, isCheckingFaceEnrollment: %3, "
                          "isFaceEnrollmentRequired: %4, hasAcknowledgedFaceEnrollmentInstructions: %5, isFaceEnrollmentProcessing: %6, "
                          "enrolledFaceFrames: %7, requiredFaceFrames: %8, faceEnrollmentError: %9, shouldShowFaceEnrollmentSuccess: %10)")
        .arg(optionalText(selectedConversationId), searchQuery, boolText(isCheckingFaceEnrollment), boolText(isFaceEnrollmentRequired),
             boolText(hasAcknowledgedFaceEnrollmentInstructions), boolText(isFaceEnrollmentProcessing), QString::number(enrolledFaceFrames),
             QString::number(requiredFaceFrames), optionalText(faceEnrollmentError))
        .arg(boolText(shouldShowFaceEnrollmentSuccess));
}

QString toString(const MessagesEvent &event)
{
    if (const auto *selected = std::get_if<ConversationSelectedEvent>(&event))
        return QStringLiteral("ConversationSelectedEvent(conversationId: %1)").arg(selected->conversationId);
    if (std::holds_alternative<ConversationUnselectedEvent>(event))
        return QStringLiteral("ConversationUnselectedEvent()");
    if (const auto *search = std::get_if<SearchQueryChangedEvent>(&event))
        return QStringLiteral("SearchQueryChangedEvent(query: %1)").arg(search->query);
    if (std::holds_alternative<FaceEnrollmentCheckRequestedEvent>(event))
        return QStringLiteral("FaceEnrollmentCheckRequestedEvent()");
    if (std::holds_alternative<FaceEnrollmentInstructionsAcceptedEvent>(event))
        return QStringLiteral("FaceEnrollmentInstructionsAcceptedEvent()");
    // Only the size and the raw format are written, not the picture data.
    if (const auto *frame = std::get_if<FaceEnrollmentFrameSubmittedEvent>(&event))
        return QStringLiteral("FaceEnrollmentFrameSubmittedEvent(frame: %1x%2 %3)")
            .arg(frame->frame.width)
            .arg(frame->frame.height)
            .arg(frame->frame.formatRaw);
    if (const auto *error = std::get_if<FaceEnrollmentCameraErrorChangedEvent>(&event))
        return QStringLiteral("FaceEnrollmentCameraErrorChangedEvent(message: %1)").arg(optionalText(error->message));
    // The remaining alternative needs no test. An event type added to the variant without its own
    // branch above would be printed under this name.
    return QStringLiteral("FaceEnrollmentSuccessDialogShownEvent()");
}

// Without dependencies m_face stays empty and the gate is never shown, even though
// isCheckingFaceEnrollment starts as true. The camera pointer has to be given its deleter here,
// because a unique_ptr with a function pointer as deleter has no default constructor.
ConversationsViewModel::ConversationsViewModel(std::optional<QString> initialConversationId, QObject *parent)
    : ViewModel(parent)
    , m_camera(nullptr, releaseCamera)
{
    if (initialConversationId)
        add(ConversationSelectedEvent{*initialConversationId});
}

ConversationsViewModel::ConversationsViewModel(std::optional<QString> initialConversationId, FaceEnrollmentDependencies face,
                                               QObject *parent)
    : ViewModel(parent)
    , m_face(std::move(face))
    , m_camera(nullptr, releaseCamera)
{
    if (initialConversationId)
        add(ConversationSelectedEvent{*initialConversationId});
    // Comes after the selection, so the conversation is already open in the state when the check
    // begins.
    add(FaceEnrollmentCheckRequestedEvent{});
}

ConversationsViewModel::~ConversationsViewModel() = default;

// Gives the camera up at closing time instead of waiting for destruction. syncCameraOnce asks
// isClosed, so a later state change doesn't open it again.
void ConversationsViewModel::onClose()
{
    m_camera.reset();
}

void ConversationsViewModel::applyChanges(const MessagesState::Changes &changes)
{
    emitState(m_state.copyWith(changes));
}

// Differs from showsFaceEnrollmentCapture only in the acknowledgement, so at most one of the two
// views is shown, and neither while the check runs.
bool ConversationsViewModel::showsFaceEnrollmentInstructions() const
{
    return hasFaceGate() && !m_state.isCheckingFaceEnrollment && m_state.isFaceEnrollmentRequired
           && !m_state.hasAcknowledgedFaceEnrollmentInstructions;
}

// Also decides whether the camera is open, through syncCameraOnce; the camera therefore stays off
// until the instructions are accepted.
bool ConversationsViewModel::showsFaceEnrollmentCapture() const
{
    return hasFaceGate() && !m_state.isCheckingFaceEnrollment && m_state.isFaceEnrollmentRequired
           && m_state.hasAcknowledgedFaceEnrollmentInstructions;
}

// With 20 required, 0 gives step 1, 1 to 9 step 2, 10 to 19 step 3, and 20 or more the finalizing
// text. The half is an integer division, so 15 required moves to step 3 at 7.
QString ConversationsViewModel::faceEnrollmentStepText(int enrolled, int required)
{
    if (enrolled <= 0)
        return QStringLiteral("Step 1: Allow camera access and position your face in the frame.");
    if (enrolled < required / 2)
        return QStringLiteral("Step 2: Keep your face centered and capture a few more frames.");
    if (enrolled < required)
        return QStringLiteral("Step 3: Almost done. Continue capturing until enrollment completes.");
    return QStringLiteral("Finalizing enrollment...");
}

QString ConversationsViewModel::faceEnrollmentCountText() const
{
    return QStringLiteral("%1/%2 frames captured").arg(m_state.enrolledFaceFrames).arg(m_state.requiredFaceFrames);
}

double ConversationsViewModel::faceEnrollmentProgress() const
{
    // The required count is 0 until a check has asked for enrolment; this avoids dividing by it.
    // Later 5 of 20 gives 0.25, and a count above the required one is held at 1.
    if (m_state.requiredFaceFrames <= 0)
        return 0;
    return std::clamp(double(m_state.enrolledFaceFrames) / m_state.requiredFaceFrames, 0.0, 1.0);
}

QString ConversationsViewModel::faceEnrollmentCameraText() const
{
    if (!m_camera)
        return {};
    // An error text wins over the view state, so it shows even while the camera is in preview.
    if (m_camera->errorText())
        return *m_camera->errorText();
    switch (m_camera->viewState()) {
    case FaceCaptureCamera::ViewState::preview:
        return m_camera->statusText();
    case FaceCaptureCamera::ViewState::unavailable:
        return QStringLiteral("Camera not available");
    default:
        return {};
    }
}

bool ConversationsViewModel::faceEnrollmentCameraFailed() const
{
    return m_camera
           && (m_camera->viewState() == FaceCaptureCamera::ViewState::error
               || m_camera->viewState() == FaceCaptureCamera::ViewState::unavailable);
}

// Acts only on a camera that is already open; opening one is left to syncCamera.
void ConversationsViewModel::restartFaceEnrollmentCamera()
{
    if (m_camera && !isClosed())
        m_camera->startCamera();
}

// Takes at most one frame at a time and drops the others without queueing them, as the next camera
// frame replaces them.
void ConversationsViewModel::handleFrame(const CameraImage &frame)
{
    if (!m_face || !m_state.isFaceEnrollmentRequired || m_state.isFaceEnrollmentProcessing
        || !m_state.hasAcknowledgedFaceEnrollmentInstructions || !m_isFaceRecognitionInitialized)
        return;
    // Set before the task starts, so a frame arriving meanwhile is refused by the test above. The
    // same change makes syncCamera tell the camera to stop streaming.
    applyChanges(MessagesState::Changes{.isFaceEnrollmentProcessing = true});
    // The task gets its own copies of the dependencies and the frame, because the referenced frame
    // may be gone before the coroutine ends.
    startDetached(
        this, [this, face = *m_face, frame]() { return enrollFrameTask(this, face, frame); }, QStringLiteral("Face enrollment frame"));
}

void ConversationsViewModel::showPreview(const CameraImage &frame)
{
    QImage image = cameraImageToQImage(frame);
    // A frame that can't be converted leaves the last picture in place.
    if (image.isNull())
        return;
    m_preview = std::move(image);
    emit faceEnrollmentPreviewChanged();
}

void ConversationsViewModel::syncCamera()
{
    // The camera reports synchronously while it is being made or changed: those reports change
    // the state, which is synced once more after the current pass.
    if (m_syncingCamera) {
        // While a camera is being constructed m_camera is still null, so a nested pass would build
        // a second one. The request is only noted, and the running loop picks it up.
        m_syncCameraAgain = true;
        return;
    }
    m_syncingCamera = true;
    do {
        // Cleared before the pass, not after it, so that a request raised during the pass isn't
        // lost.
        m_syncCameraAgain = false;
        syncCameraOnce();
    } while (m_syncCameraAgain);
    m_syncingCamera = false;
}

// Compares the camera that the state calls for with the one held, then closes, updates or creates
// it. During capture, a frame being processed turns streaming off through updateSettings, and its
// result turns it on again; the camera itself stays open.
void ConversationsViewModel::syncCameraOnce()
{
    if (!m_face || !m_face->cameras)
        return;
    const bool wanted = !isClosed() && showsFaceEnrollmentCapture();
    if (!wanted) {
        if (m_camera) {
            m_camera.reset();
            // Dropped with the camera, so a later capture view doesn't begin with an old picture.
            m_preview = QImage();
            emit faceEnrollmentPreviewChanged();
            emit faceEnrollmentCameraChanged();
        }
        return;
    }
    const bool streams = !m_state.isFaceEnrollmentProcessing;
    // State changes that don't concern the camera, such as typing in the search field, stop here
    // and don't send it new settings.
    if (m_camera && streams == m_cameraStreams)
        return;
    // Camera callbacks, not async work: the camera may call them after the view model went.
    QPointer<ConversationsViewModel> self(this);
    FaceCaptureCamera::Settings settings;
    settings.streamFrames = streams;
    settings.frameInterval = std::chrono::milliseconds(200);
    settings.showPreview = true;
    settings.previewHeight = 260;
    settings.onFrame = [self](const CameraImage &image) {
        if (!self)
            return;
        // The preview is updated for each frame delivered, including those that handleFrame then
        // drops.
        self->showPreview(image);
        self->add(FaceEnrollmentFrameSubmittedEvent{image});
    };
    settings.onError = [self](std::optional<QString> error) {
        if (self)
            self->add(FaceEnrollmentCameraErrorChangedEvent{std::move(error)});
    };
    m_cameraStreams = streams;
    if (m_camera) {
        m_camera->updateSettings(std::move(settings));
        return;
    }
    const std::shared_ptr<CameraService> cameras = m_face->cameras();
    if (!cameras) {
        applyChanges(frameRefused(QStringLiteral("Unable to access webcam!")));
        return;
    }
    m_camera.reset(new FaceCaptureCamera(cameras, std::move(settings)));
    // Connected after construction, so changes made in the constructor are not forwarded; the
    // signal below covers them.
    connect(m_camera.get(), &FaceCaptureCamera::stateChanged, this, &ConversationsViewModel::faceEnrollmentCameraChanged);
    emit faceEnrollmentCameraChanged();
}

void ConversationsViewModel::emitState(MessagesState next)
{
    // The qualifier is needed because the member of the same name hides the free function. The
    // camera is synced afterwards, since syncCameraOnce reads the new m_state.
    tolvic::emitState(this, m_state, std::move(next), &ConversationsViewModel::stateChanged);
    syncCamera();
}

void ConversationsViewModel::add(const MessagesEvent &event)
{
    if (const auto *selected = std::get_if<ConversationSelectedEvent>(&event)) {
        MessagesState::Changes changes;
        changes.selectedConversationId = std::optional<QString>(selected->conversationId);
        emitState(m_state.copyWith(changes));
    } else if (std::holds_alternative<ConversationUnselectedEvent>(event)) {
        MessagesState::Changes changes;
        // An outer value holding none, which closes the conversation. Assigning std::nullopt would
        // empty the outer optional and keep the conversation open.
        changes.selectedConversationId = std::optional<QString>();
        emitState(m_state.copyWith(changes));
    } else if (const auto *search = std::get_if<SearchQueryChangedEvent>(&event)) {
        MessagesState::Changes changes;
        changes.searchQuery = search->query;
        emitState(m_state.copyWith(changes));
    } else if (std::holds_alternative<FaceEnrollmentCheckRequestedEvent>(event)) {
        if (!m_face)
            return;
        // Checking hides the capture view, so a repeated check also closes an open camera before
        // the task starts.
        applyChanges(MessagesState::Changes{
            .isCheckingFaceEnrollment = true, .faceEnrollmentError = std::optional<QString>(), .shouldShowFaceEnrollmentSuccess = false});
        startDetached(
            this, [this, face = *m_face]() { return checkEnrollmentTask(this, face); }, QStringLiteral("Face enrollment check"));
    } else if (std::holds_alternative<FaceEnrollmentInstructionsAcceptedEvent>(event)) {
        // With enrolment required and no check running, this shows the capture view, and the
        // camera is requested within the same call.
        applyChanges(MessagesState::Changes{.hasAcknowledgedFaceEnrollmentInstructions = true});
    } else if (const auto *frame = std::get_if<FaceEnrollmentFrameSubmittedEvent>(&event)) {
        handleFrame(frame->frame);
    } else if (const auto *error = std::get_if<FaceEnrollmentCameraErrorChangedEvent>(&event)) {
        // The message is passed on as it is: a none from the camera clears the error shown.
        applyChanges(MessagesState::Changes{.isFaceEnrollmentProcessing = false, .faceEnrollmentError = error->message});
    } else {
        // Takes the one event left, the closed success dialog. A new event type without its own
        // branch would land here too.
        applyChanges(MessagesState::Changes{.shouldShowFaceEnrollmentSuccess = false});
    }
}

} // namespace tolvic
