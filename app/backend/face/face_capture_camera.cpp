/*
 * Runs a camera on behalf of a view: it opens the first one, passes on frames at a limited rate,
 * takes still pictures and reports through callbacks and stateChanged. Each startCamera raises
 * m_generation and drops the camera held so far; start() compares its own number after waiting and
 * gives up if a newer start or dispose() came in between. Once the camera is open, syncStream
 * brings the stream in line with streamFrames and handleImage filters what arrives. The view may
 * be destroyed while a coroutine waits, so they reach it through a guarded pointer.
 */
#include "backend/face/face_capture_camera.h"

#include "backend/async/async_mutex.h"
#include "backend/async/detached.h"
#include "backend/face/camera_helper.h"

#include <QFile>
#include <qcoro/qcorotimer.h>

namespace tolvic {

namespace {

// Roughly one frame at 60 Hz (1000 / 60 is about 16.7 ms), spent waiting without blocking the UI
// thread.
QCoro::Task<> nextUiFrame()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(16));
}

} // namespace

// Touches the member only before waiting, so the handle itself may go away while the picture is
// being taken.
QCoro::Task<std::optional<QByteArray>> FaceCaptureCameraController::captureFrame()
{
    QPointer<FaceCaptureCamera> view = m_view;
    if (!view)
        co_return std::nullopt;
    std::optional<QByteArray> bytes = co_await view->capture();
    co_return bytes;
}

FaceCaptureCamera::FaceCaptureCamera(std::shared_ptr<CameraService> cameras, Settings settings, QObject *parent)
    : QObject(parent)
    , m_cameras(std::move(cameras))
    , m_settings(std::move(settings))
    , m_captureLock(std::make_shared<AsyncMutex>())
{
    bindController(m_settings.controller);
    // The stateChanged emitted directly by this call reaches nobody, since nothing can be
    // connected yet; an owner reads viewState() after construction.
    startCamera();
}

FaceCaptureCamera::~FaceCaptureCamera()
{
    dispose();
}

// The order of the checks decides. With the preview off the state stays hidden even after an
// error, which then shows only in errorText() and onError.
FaceCaptureCamera::ViewState FaceCaptureCamera::viewState() const
{
    if (!m_settings.showPreview)
        return ViewState::hidden;
    if (m_starting)
        return ViewState::starting;
    if (m_errorText)
        return ViewState::error;
    if (!m_camera)
        return ViewState::unavailable;
    return ViewState::preview;
}

QString FaceCaptureCamera::statusText() const
{
    return m_settings.streamFrames ? QStringLiteral("Capturing frames...") : QStringLiteral("Processing frame...");
}

// Takes the controller over even if another view holds it. That view compares m_view with itself
// before clearing it, so its later disposal does not cut this binding.
void FaceCaptureCamera::bindController(FaceCaptureCameraController *controller)
{
    if (controller)
        controller->m_view = this;
}

void FaceCaptureCamera::startCamera()
{
    // Marks this start as the current one; a start() still waiting finds a different number at its
    // next check and gives up.
    const int generation = ++m_generation;
    if (!m_disposed) {
        m_starting = true;
        m_errorText.reset();
        Q_EMIT stateChanged();
    }
    dropCamera();
    startDetached(start(generation), QStringLiteral("Camera start failed"));
}

void FaceCaptureCamera::dropCamera()
{
    // The member is emptied first, so the view has no camera from here on, while the detached
    // release holds its own reference and can outlive the view.
    std::shared_ptr<CameraController> camera = std::exchange(m_camera, nullptr);
    m_streaming = false;
    // An invalid stopwatch lets the first frame of the next camera through without a delay.
    m_stopwatch.invalidate();
    if (camera)
        startDetached(releaseCamera(std::move(camera)), QStringLiteral("Camera release failed"));
}

QCoro::Task<> FaceCaptureCamera::start(int generation)
{
    QPointer<FaceCaptureCamera> self(this);
    const std::shared_ptr<CameraService> cameras = m_cameras;
    std::shared_ptr<CameraController> camera;
    std::optional<QString> failure;
    try {
        const std::vector<CameraDescription> available = co_await cameras->availableCameras();
        if (available.empty())
            throw TextException(QStringLiteral("No available webcams!"));
        camera = cameras->createController(available.front(), ResolutionPreset::high, false);
        co_await camera->initialize();
    } catch (const std::exception &e) {
        failure = cameraFailureText(e);
    }
    // Done here because co_await is not allowed in a catch handler. If listing the cameras failed,
    // `camera` is empty and there is nothing to release.
    if (failure && camera) {
        co_await releaseCamera(camera);
        camera.reset();
    }
    // `self` has to be tested first, as the other two conditions read members. The answer can
    // change with each wait, so it is asked anew.
    const auto overtaken = [&] { return !self || self->m_disposed || self->m_generation != generation; };
    if (!failure) {
        if (overtaken()) {
            co_await releaseCamera(camera);
            co_return;
        }
        self->m_camera = camera;
        if (self->m_settings.onError)
            self->m_settings.onError(std::nullopt);
        if (self->m_settings.onCameraReady)
            self->m_settings.onCameraReady(true);
        // Without a preview the stream starts one frame after onCameraReady. If the view was
        // restarted or disposed of by then, returning is enough: m_camera already held this
        // camera, so dropCamera() has released it.
        if (!self->m_settings.showPreview) {
            co_await nextUiFrame();
            if (overtaken())
                co_return;
        }
        co_await self->syncStream();
    } else if (!overtaken()) {
        self->m_errorText = QStringLiteral("Unable to access camera. ") + *failure;
        if (self->m_settings.onError)
            self->m_settings.onError(self->m_errorText);
        if (self->m_settings.onCameraReady)
            self->m_settings.onCameraReady(false);
    }
    // Only the current start may clear m_starting; an overtaken one would end the progress display
    // of the newer start too early.
    if (self && !self->m_disposed && self->m_generation == generation) {
        self->m_starting = false;
        Q_EMIT self->stateChanged();
    }
}

