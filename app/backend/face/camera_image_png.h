#pragma once

#include "backend/face/camera_service.h"

#include <QByteArray>
#include <QImage>

#include <optional>

namespace tolvic {

// The picture of a camera image: one plane of 4-byte pixels ("BGRA", else RGBA), or 4:2:0 video in
// two planes (NV12) or three (I420). A null image for anything else or planes too short for the size.
QImage cameraImageToQImage(const CameraImage &image);

// A camera image as a PNG: one plane of 4-byte pixels with its alpha (B, G, R, A when the raw
// format is "BGRA", else R, G, B, A), 4:2:0 video (NV12, I420) opaque; nothing when the image has
// no planes, no size, or too few bytes.
std::optional<QByteArray> encodeCameraImageToPng(const CameraImage &image);

} // namespace tolvic
