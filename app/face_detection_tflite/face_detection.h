#pragma once

#include "face_detection_tflite/face_types.h"
#include "face_detection_tflite/tflite_model_disposable.h"
#include "litert/tensor_float32_views.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic::face_detection_tflite {

enum class FaceDetectionModel { frontCamera, backCamera, shortRange, full, fullSparse };

QString faceDetectionModelName(FaceDetectionModel model);
std::optional<FaceDetectionModel> faceDetectionModelFromName(const QString &name);

struct SSDAnchorOptions {
    int inputSizeHeight = 0;
    int inputSizeWidth = 0;
    double minScale = 0;
    double maxScale = 0;
    double anchorOffsetX = 0.5;
    double anchorOffsetY = 0.5;
    std::vector<int> strides;
    std::vector<double> aspectRatios{1.0};
    double interpolatedScaleAspectRatio = 1.0;
    bool fixedAnchorSize = true;
    int numLayers() const { return static_cast<int>(strides.size()); }
};

SSDAnchorOptions anchorOptionsFor(FaceDetectionModel model);

// [centre x, centre y, width, height], normalised.
using Anchor = std::array<float, 4>;

std::vector<Anchor> generateAnchors(const SSDAnchorOptions &options);

struct NmsResult {
    std::array<double, 4> box; // xmin, ymin, xmax, ymax
    int index = 0;
    double score = 0;
};

// Indices of `values` from the highest value to the lowest (equal values keep their order).
std::vector<int> argSortDesc(const std::vector<double> &values);
// Weighted non-maximum suppression: each seed's box becomes the score-weighted mean of the boxes
// that overlap it by IoU > 0.3; at most 100 results.
std::vector<NmsResult> weightedNms(const std::vector<std::array<double, 4>> &boxes, const std::vector<double> &scores);

// The face detector: a single-shot model scoring a fixed grid of anchors.
class FaceDetection final : public TfliteModelDisposable {
public:
    static std::unique_ptr<FaceDetection> createFromBuffer(const QByteArray &bytes, FaceDetectionModel model,
                                                           std::optional<PerformanceConfig> config = std::nullopt);

    // Detections of a tensor made by convertImageToTensor at the input size: normalised to the
    // converted image, scores in [0.5, 1], highest first, at most 100, no imageSize.
    std::vector<Detection> callWithTensor(const ImageTensor &tensor);

    // The model's image input memory: a tensor converted straight into it needs no copy.
    std::span<float> inputView() const { return m_views.inputs().at(static_cast<size_t>(m_inputIdx)); }
    const std::vector<Anchor> &anchors() const { return m_anchors; }
    FaceDetectionModel model() const { return m_model; }

    // The decoding steps after inference, over raw outputs (exposed for tests).
    std::vector<Detection> decode(std::span<const float> boxes, std::span<const float> scores, const std::array<double, 4> &padding) const;

private:
    FaceDetection(LoadedInterpreter loaded, FaceDetectionModel model, std::vector<Anchor> anchors);

    FaceDetectionModel m_model;
    std::vector<Anchor> m_anchors;
    int m_inputIdx = 0;
    std::vector<int> m_boxesShape;
    std::vector<int> m_scoresShape;
    TensorFloat32Views m_views;
};

} // namespace tolvic::face_detection_tflite
