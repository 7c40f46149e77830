#pragma once

#include "backend/face/camera_service.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

// moc cannot parse the standard library's C++20 headers; it does not need them.
#ifndef Q_MOC_RUN
#include <chrono>
#endif
#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class AsyncMutex;
class FaceCaptureCamera;

// A handle for still pictures of the view it is bound to.
class FaceCaptureCameraController {
public:
    // The bytes of a still picture, or nothing when no view is bound (see FaceCaptureCamera::capture).
    QCoro::Task<std::optional<QByteArray>> captureFrame();
    bool isBound() const { return !m_view.isNull(); }

private:
    friend class FaceCaptureCamera;
    QPointer<FaceCaptureCamera> m_view;
};

// A camera view's behaviour without its pixels: opening the first camera, throttled frame delivery,
// error reporting with a retry, and still pictures. The screen shows `viewState()` (a progress
// indicator, the error text with "Retry camera access", "Camera not available", or the preview with
// `statusText()` and "Restart Camera").
class FaceCaptureCamera : public QObject {
    Q_OBJECT

public:
    struct Settings {
        bool streamFrames = false;
        std::function<void(const CameraImage &image)> onFrame;
        std::function<void(std::optional<QString> error)> onError;
        FaceCaptureCameraController *controller = nullptr;
        std::chrono::milliseconds frameInterval{200};
        bool showPreview = true;
        std::optional<double> previewHeight;
        std::function<void(bool ready)> onCameraReady;
    };

    enum class ViewState { hidden, starting, error, unavailable, preview };
    Q_ENUM(ViewState)

    // Starts the camera at once, as a view does when it is created.
    FaceCaptureCamera(std::shared_ptr<CameraService> cameras, Settings settings, QObject *parent = nullptr);
    ~FaceCaptureCamera() override;

    // Opens the camera again (the restart and retry buttons); an earlier start still under way gives up.
    void startCamera();
    // New settings on a live view: the controller is rebound and the stream follows streamFrames.
    void updateSettings(Settings settings);
    // Final: unbinds the controller and releases the camera.
    void dispose();

    // A still picture: nothing while one is being taken; failures other than camera errors are
    // reported through onError ("Unable to capture frame. …") and give nothing; a camera error is
    // passed on as its description.
    QCoro::Task<std::optional<QByteArray>> capture();

    bool isStarting() const { return m_starting; }
    bool isCapturing() const { return m_capturing; }
    bool isStreaming() const { return m_streaming; }
    bool hasCamera() const { return m_camera != nullptr; }
    const std::optional<QString> &errorText() const { return m_errorText; }
    ViewState viewState() const;
    // "Capturing frames..." while frames are on, "Processing frame..." while they are off.
    QString statusText() const;

Q_SIGNALS:
    void stateChanged();

private:
    QCoro::Task<> start(int generation);
    void dropCamera();
    QCoro::Task<> syncStream();
    void handleImage(const CameraImage &image);
    void bindController(FaceCaptureCameraController *controller);

    std::shared_ptr<CameraService> m_cameras;
    Settings m_settings;
    std::shared_ptr<CameraController> m_camera;
    bool m_starting = true;
    bool m_capturing = false;
    bool m_streaming = false;
    bool m_disposed = false;
    std::optional<QString> m_errorText;
    int m_generation = 0;
    QElapsedTimer m_stopwatch; // invalid while stopped
    // Shared with a capture under way, which may outlive the view.
    std::shared_ptr<AsyncMutex> m_captureLock;
};

} // namespace tolvic
