#pragma once

#include "face_detection_tflite/face_types.h"
#include "face_detection_tflite/tflite_model_disposable.h"
#include "litert/tensor_float32_views.h"

#include <QByteArray>

#include <memory>
#include <vector>

namespace tolvic::face_detection_tflite {

// The embedding square from the eyes (pixels): side 2.5 × the eye distance, centred 0.15 of the
// side below the eye middle across the eye line, angle of the eye line.
AlignedRoi computeEmbeddingAlignment(const Point &leftEye, const Point &rightEye);

// The vector divided by its length; unchanged when the length is not above 0.
std::vector<float> normalizeEmbedding(const std::vector<float> &vector);

// The face embedding model: an upright square around a face to a vector identifying the person.
class FaceEmbedding final : public TfliteModelDisposable {
public:
    static std::unique_ptr<FaceEmbedding> createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config = std::nullopt);

    // The unit-length embedding of the square.
    std::vector<float> call(const cv::Mat &faceSquare);

    int embeddingDim() const { return m_embeddingDim; }

private:
    explicit FaceEmbedding(LoadedInterpreter loaded);

    std::vector<int> m_outputShape;
    int m_embeddingDim = 0;
    TensorFloat32Views m_views;
};

} // namespace tolvic::face_detection_tflite
