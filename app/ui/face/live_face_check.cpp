/*
 * Runs the camera while protected content is visible and reduces its frames to one verified flag.
 * Visibility changes pass through syncCapture, which acts only when the need for the camera flips.
 * A start reads the stored face data, initializes the face service and opens the camera; each
 * accepted frame then goes through verifyFrame and finishFrame to setFaceVerified. Reading the
 * data may suspend, so a generation number raised by each start and stop tells a waiting start
 * that it was overtaken. Face data and service readiness are kept for later starts, while the
 * camera is released at each stop.
 */
#include "ui/face/live_face_check.h"

#include "backend/async/detached.h"
#include "backend/face/camera_helper.h"
#include "backend/logger.h"

namespace tolvic {

namespace {

// A released camera finishes its disposal on its own; the object goes once that has ended.
void releaseCamera(CameraHelper *camera)
{
    if (!camera)
        return;
    // Cut off first, so that no frame reaches a receiver while the camera is shutting down. The
    // task below is guarded by the camera and not by the face check, because this also runs from
    // the face check's destructor.
    QObject::disconnect(camera, &CameraHelper::image, nullptr, nullptr);
    startDetached(
        camera,
        [camera]() -> GuardedTask {
            co_await camera->dispose();
            camera->deleteLater();
        },
        QStringLiteral("CameraHelper dispose error"));
}

bool isStale(LiveFaceCheck *self, int generation)
{
    // Example: a start gets generation 1, the content leaves (2) and comes back (3). When the
    // first start resumes, the camera is wanted again, but 1 is not 3, so it gives way to the
    // newer start.
    return self->isDisposed() || self->startGeneration() != generation || !self->isCameraWanted();
}

// The stored face data of the signed-in user; nothing when there is none or reading failed
// (logged here).
QCoro::Task<std::optional<QString>> readFaceData(LiveFaceCheck::Dependencies deps)
{
    std::optional<QString> faceData;
    try {
        const QString userId = deps.signedInUserId ? deps.signedInUserId() : QString();
        if (!userId.isEmpty() && deps.readFaceData)
            faceData = co_await deps.readFaceData(userId);
    } catch (...) {
        logger().e(QStringLiteral("Unable to read the face data for tolvicOn channel"), describeException(std::current_exception()));
    }
    co_return faceData;
}

// Guarded work of the face check (see startDetached): it stops once the face check is gone.
GuardedTask startTask(LiveFaceCheck *self, int generation)
{
    const LiveFaceCheck::Dependencies deps = self->dependencies();
    // Missing or empty data is not stored, so the next start reads again and notices a user who
    // has enrolled meanwhile.
    if (!self->storedFaceData()) {
        const std::optional<QString> faceData = co_await readFaceData(deps);
        if (faceData && !faceData->isEmpty())
            self->setStoredFaceData(faceData);
    }
    // The read above may have suspended, so everything checked before it has to be checked again.
    if (isStale(self, generation))
        co_return;
    if (!self->storedFaceData()) {
        // Not enrolled: nothing to compare with, the content stays blurred.
        self->setFaceVerified(false);
        co_return;
    }
    // Marked ready only after init has returned; a failed init is therefore tried again at the
    // next start.
    if (!self->faceServiceReady()) {
        try {
            deps.face.init();
            self->setFaceServiceReady();
        } catch (...) {
            logger().e(QStringLiteral("Unable to initialize face recognition for tolvicOn channel"),
                       describeException(std::current_exception()));
            self->setFaceVerified(false);
            co_return;
        }
    }
    self->openCamera(generation);
}

// Whether the camera opened; a failure is left to the caller.
QCoro::Task<bool> initializes(CameraHelper *camera)
{
    try {
        co_await camera->initialize();
        co_return true;
    } catch (...) {
    }
    co_return false;
}

// Whether the frame shows the stored face; a failure counts as no match (logged here).
QCoro::Task<bool> verifyFrame(FaceOperations face, CameraImage frame, QString faceData)
{
    bool matched = false;
    try {
        const FaceVerificationResult result = co_await face.verify(std::move(frame), std::move(faceData));
        matched = result.status == FaceVerificationStatus::match;
    } catch (...) {
        logger().e(QStringLiteral("Failed while performing tolvicOn face verification tick"), describeException(std::current_exception()));
    }
    co_return matched;
}

} // namespace

// The camera pointer gets releaseCamera as its deleter, so each reset starts the asynchronous
// disposal instead of deleting the object directly.
LiveFaceCheck::LiveFaceCheck(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_camera(nullptr, releaseCamera)
{
    // openCamera calls showError without testing it, so an unset one is replaced by a function
    // that does nothing.
    if (!m_deps.showError)
        m_deps.showError = [](const QString &) {};
}

LiveFaceCheck::~LiveFaceCheck()
{
    dispose();
}

void LiveFaceCheck::setProtectedMessageVisible(bool visible)
{
    if (m_disposed || visible == m_hasVisibleProtectedMessage)
        return;
    // Taken before the field changes, as syncCapture compares the need before and after.
    const bool wasWanted = isCameraWanted();
    m_hasVisibleProtectedMessage = visible;
    syncCapture(wasWanted);
}

void LiveFaceCheck::protectedPreviewVisibilityChanged(bool visible)
{
    if (m_disposed)
        return;
    const bool wasWanted = isCameraWanted();
    // Previews are counted because several may be open at once; a close without a matching open
    // leaves the count at 0.
    if (visible)
        ++m_protectedPreviewCount;
    else if (m_protectedPreviewCount > 0)
        --m_protectedPreviewCount;
    syncCapture(wasWanted);
}

void LiveFaceCheck::syncCapture(bool wasWanted)
{
    // With a message visible, opening a preview changes nothing here. The camera stops only when
    // the message is out of view and the count is back at 0.
    if (isCameraWanted() == wasWanted)
        return;
    if (isCameraWanted())
        startVerification();
    else
        stopVerification();
}

void LiveFaceCheck::startVerification()
{
    if (m_camera)
        return;
    ++m_startGeneration;
    startDetached(
        this, [this, generation = m_startGeneration]() { return startTask(this, generation); },
        QStringLiteral("Starting the tolvicOn face check"));
}

void LiveFaceCheck::openCamera(int generation)
{
    if (m_disposed || m_camera || generation != m_startGeneration || !isCameraWanted())
        return;
    const std::shared_ptr<CameraService> cameras = m_deps.cameras ? m_deps.cameras() : nullptr;
    m_camera.reset(new CameraHelper(cameras));
    connect(m_camera.get(), &CameraHelper::image, this, &LiveFaceCheck::onFrameCaptured);
    emit cameraChanged();
    // hasCamera keeps the error message back when no camera is held any more by the time opening
    // fails.
    startDetached(
        this,
        [this, camera = m_camera.get()]() -> GuardedTask {
            // The failed camera stays held: no new attempt until the camera is wanted anew.
            if (!co_await initializes(camera) && !isDisposed() && hasCamera())
                dependencies().showError(QStringLiteral("An error occurred while trying to access camera"));
        },
        QStringLiteral("Opening the camera of the tolvicOn face check"));
}

void LiveFaceCheck::stopVerification()
{
    if (m_disposed)
        return;
    // Raised even when no camera is open, since a start may still be waiting for the face data and
    // must not open one afterwards.
    ++m_startGeneration;
    if (m_camera) {
        m_camera.reset();
        emit cameraChanged();
    }
    setFaceVerified(false);
}

void LiveFaceCheck::onFrameCaptured(const CameraImage &frame)
{
    if (m_disposed || m_isVerifyingFrame || !isCameraWanted() || !m_storedFaceData)
        return;
    // Set before the task starts, because finishFrame clears it; setting it later could undo that
    // and block all further frames.
    m_isVerifyingFrame = true;
    startDetached(
        this,
        [this, face = m_deps.face, frame, faceData = *m_storedFaceData]() -> GuardedTask {
            const bool matched = co_await verifyFrame(face, frame, faceData);
            finishFrame(matched);
        },
        QStringLiteral("tolvicOn face verification tick"));
}

void LiveFaceCheck::finishFrame(bool matched)
{
    // Cleared ahead of the early returns below, otherwise a result that is dropped would keep
    // later frames from being verified.
    m_isVerifyingFrame = false;
    if (m_disposed)
        return;
    // A frame verified after the camera was released no longer speaks for the screen.
    if (!m_camera && matched)
        return;
    setFaceVerified(matched);
}

void LiveFaceCheck::setFaceVerified(bool verified)
{
    if (m_disposed || verified == m_isFaceVerified)
        return;
    // Reached only when the flag really changes, so playback is paused on the step from verified
    // to unverified and not again for each further frame without a match.
    if (!verified && m_deps.pauseAudio)
        m_deps.pauseAudio();
    m_isFaceVerified = verified;
    emit verificationChanged(verified);
}

void LiveFaceCheck::dispose()
{
    if (m_disposed)
        return;
    ++m_startGeneration;
    m_camera.reset();
    const bool wasVerified = m_isFaceVerified;
    m_isFaceVerified = false;
    // The flag is written directly because setFaceVerified would skip the signal when it is
    // already false, and false has to be published here in any case. m_disposed is set before
    // pauseAudio and the signal, so calls they make back into this object do nothing.
    m_disposed = true;
    if (wasVerified && m_deps.pauseAudio)
        m_deps.pauseAudio();
    emit verificationChanged(false);
}

} // namespace tolvic
