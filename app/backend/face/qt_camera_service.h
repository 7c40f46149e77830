#pragma once

#include "backend/face/camera_service.h"

namespace tolvic {

// Cameras through Qt Multimedia (QMediaDevices, QCamera, QMediaCaptureSession, QVideoSink).
class QtCameraService : public CameraService {
public:
    QCoro::Task<std::vector<CameraDescription>> availableCameras() override;
    std::unique_ptr<CameraController> createController(const CameraDescription &camera, ResolutionPreset preset, bool enableAudio) override;
};

} // namespace tolvic

class QVideoFrame;

namespace tolvic {
// A video frame's planes as a camera image ("BGRA", "RGBA", "NV12", "NV21", "I420"); other pixel
// formats go through Qt's conversion to RGBA. An empty image when the frame cannot be read.
CameraImage cameraImageFromVideoFrame(const QVideoFrame &frame);
} // namespace tolvic
