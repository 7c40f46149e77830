/*
 * Opens the first available camera, forwards its frames as a Qt signal and shuts it down again;
 * two free helpers release a camera and word a failure. CameraHelper::initialize creates and opens
 * a controller and starts its stream, and dispose takes the controller back and ends it. The
 * object may be destroyed or disposed while a coroutine waits, hence the local shared pointers and
 * the checks after waiting.
 */
#include "backend/face/camera_helper.h"

#include "backend/logger.h"
#include "backend/text_exception.h"

#include <QPointer>

namespace tolvic {

QCoro::Task<> releaseCamera(std::shared_ptr<CameraController> camera)
{
    try {
        if (camera->isStreamingImages())
            co_await camera->stopImageStream();
    } catch (const std::exception &) {
        // a camera that is going away may refuse to stop its stream
    }
    // In a try block of its own, so that a failed stop does not keep the camera from being
    // disposed of.
    try {
        co_await camera->dispose();
    } catch (const std::exception &) {
        // nothing more can be done with it
    }
}

QString cameraFailureText(const std::exception &e)
{
    // A CameraException is a TextException too, so its description is used and its code left out.
    if (const auto *text = dynamic_cast<const TextException *>(&e))
        return text->text();
    return QString::fromUtf8(e.what());
}

CameraHelper::CameraHelper(std::shared_ptr<CameraService> cameras, QObject *parent)
    : QObject(parent)
    , m_cameras(std::move(cameras))
{
}

CameraHelper::~CameraHelper() = default;

QCoro::Task<> CameraHelper::initialize()
{
    if (m_initialized || m_disposed)
        co_return;
    // Once the coroutine has waited, `this` may be gone: members are then reached only through
    // this guarded pointer, and `cameras` keeps the service alive.
    QPointer<CameraHelper> self(this);
    const std::shared_ptr<CameraService> cameras = m_cameras;
    std::shared_ptr<CameraController> controller;
    bool failed = false;
    try {
        const std::vector<CameraDescription> available = co_await cameras->availableCameras();
        if (available.empty())
            throw CameraException(QStringLiteral("CameraNotFound"), QStringLiteral("No camera is available"));
        controller = cameras->createController(available.front(), ResolutionPreset::high, false);
        co_await controller->initialize();
    } catch (const std::exception &) {
        logger().e(QStringLiteral("Error while trying to access webcam"), describeException(std::current_exception()));
        // co_await is not allowed inside a catch handler, so the failure is only noted here and
        // the controller is disposed of below.
        failed = true;
    }
    if (failed) {
        if (controller)
            co_await controller->dispose();
        throw TextException(QStringLiteral("Unable to access webcam!"));
    }
    // A dispose() that ran while the camera was opening found m_controller still empty, so the
    // camera has to be released here.
    if (!self || self->m_disposed) {
        co_await controller->dispose();
        co_return;
    }
    self->m_controller = controller;
    co_await controller->startImageStream([self](const CameraImage &frame) {
        if (self && !self->m_disposed)
            Q_EMIT self->image(frame);
    });
    if (self)
        self->m_initialized = true;
}

QCoro::Task<> CameraHelper::dispose()
{
    if (m_disposed)
        co_return;
    // Set before the first wait, so that a second call returns at once and an initialize() still
    // opening its camera notices.
    m_disposed = true;
    m_initialized = false;
    const std::shared_ptr<CameraController> controller = std::exchange(m_controller, nullptr);
    if (!controller)
        co_return;
    try {
        if (controller->isStreamingImages())
            co_await controller->stopImageStream();
        co_await controller->dispose();
    } catch (const std::exception &) {
        logger().e(QStringLiteral("CameraHelper dispose error"), describeException(std::current_exception()));
    }
}

} // namespace tolvic
