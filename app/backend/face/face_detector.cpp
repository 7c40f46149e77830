/*
 * Starts the engine when the first frame arrives and passes each frame to it, returning the faces
 * and embedding the engine finds.
 */
#include "backend/face/face_detector.h"

namespace tolvic {

FaceDetector::FaceDetector(EngineFactory factory)
    : m_factory(std::move(factory))
    , m_engine(std::make_shared<std::shared_ptr<Engine>>())
{
    if (!m_factory)
        m_factory = [] { return Engine::create(); };
}

QCoro::Task<face_detection_tflite::FaceDetectionResult> FaceDetector::detectAndEmbed(face_detection_tflite::CameraImage frame)
{
    const std::shared_ptr<std::shared_ptr<Engine>> slot = m_engine;
    if (!*slot) {
        const EngineFactory factory = m_factory;
        std::shared_ptr<Engine> engine = co_await factory();
        *slot = std::move(engine);
    }
    // A local copy holds the engine for the whole wait below, whatever happens to the slot
    // meanwhile.
    const std::shared_ptr<Engine> engine = *slot;
    face_detection_tflite::FaceDetectionResult result = co_await engine->detectAndEmbedFromCameraImage(std::move(frame));
    co_return result;
}

} // namespace tolvic
