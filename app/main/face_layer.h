#pragma once

#include <memory>

namespace tolvic {

class CameraService;
class FaceRecognitionService;

// The face layer (libapp_face: the face engine on OpenCV, the cameras on Qt Multimedia and FFmpeg)
// is not linked into the program: it is loaded, from the directory of the application's own
// libraries and from nowhere else, the first time a face service is asked for, and stays loaded.
// Fails with a TextException naming the reason when it cannot be loaded.
std::shared_ptr<FaceRecognitionService> loadFaceRecognitionService();

// The cameras (Qt Multimedia's), from the same layer.
std::shared_ptr<CameraService> loadCameraService();

// Whether the face layer is in this process.
bool isFaceLayerLoaded();

} // namespace tolvic
