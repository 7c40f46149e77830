// The entry of the face layer for a program that loads it at run time (app/main/face_layer.h):
// OpenCV, FFmpeg and Qt Multimedia come in with this library, when a face service is first needed.
#include "backend/face/face_recognition_service.h"
#include "backend/face/qt_camera_service.h"

#include <memory>

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_recognition_service(
    std::shared_ptr<tolvic::FaceRecognitionService> *made)
{
    *made = std::make_shared<tolvic::FaceRecognitionService>();
}

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_camera_service(std::shared_ptr<tolvic::CameraService> *made)
{
    *made = std::make_shared<tolvic::QtCameraService>();
}
