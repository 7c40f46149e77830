#include "ui/composer/camera_capture_view_model.h"

#include "backend/async/detached.h"
#include "backend/face/camera_helper.h"
#include "backend/logger.h"
#include "backend/models/file_attachment.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "ui/components/camera_preview.h"
#include "ui/components/toasts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>

namespace tolvic {

namespace {

// The live picture is refreshed at most this often: each picture is converted on the UI thread.
constexpr qint64 kPreviewIntervalMs = 100;

// A released camera is disposed of after the screen went: on behalf of the application.
void releaseInBackground(std::shared_ptr<CameraController> camera)
{
    startDetached(
        QCoreApplication::instance(), [camera = std::move(camera)]() -> GuardedTask { co_await releaseCamera(camera); },
        QStringLiteral("Camera release failed"));
}

} // namespace

CameraCaptureViewModel::CameraCaptureViewModel(QObject *parent)
    : ViewModel(parent)
{
}

CameraCaptureViewModel::~CameraCaptureViewModel()
{
    close();
}

void CameraCaptureViewModel::componentComplete()
{
    startCamera();
}

void CameraCaptureViewModel::setState(CameraCaptureState next)
{
    emitState(this, m_state, std::move(next), &CameraCaptureViewModel::stateChanged);
}

void CameraCaptureViewModel::startCamera()
{
    if (isClosed() || m_started)
        return;
    m_started = true;
    // doStart() runs to its end: a camera opened after the view model went is released there.
    startDetached(
        this, [this]() -> GuardedTask { co_await doStart(); }, QStringLiteral("Camera start failed"));
}

QCoro::Task<> CameraCaptureViewModel::doStart()
{
    QPointer<CameraCaptureViewModel> self(this);
    std::shared_ptr<CameraController> camera;
    std::optional<QString> failure;
    try {
        // The first lookup loads the cameras' library.
        std::shared_ptr<CameraService> cameras = ServiceRegistry::instance().tryFind<CameraService>();
        if (!cameras)
            throw TextException(QStringLiteral("No webcam found."));
        m_cameras = cameras;
        const std::vector<CameraDescription> available = co_await cameras->availableCameras();
        if (available.empty())
            throw TextException(QStringLiteral("No available webcams!"));
        camera = cameras->createController(available.front(), ResolutionPreset::high, false);
        co_await camera->initialize();
    } catch (const std::exception &e) {
        failure = cameraFailureText(e);
    }
    if (!self || self->isClosed()) {
        if (camera)
            co_await releaseCamera(camera);
        co_return;
    }
    CameraCaptureState next = self->m_state;
    next.isInitializing = false;
    if (failure) {
        if (camera)
            releaseInBackground(camera);
        next.cameraError = QStringLiteral("Unable to access camera. ") + *failure;
        next.isCameraReady = false;
    } else {
        self->m_camera = camera;
        next.isCameraReady = true;
    }
    self->setState(next);
    if (failure || !self || self->isClosed() || self->m_camera != camera)
        co_return;
    // The live picture: the camera's images as they come. Without them "Capture" still works.
    std::optional<QString> streamFailure;
    try {
        co_await camera->startImageStream([self](const CameraImage &image) {
            if (self)
                self->showFrame(image);
        });
    } catch (const std::exception &e) {
        streamFailure = cameraFailureText(e);
    }
    if (streamFailure)
        logger().w(QStringLiteral("Unable to start camera stream."), *streamFailure);
}

void CameraCaptureViewModel::showFrame(const CameraImage &image)
{
    if (isClosed() || (m_sincePreview.isValid() && m_sincePreview.elapsed() < kPreviewIntervalMs))
        return;
    QImage picture = cameraImageToQImage(image);
    if (picture.isNull())
        return;
    m_sincePreview.start();
    m_preview = std::move(picture);
    emit previewChanged();
}

void CameraCaptureViewModel::capture()
{
    if (isClosed() || !canCapture())
        return;
    CameraCaptureState capturing = m_state;
    capturing.isCapturing = true;
    setState(capturing);
    // doCapture() runs to its end: a photo taken after the view model went is removed there.
    startDetached(
        this, [this]() -> GuardedTask { co_await doCapture(); }, QStringLiteral("Error while capturing photo"));
}

QCoro::Task<> CameraCaptureViewModel::doCapture()
{
    QPointer<CameraCaptureViewModel> self(this);
    const std::shared_ptr<CameraController> camera = m_camera;
    try {
        if (!camera)
            throw TextException(QStringLiteral("No frame captured."));
        const QString still = co_await camera->takePicture();
        QFile stillFile(still);
        if (!stillFile.open(QIODevice::ReadOnly))
            throw TextException(QStringLiteral("No frame captured."));
        const QByteArray bytes = stillFile.readAll();
        stillFile.close();
        stillFile.remove();
        if (bytes.isEmpty())
            throw TextException(QStringLiteral("No frame captured."));
        // The picture's bytes as the camera gave them, under the name the conversation shows.
        const QString name = QStringLiteral("camera_%1.png").arg(QDateTime::currentMSecsSinceEpoch());
        const QString path = QDir::tempPath() + QDir::separator() + name;
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            throw TextException(QStringLiteral("The photo could not be written"));
        if (!self || self->isClosed()) {
            QFile::remove(path);
            co_return;
        }
        CameraCaptureState done = self->m_state;
        done.isCapturing = false;
        self->setState(done);
        emit self->captured(QVariantMap{{QStringLiteral("filename"), name},
                                        {QStringLiteral("path"), path},
                                        {QStringLiteral("thumbPath"), path},
                                        {QStringLiteral("type"), fileAttachmentTypeName(FileAttachmentType::image)}});
        co_return;
    } catch (...) {
        logger().e(QStringLiteral("Error while capturing photo"), describeException(std::current_exception()));
        if (self && !self->isClosed())
            showErrorToast(QStringLiteral("Unable to capture photo."));
    }
    if (self && !self->isClosed()) {
        CameraCaptureState failed = self->m_state;
        failed.isCapturing = false;
        self->setState(failed);
    }
}

void CameraCaptureViewModel::onClose()
{
    if (std::shared_ptr<CameraController> camera = std::exchange(m_camera, nullptr))
        releaseInBackground(std::move(camera));
    m_preview = QImage();
    emit previewChanged();
}

} // namespace tolvic
