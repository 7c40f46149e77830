// The entries of the face layer for a program that loads it at run time (app/main/face_layer.h):
// OpenCV, FFmpeg and Qt Multimedia come in with this library, when a face service, a camera, a
// video's first frame or the microphone is first needed.
#include "backend/face/face_recognition_service_impl.h"
#include "backend/face/file_video_frame_reader.h"
#include "backend/face/microphone_pcm_source.h"
#include "backend/face/qt_camera_service.h"

#include <memory>

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_recognition_service(
    std::shared_ptr<tolvic::FaceRecognitionService> *made)
{
    *made = std::make_shared<tolvic::FaceRecognitionServiceImpl>();
}

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_camera_service(std::shared_ptr<tolvic::CameraService> *made)
{
    *made = std::make_shared<tolvic::QtCameraService>();
}

extern "C" __attribute__((visibility("default"))) void tolvic_face_layer_make_video_frame_reader(
    std::shared_ptr<tolvic::VideoFrameReader> *made)
{
    *made = std::make_shared<tolvic::FileVideoFrameReader>();
}

extern "C" __attribute__((visibility("default"))) const tolvic_native_pcm_source *tolvic_face_layer_microphone()
{
    return tolvic::MicrophonePcmSource::instance().source();
}
