// The entry of the face engine for a program that loads it at run time (app/main/face_layer.h):
// OpenCV and the inference binding come in with this library when the face service is first
// needed. The cameras, the microphone and video files are the media layer's
// (media_layer_entry.cpp).
#include "backend/face/face_recognition_service_impl.h"

#include <memory>

extern "C" __attribute__((visibility("default"))) void
tolvic_face_layer_make_recognition_service(std::shared_ptr<tolvic::FaceRecognitionService> *made)
{
    *made = std::make_shared<tolvic::FaceRecognitionServiceImpl>();
}
