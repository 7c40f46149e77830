#pragma once

#include "face_detection_tflite/message_port.h"
#include "face_detection_tflite/selfie_segmentation.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <optional>

namespace tolvic::face_detection_tflite {

// How a segmentation reply carries its mask.
enum class IsolateOutputFormat { float32, uint8, binary };

// What the engine's segmentation worker is started with.
struct SegmentationIsolateStartupData {
    ReplySender replyPort;
    QByteArray modelBytes;
    QString performanceModeName = QStringLiteral("auto");
    std::optional<int> numThreads;
    int modelIndex = 0; // position in SegmentationModel
};

// The engine's segmentation worker: loads the model, sends its request port (or {"error": …}) and
// answers "segment", "segmentMat" and "segmentCameraFrame" until "dispose".
void segmentationIsolateEntry(SegmentationIsolateStartupData data, std::shared_ptr<MessageQueue> requests,
                              const std::atomic<bool> &stopRequested);

// One request; a null QVariant when it gets no reply.
QVariant handleSegmentationRequest(std::unique_ptr<SelfieSegmentation> &model, const QVariant &message, bool &disposed);

} // namespace tolvic::face_detection_tflite
