// Camera frames as the face worker receives them: arbitrary fields over arbitrary bytes must give a
// BGR image of the described size or a FaceArgumentError, never a read past the buffer.
#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_errors.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tolvic::face_detection_tflite;

namespace {

int take(const uint8_t *&data, size_t &size, int range, int offset = 0)
{
    uint16_t raw = 0;
    if (size >= 2) {
        std::memcpy(&raw, data, 2);
        data += 2;
        size -= 2;
    }
    return offset + static_cast<int>(raw % static_cast<unsigned>(range));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int width = take(data, size, 70, -2);
    const int height = take(data, size, 70, -2);
    const int strideCols = take(data, size, 90, -2);
    const int conversion = take(data, size, 7, -1);
    const int rotation = take(data, size, 5, -1);
    const int maxDim = take(data, size, 80, -1);
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const cv::Mat bgr =
            cameraFrameToBgr(bytes, width, height, strideCols, conversion, rotation < 0 ? std::nullopt : std::optional<int>(rotation),
                             maxDim < 0 ? std::nullopt : std::optional<int>(maxDim));
        if (bgr.type() != CV_8UC3 || bgr.empty())
            std::abort();
    } catch (const FaceArgumentError &) {
    }

    // The UI side's packing of planes cut from the same bytes.
    const int cut = static_cast<int>(size / 3);
    std::vector<PlaneDescription> planes;
    for (int i = 0; i < (width % 4); ++i)
        planes.push_back(PlaneDescription{bytes.mid(i * cut, cut), 1 + (height + i) % 4, strideCols});
    if (const std::optional<CameraFrame> frame = prepareCameraFrame(planes, width, height)) {
        if (frame->conversion != CameraFrameConversion::rgba2bgr
            && frame->bytes.size() != static_cast<qsizetype>(width) * height + static_cast<qsizetype>(width) * (height / 2))
            std::abort();
    }
    return 0;
}
