#pragma once

#include "backend/face/camera_service.h"

#include <QStringList>

#include <memory>

namespace tolvic {

// A camera for tests and machines without one: plays a fixed list of images in a loop at a frame
// rate, from still pictures or from a short video decoded with FFmpeg.
class FileCameraService : public CameraService {
public:
    explicit FileCameraService(std::vector<CameraImage> frames, double framesPerSecond = 30, QString name = QStringLiteral("File camera"));

    // Still pictures (any format OpenCV decodes) as one-plane 4-byte images, "BGRA" or "RGBA".
    // Fails with CameraException when a picture cannot be read.
    static std::vector<CameraImage> framesFromImages(const QStringList &paths, const QString &format = QStringLiteral("BGRA"));
    // The first `maxFrames` frames of a video: I420 (three planes) for 4:2:0 video, NV12 (two
    // planes) for NV12 video, and one-plane "RGBA" for the rest. Fails with CameraException when
    // the file cannot be decoded.
    static std::vector<CameraImage> framesFromVideo(const QString &path, int maxFrames = 300);

    QCoro::Task<std::vector<CameraDescription>> availableCameras() override;
    std::unique_ptr<CameraController> createController(const CameraDescription &camera, ResolutionPreset preset, bool enableAudio) override;

    // Controllers initialised and not yet disposed.
    int openControllers() const { return *m_open; }
    // Makes the next initialize() fail (a camera that is busy or refused).
    void failNextOpen(bool fail) { *m_failNextOpen = fail; }
    // Plays `frames` instead, from their first, in every camera of this service (open ones from
    // their next frame on), as if another scene came before the lens. Empty frames are refused
    // (CameraException).
    void show(std::vector<CameraImage> frames);

    // What the cameras play: the frames and how often they were replaced.
    struct Reel {
        std::shared_ptr<const std::vector<CameraImage>> frames;
        int generation = 0;
    };

private:
    std::shared_ptr<Reel> m_reel;
    double m_framesPerSecond;
    QString m_name;
    std::shared_ptr<int> m_open;
    std::shared_ptr<bool> m_failNextOpen;
};

} // namespace tolvic
