#pragma once

#include "backend/face/camera_service.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

// Stops a camera's image stream and disposes of it; a camera that refuses either is let go anyway.
QCoro::Task<> releaseCamera(std::shared_ptr<CameraController> camera);
// A camera failure's text as the user sees it.
QString cameraFailureText(const std::exception &e);

// A headless camera: opens the first camera and republishes every image on `image` (delivered
// only to current listeners). Disposal is final.
class CameraHelper : public QObject {
    Q_OBJECT

public:
    explicit CameraHelper(std::shared_ptr<CameraService> cameras, QObject *parent = nullptr);
    ~CameraHelper() override;

    // Does nothing when initialised or disposed. Fails with "Unable to access webcam!" (after
    // logging "Error while trying to access webcam") when there is no camera or it cannot open.
    QCoro::Task<> initialize();
    // Only once: stops the stream and releases the camera; failures are logged, not passed on.
    QCoro::Task<> dispose();

    bool isInitialized() const { return m_initialized; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void image(const tolvic::CameraImage &image);

private:
    std::shared_ptr<CameraService> m_cameras;
    std::shared_ptr<CameraController> m_controller;
    bool m_initialized = false;
    bool m_disposed = false;
};

} // namespace tolvic
