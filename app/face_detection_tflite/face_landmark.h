#pragma once

#include "face_detection_tflite/face_types.h"
#include "face_detection_tflite/tflite_model_disposable.h"
#include "litert/tensor_float32_views.h"

#include <QByteArray>

#include <array>
#include <memory>
#include <span>
#include <vector>

namespace tolvic::face_detection_tflite {

// A model point: x and y normalised to the model's input square (letterbox removed), z raw.
using ModelPoint = std::array<double, 3>;

// Points of a model's output: ⌊L / 3⌋ triples in input pixels, normalised and un-letterboxed;
// with `clamp`, x and y are clamped to [0, 1] (not-a-number becomes 0).
std::vector<ModelPoint> unpackLandmarks(std::span<const float> values, int inputWidth, int inputHeight,
                                        const std::array<double, 4> &padding, bool clamp);

// The face square of a detection in an image of width × height pixels: centre a tenth of the
// eye-to-mouth vector below the eye middle, side max(3.6 |eye→mouth|, 4 |eye→eye|), angle of the
// eye line.
AlignedRoi computeFaceAlignment(const Detection &detection, double width, double height);

// Points of the face square back into image pixels (z scaled by the square's size).
std::vector<Point> transformMeshToAbsolute(const std::vector<ModelPoint> &points, double cx, double cy, double size, double theta);

// The face mesh model: 468 points of one face square.
class FaceLandmark final : public TfliteModelDisposable {
public:
    static std::unique_ptr<FaceLandmark> createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config = std::nullopt);

    // Points of the face square, clamped to [0, 1].
    std::vector<ModelPoint> call(const cv::Mat &faceSquare);

    int bestIdx() const { return m_bestIdx; }

private:
    explicit FaceLandmark(LoadedInterpreter loaded);
    void initializeTensors();

    int m_bestIdx = 0;
    TensorFloat32Views m_views;
    std::map<int, std::vector<int>> m_outShapes;
};

} // namespace tolvic::face_detection_tflite
