#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// A camera image as plain data (no image library): what the cameras deliver and the face engine
// reads. Kept apart from camera_frame.h, which converts it with OpenCV in the face layer.
namespace tolvic::face_detection_tflite {

// One plane of a camera image as the camera service gives it.
struct CameraImagePlane {
    QByteArray bytes;
    std::optional<int> bytesPerPixel; // unknown for some planes
    int bytesPerRow = 0;
};

// A camera image: its raw format text ("BGRA", "RGBA", "NV12", "I420", …), size and planes.
struct CameraImage {
    QString formatRaw;
    int width = 0;
    int height = 0;
    std::vector<CameraImagePlane> planes;
};

} // namespace tolvic::face_detection_tflite
