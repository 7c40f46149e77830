#pragma once

#include "face_detection_tflite/message_port.h"

#include <QVariant>

#include <atomic>
#include <memory>

namespace tolvic::face_detection_tflite {

// A worker thread for selfie segmentation that shares no memory and talks by messages: it sends its
// request port first, then answers {id, op, …} with {id, result} or {id, error}: "init" (model
// bytes, numThreads, mode, modelIndex), "segment" (an encoded image) and "segmentMat" (raw pixels).
class SegmentationWorker {
public:
    // Starts the worker thread; its first message on `replyPort` is its request port.
    static std::unique_ptr<WorkerThread> spawn(ReplySender replyPort);

    // The body of the thread (exposed for tests that drive it directly).
    static void run(ReplySender replyPort, std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stopRequested);
};

} // namespace tolvic::face_detection_tflite
