#pragma once

#include "face_detection_tflite/face_detector_core.h"
#include "face_detection_tflite/isolate_rpc_client.h"
#include "face_detection_tflite/message_port.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <optional>

namespace tolvic::face_detection_tflite {

// What the detection worker is started with; the model buffers are handed over, not copied.
struct DetectionIsolateStartupData {
    ReplySender replyPort;
    QByteArray detectionModel;
    QByteArray meshModel;
    QByteArray irisModel;
    QByteArray embeddingModel;
    QString modelName = QStringLiteral("backCamera");
    QString performanceModeName = QStringLiteral("auto");
    std::optional<int> numThreads;
};

// The worker thread's body: loads the pipeline, sends its request port (or {"error": …}) and
// answers requests in arrival order until "dispose", a closed queue or a stop request.
void detectionIsolateEntry(DetectionIsolateStartupData data, std::shared_ptr<MessageQueue> requests,
                           const std::atomic<bool> &stopRequested);

// One request against a loaded (or absent) pipeline: the reply map, or a null QVariant when the
// message gets no reply. "dispose" disposes the pipeline and sets `disposed`.
QVariant handleDetectionRequest(std::unique_ptr<FaceDetectorCore> &core, const QVariant &message, bool &disposed);

// A face as a reply record: box, score, key points, image size, and the mesh and iris points as
// float32 x, y, z triples when there are any.
QVariantMap faceToRecord(const Face &face);

// The detection worker as the facade sees it.
class FaceDetectorWorker : public IsolateWorkerBase {
public:
    FaceDetectorWorker();

    // Starts the thread "FaceDetector.detection" with the four models and waits for its handshake.
    QCoro::Task<> initialize(QByteArray embedding, QByteArray detection, QByteArray mesh, QByteArray iris,
                             std::chrono::milliseconds handshakeLimit = kHandshakeTimeLimit);
};

} // namespace tolvic::face_detection_tflite
