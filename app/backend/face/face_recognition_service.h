#pragma once

#include "backend/face/camera_service.h"
#include "backend/face/enroll_result.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// The one entry point of the screens for faces: enrols the signed-in user from camera frames into
// one embedding kept as the face data text, and answers frame by frame whether the enrolled user
// is the one face in front of the camera. Face data never leaves the device and never reaches a
// log line or an error text.
//
// The screens see only this interface: the service itself (FaceRecognitionServiceImpl) lives in the
// face layer, which the program loads at the service's first lookup. Every member is virtual and
// inline here, so that using the interface needs nothing of that layer.
class FaceRecognitionService {
public:
    static constexpr int kFramesPerEnrollment = 20;
    static constexpr double kEnrollmentThreshold = 0.7;
    static constexpr double kVerificationThreshold = 0.6;

    virtual ~FaceRecognitionService() = default;

    // The first call creates the detector handle and the comparer; later calls do nothing. No model
    // is loaded here: the engine starts on the first frame.
    virtual void init() = 0;
    virtual bool isInitialized() const = 0;

    // One frame of the current enrolment.
    virtual QCoro::Task<EnrollResult> enroll(CameraImage frame) = 0;
    // One frame against the face data; the face data is read first and a bad text fails here.
    virtual QCoro::Task<FaceVerificationResult> verify(CameraImage frame, QString faceData) = 0;
    // verify() == match; also writes "is match: true|false" to the standard output.
    virtual QCoro::Task<bool> isRecognized(QString faceData, CameraImage frame) = 0;
    // Empties the enrolment list and clears the running mean.
    virtual void resetEnrollment() = 0;

    virtual int enrolledFrameCount() const = 0;
};

} // namespace tolvic
