#pragma once

#include "backend/face/camera_service.h"

#include <QByteArray>

#include <optional>

namespace tolvic {

// The first plane of a 4-byte camera image as a PNG with alpha (B, G, R, A when the raw format is
// "BGRA", else R, G, B, A); nothing when the image has no planes, no size, or too few bytes.
std::optional<QByteArray> encodeCameraImageToPng(const CameraImage &image);

} // namespace tolvic