QCoro::Task<> FaceCaptureCamera::syncStream()
{
    QPointer<FaceCaptureCamera> self(this);
    const std::shared_ptr<CameraController> camera = m_camera;
    if (!camera)
        co_return;
    if (m_settings.streamFrames && !m_streaming) {
        // Set before the wait, so that a second call during it does not start the stream again; a
        // failure takes it back below.
        m_streaming = true;
        // A running stopwatch restarts from zero; a stopped one stays stopped.
        if (m_stopwatch.isValid())
            m_stopwatch.restart();
        std::optional<QString> failure;
        try {
            co_await camera->startImageStream([self](const CameraImage &image) {
                if (self)
                    self->handleImage(image);
            });
        } catch (const std::exception &e) {
            failure = cameraFailureText(e);
        }
        // Goes to onError only and leaves m_errorText alone, so viewState() does not turn to error
        // and the camera stays open.
        if (failure && self) {
            self->m_streaming = false;
            if (!self->m_disposed && self->m_settings.onError)
                self->m_settings.onError(QStringLiteral("Unable to start camera stream. ") + *failure);
        }
    } else if (!m_settings.streamFrames && m_streaming) {
        m_streaming = false;
        try {
            if (camera->isStreamingImages())
                co_await camera->stopImageStream();
        } catch (const std::exception &) {
            // the camera keeps streaming into a handler that ignores frames while they are off
        }
    }
    if (self)
        Q_EMIT self->stateChanged();
}

void FaceCaptureCamera::handleImage(const CameraImage &image)
{
    if (m_disposed || !m_settings.streamFrames || m_errorText)
        return;
    // Time counts from the last frame passed on, not the last one received. With an interval of
    // 200 ms and a frame every 33 ms, those at 33 to 198 ms are dropped and the one at 231 ms goes
    // through.
    if (m_stopwatch.isValid() && m_stopwatch.elapsed() < m_settings.frameInterval.count())
        return;
    m_stopwatch.start();
    if (m_settings.onFrame)
        m_settings.onFrame(image);
}

void FaceCaptureCamera::updateSettings(Settings settings)
{
    FaceCaptureCameraController *old = m_settings.controller;
    // Both comparisons need the old settings, so they come before the move into m_settings.
    const bool streamChanged = settings.streamFrames != m_settings.streamFrames;
    if (settings.controller != old) {
        // Cleared only while it still points here, since another view may have bound the
        // controller in the meantime.
        if (old && old->m_view == this)
            old->m_view = nullptr;
        bindController(settings.controller);
    }
    m_settings = std::move(settings);
    if (streamChanged)
        startDetached(syncStream(), QStringLiteral("Camera stream change failed"));
    Q_EMIT stateChanged();
}

void FaceCaptureCamera::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // A start() still waiting holds a camera that m_camera does not know of yet; the new number
    // and m_disposed make it release that camera itself.
    ++m_generation;
    if (m_settings.controller && m_settings.controller->m_view == this)
        m_settings.controller->m_view = nullptr;
    dropCamera();
}

QCoro::Task<std::optional<QByteArray>> FaceCaptureCamera::capture()
{
    if (m_capturing)
        co_return std::nullopt;
    QPointer<FaceCaptureCamera> self(this);
    m_capturing = true;
    if (m_settings.onError)
        m_settings.onError(std::nullopt);
    // Runs once the attempt is over and before the exits below, the throw included; otherwise
    // m_capturing would stay set and each later capture would return nothing.
    const auto finish = [&] {
        if (self) {
            self->m_capturing = false;
            Q_EMIT self->stateChanged();
        }
    };
    std::optional<QString> otherFailure;
    std::optional<CameraException> cameraFailure;
    std::optional<QByteArray> bytes;
    try {
        const std::shared_ptr<CameraController> camera = m_camera;
        if (!camera)
            throw TextException(QStringLiteral("No webcam found."));
        // The local references keep the lock and the camera alive if the view is destroyed while
        // the picture is taken.
        const std::shared_ptr<AsyncMutex> lock = m_captureLock;
        AsyncMutex::Guard guard = co_await lock->lock();
        const QString path = co_await camera->takePicture();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw TextException(QStringLiteral("Cannot read the picture"));
        bytes = file.readAll();
        file.remove();
    } catch (const CameraException &e) {
        // Caught ahead of its base std::exception and kept as a copy, so that it can be passed on
        // after finish() has run.
        cameraFailure = e;
    } catch (const std::exception &e) {
        otherFailure = cameraFailureText(e);
    }
    finish();
    if (cameraFailure) {
        // The phrase is looked for in the error's code, not in its description; this one camera
        // error gives nothing instead of an exception.
        if (cameraFailure->code().contains(QLatin1String("Previous capture has not returned yet")))
            co_return std::nullopt;
        throw TextException(cameraFailure->text().isEmpty() ? QStringLiteral("Unknown camera error") : cameraFailure->text());
    }
    if (otherFailure) {
        if (self && self->m_settings.onError)
            self->m_settings.onError(QStringLiteral("Unable to capture frame. ") + *otherFailure);
        co_return std::nullopt;
    }
    co_return bytes;
}

} // namespace tolvic
