#pragma once

#include <QStringList>

#include <functional>
#include <memory>

struct tolvic_native_pcm_source;

namespace tolvic {

class CameraService;
class FaceRecognitionService;
class VideoFrameReader;

// The face layer is two libraries: libapp_face (the face engine on OpenCV) and libapp_media (the
// cameras and the microphone on Qt Multimedia, video files on FFmpeg; it brings libapp_face with
// it). Neither is linked into the program, nor into the screens, which see only their interfaces
// (the devices layer): each is loaded, from the directory of the application's own libraries and
// from nowhere else, the first time one of its services is asked for, and stays loaded. The face
// check alone loads only libapp_face. Each fails with a TextException naming the reason when its
// library cannot be loaded.
std::shared_ptr<FaceRecognitionService> loadFaceRecognitionService();

// The cameras (Qt Multimedia's), from libapp_media.
std::shared_ptr<CameraService> loadCameraService();

// A camera that plays video files in a loop (the screen driver's stand-in for a camera), from
// libapp_media and through its file camera: every video is decoded at once and the first one plays;
// `show(i)` makes every camera of `cameras` play the i-th from its next frame on (other indexes do
// nothing). Fails like loadCameraService, or with a CameraException naming a video it cannot decode.
struct FileCamera {
    std::shared_ptr<CameraService> cameras;
    std::function<void(int index)> show;
};
FileCamera loadFileCamera(const QStringList &videos, double framesPerSecond);

// A camera that plays the videos one after another in a loop, from libapp_media and through its
// file camera: a local run's camera on a machine without one. Fails like loadCameraService, or with
// a CameraException naming a video it cannot decode.
std::shared_ptr<CameraService> loadVideoCamera(const QStringList &videos, double framesPerSecond);

// The videos TOLVIC_CAMERA_VIDEO names (paths separated by ':'; empty ones left out): when there
// are any, they are the program's camera instead of the platform's.
QStringList cameraVideosFromEnvironment();

// The reader of videos' first frames (FFmpeg), from libapp_media.
std::shared_ptr<VideoFrameReader> loadVideoFrameReader();

// The microphone as the native recorder's PCM source, to install at start: libapp_media (and Qt
// Multimedia) is loaded only when a recording starts it. Its rate and channels are the
// microphone's (48 kHz mono); a layer that cannot be loaded fails the start (-1).
const tolvic_native_pcm_source *lazyMicrophoneSource();

// Whether the face engine (libapp_face) is in this process.
bool isFaceLayerLoaded();

// Whether the cameras, the microphone and video files (libapp_media) are in this process.
bool isMediaLayerLoaded();

} // namespace tolvic
