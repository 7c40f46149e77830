#pragma once

#include "backend/face/camera_service.h"
#include "backend/face/enroll_result.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvic {

class FaceRecognitionService;

// What the face screens ask of the face service, as one value: the registered service's
// operations in the program, recorded ones in tests.
struct FaceOperations {
    std::function<void()> init;
    using Enroll = std::function<QCoro::Task<EnrollResult>(CameraImage frame)>;
    Enroll enroll;
    std::function<QCoro::Task<FaceVerificationResult>(CameraImage frame, QString faceData)> verify;
    std::function<void()> resetEnrollment;

    // The operations of `service`, which they keep alive; a missing service fails each call.
    static FaceOperations of(std::shared_ptr<FaceRecognitionService> service);
    // The operations of the service registry's face service, looked up at each call: the face
    // layer comes into the process only when a face operation first runs.
    static FaceOperations registered();
};

} // namespace tolvic
