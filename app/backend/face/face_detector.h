#pragma once

#include "face_detection_tflite/face_detector.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvic {

// The recognition service's handle on the face engine: creates the engine (models and worker) on
// the first frame and hands it every frame. A failed start is retried on the next frame.
class FaceDetector {
public:
    using Engine = face_detection_tflite::FaceDetector;
    using EngineFactory = std::function<QCoro::Task<std::shared_ptr<Engine>>()>;

    // Without a factory the engine loads the shipped models (Engine::create()).
    explicit FaceDetector(EngineFactory factory = {});

    QCoro::Task<face_detection_tflite::FaceDetectionResult> detectAndEmbed(face_detection_tflite::CameraImage frame);

    bool hasEngine() const { return *m_engine != nullptr; }

private:
    EngineFactory m_factory;
    // Shared with running tasks, which may outlive this handle.
    std::shared_ptr<std::shared_ptr<Engine>> m_engine;
};

} // namespace tolvic
