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

// A camera opened for the dialog: released in the background unless the dialog takes it.
class CameraLease {
public:
    explicit CameraLease(std::shared_ptr<CameraController> camera)
        : m_camera(std::move(camera))
    {
    }
    CameraLease(const CameraLease &) = delete;
    CameraLease &operator=(const CameraLease &) = delete;
    ~CameraLease()
    {
        if (m_camera)
            releaseInBackground(std::move(m_camera));
    }
    CameraController *get() const { return m_camera.get(); }
    std::shared_ptr<CameraController> take() { return std::exchange(m_camera, nullptr); }

private:
    std::shared_ptr<CameraController> m_camera;
};

struct OpenedCamera {
    std::shared_ptr<CameraLease> camera; // set unless `failure` is
    std::optional<QString> failure;
};

// Opens the first camera. One that fails to initialise is released at once.
QCoro::Task<OpenedCamera> openCamera(std::shared_ptr<CameraService> cameras)
{
    OpenedCamera opened;
    try {
        if (!cameras)
            throw TextException(QStringLiteral("No webcam found."));
        const std::vector<CameraDescription> available = co_await cameras->availableCameras();
        if (available.empty())
            throw TextException(QStringLiteral("No available webcams!"));
        opened.camera = std::make_shared<CameraLease>(cameras->createController(available.front(), ResolutionPreset::high, false));
        co_await opened.camera->get()->initialize();
    } catch (const std::exception &e) {
        opened.failure = cameraFailureText(e);
        opened.camera.reset();
    }
    co_return opened;
}

// The live picture: the camera's images as they come. Without them "Capture" still works.
QCoro::Task<> startPreview(std::shared_ptr<CameraController> camera, CameraController::ImageHandler onImage)
{
    try {
        co_await camera->startImageStream(std::move(onImage));
    } catch (const std::exception &e) {
        logger().w(QStringLiteral("Unable to start camera stream."), cameraFailureText(e));
    }
}

// A photo written to the temporary directory: removed unless the dialog keeps it.
class TemporaryPhoto {
public:
    TemporaryPhoto(QString name, QString path)
        : m_name(std::move(name))
        , m_path(std::move(path))
    {
    }
    TemporaryPhoto(const TemporaryPhoto &) = delete;
    TemporaryPhoto &operator=(const TemporaryPhoto &) = delete;
    ~TemporaryPhoto()
    {
        if (!m_kept)
            QFile::remove(m_path);
    }
    const QString &name() const { return m_name; }
    QString keep()
    {
        m_kept = true;
        return m_path;
    }

private:
    QString m_name;
    QString m_path;
    bool m_kept = false;
};

// Takes a picture and writes the camera's bytes, unchanged, under the name the conversation
// shows. Answers null (the failure logged) when there is no photo.
QCoro::Task<std::shared_ptr<TemporaryPhoto>> takePhoto(std::shared_ptr<CameraController> camera)
{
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
        const QString name = QStringLiteral("camera_%1.png").arg(QDateTime::currentMSecsSinceEpoch());
        const QString path = QDir::tempPath() + QDir::separator() + name;
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            throw TextException(QStringLiteral("The photo could not be written"));
        auto photo = std::make_shared<TemporaryPhoto>(name, path);
        co_return photo;
    } catch (...) {
        logger().e(QStringLiteral("Error while capturing photo"), describeException(std::current_exception()));
    }
    co_return std::shared_ptr<TemporaryPhoto>();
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
    startDetached(
        this, [this]() { return doStart(); }, QStringLiteral("Camera start failed"));
}

GuardedTask CameraCaptureViewModel::doStart()
{
    // The first lookup loads the cameras' library.
    std::shared_ptr<CameraService> cameras = ServiceRegistry::instance().tryFind<CameraService>();
    if (cameras)
        m_cameras = cameras;
    // Should the view model go or close meanwhile, the camera goes with `opened`.
    const OpenedCamera opened = co_await openCamera(cameras);
    if (isClosed())
        co_return;
    CameraCaptureState next = m_state;
    next.isInitializing = false;
    if (opened.failure) {
        next.cameraError = QStringLiteral("Unable to access camera. ") + *opened.failure;
        next.isCameraReady = false;
    } else {
        m_camera = opened.camera->take();
        next.isCameraReady = true;
    }
    const std::shared_ptr<CameraController> camera = m_camera;
    setState(next);
    if (opened.failure || isClosed() || m_camera != camera)
        co_return;
    // The camera calls back until it is released, which may be after the view model went.
    QPointer<CameraCaptureViewModel> shown(this);
    CameraController::ImageHandler onImage = [shown](const CameraImage &image) {
        if (shown)
            shown->showFrame(image);
    };
    co_await startPreview(camera, std::move(onImage));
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
    startDetached(
        this, [this]() { return doCapture(); }, QStringLiteral("Error while capturing photo"));
}

GuardedTask CameraCaptureViewModel::doCapture()
{
    // Should the view model go or close meanwhile, the photo's file goes with `photo`.
    const std::shared_ptr<TemporaryPhoto> photo = co_await takePhoto(m_camera);
    if (isClosed())
        co_return;
    if (!photo) {
        showErrorToast(QStringLiteral("Unable to capture photo."));
        CameraCaptureState failed = m_state;
        failed.isCapturing = false;
        setState(failed);
        co_return;
    }
    const QString name = photo->name();
    const QString path = photo->keep();
    CameraCaptureState done = m_state;
    done.isCapturing = false;
    setState(done);
    emit captured(QVariantMap{{QStringLiteral("filename"), name},
                              {QStringLiteral("path"), path},
                              {QStringLiteral("thumbPath"), path},
                              {QStringLiteral("type"), fileAttachmentTypeName(FileAttachmentType::image)}});
}

void CameraCaptureViewModel::onClose()
{
    if (std::shared_ptr<CameraController> camera = std::exchange(m_camera, nullptr))
        releaseInBackground(std::move(camera));
    m_preview = QImage();
    emit previewChanged();
}

} // namespace tolvic
