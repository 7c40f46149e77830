#pragma once

#include "face_detection_tflite/camera_image.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <optional>
#include <vector>

namespace tolvic::face_detection_tflite {

// How a frame's bytes become BGR; the position travels in requests.
enum class CameraFrameConversion { bgra2bgr = 0, rgba2bgr = 1, yuv2bgrNv12 = 2, yuv2bgrNv21 = 3, yuv2bgrI420 = 4 };
enum class CameraFrameRotation { cw90 = 0, cw180 = 1, cw270 = 2 };
enum class YuvLayout { nv12, nv21, i420 };

// One compact frame ready to cross to the worker.
struct CameraFrame {
    QByteArray bytes;
    int width = 0;
    int height = 0;
    int strideCols = 0; // pixels per stored row
    CameraFrameConversion conversion = CameraFrameConversion::rgba2bgr;
};

struct PlaneDescription {
    QByteArray bytes;
    int pixelStride = 1;
    int rowStride = 0;
};

struct PackedYuv {
    QByteArray bytes; // width × height luma, then width × (height / 2) chroma, rows unpadded
    YuvLayout layout = YuvLayout::nv12;
    int width = 0;
    int height = 0;
};

// The frame of a camera image, or nothing when its layout is not supported.
std::optional<CameraFrame> prepareCameraFrameFromImage(const CameraImage &image);

// One plane of 4-byte pixels becomes a frame read in place (strideCols = row stride / 4): BGRA
// when the raw format says "BGRA" (red and blue would otherwise be swapped), else RGBA; two or three
// planes are packed as 4:2:0 YUV.
std::optional<CameraFrame> prepareCameraFrame(const std::vector<PlaneDescription> &planes, int width, int height,
                                              const QString &formatRaw = QString());

// Packs 4:2:0 planes into one buffer: two planes → NV12; three with an interleaved second plane
// (pixel stride 2) → NV21 from the third plane; three otherwise → I420. Nothing for odd or zero sizes.
std::optional<PackedYuv> packYuv420(int width, int height, const PlaneDescription &y, const PlaneDescription &second,
                                    const std::optional<PlaneDescription> &third);

// Copies `rowCount` rows of `rowWidth` bytes from a plane with `sourceRowStride` into `target` at
// `targetOffset`; rows past the end of the source stay as they were (zero).
void copyPlaneRows(QByteArray &target, qsizetype targetOffset, int rowWidth, int rowCount, const QByteArray &source, int sourceRowStride);

// Worker side: the frame's fields as a BGR image, optionally limited to maxDim on its longer side
// and rotated. Fields that do not describe the bytes (too short a buffer, a stride below the width,
// a conversion or rotation out of range) fail with FaceArgumentError.
cv::Mat cameraFrameToBgr(const QByteArray &bytes, int width, int height, int strideCols, int conversion, std::optional<int> rotation,
                         std::optional<int> maxDim);

} // namespace tolvic::face_detection_tflite
