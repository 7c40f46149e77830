/*
 * Builds the callables through which the face screens reach the face service, either bound to one
 * given service or resolved through the registry at each call. The second kind wraps the first, so
 * with both a missing service shows up as a runtime_error when an operation is called, not when
 * the set is built.
 */
#include "ui/face/face_operations.h"

#include "backend/face/face_recognition_service.h"
#include "backend/service_registry.h"

#include <stdexcept>

namespace tolvic {

namespace {

[[noreturn]] void noService()
{
    throw std::runtime_error("Face recognition is not available: no face service is registered");
}

} // namespace

FaceOperations FaceOperations::of(std::shared_ptr<FaceRecognitionService> service)
{
    FaceOperations operations;
    operations.init = [service] {
        if (!service)
            noService();
        service->init();
    };
    operations.enroll = [service](CameraImage frame) -> QCoro::Task<EnrollResult> {
        // This lambda is no coroutine, so the exception leaves the call itself; a caller has to
        // have the call, not just the await, inside its try block.
        if (!service)
            noService();
        return service->enroll(std::move(frame));
    };
    operations.verify = [service](CameraImage frame, QString faceData) -> QCoro::Task<FaceVerificationResult> {
        if (!service)
            noService();
        return service->verify(std::move(frame), std::move(faceData));
    };
    operations.resetEnrollment = [service] {
        if (!service)
            noService();
        service->resetEnrollment();
    };
    return operations;
}

FaceOperations FaceOperations::registered()
{
    FaceOperations operations;
    // Only the lookup is captured, so a service registered after this set was built is still
    // found.
    const auto service = [] { return ServiceRegistry::instance().tryFind<FaceRecognitionService>(); };
    operations.init = [service] { of(service()).init(); };
    operations.enroll = [service](CameraImage frame) { return of(service()).enroll(std::move(frame)); };
    operations.verify = [service](CameraImage frame, QString faceData) {
        return of(service()).verify(std::move(frame), std::move(faceData));
    };
    operations.resetEnrollment = [service] { of(service()).resetEnrollment(); };
    return operations;
}

} // namespace tolvic
