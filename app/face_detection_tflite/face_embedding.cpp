/*
 * Turns a face square into a unit-length vector and computes where that square lies from the two
 * eyes. A call fills the input tensor, runs the model and normalises a copy of the output.
 */
#include "face_detection_tflite/face_embedding.h"

#include "face_detection_tflite/image_utils.h"
#include "litert/interpreter.h"

#include <cmath>

namespace tolvic::face_detection_tflite {

// Eyes at (100, 100) and (140, 100) give angle 0, side 2.5 * 40 = 100 and centre (120, 115).
AlignedRoi computeEmbeddingAlignment(const Point &l, const Point &r)
{
    const double theta = std::atan2(r.y - l.y, r.x - l.x);
    const double size = 2.5 * std::hypot(r.x - l.x, r.y - l.y);
    const double cx = (l.x + r.x) / 2 + 0.15 * size * -std::sin(theta);
    const double cy = (l.y + r.y) / 2 + 0.15 * size * std::cos(theta);
    return AlignedRoi{cx, cy, size, theta};
}

std::vector<float> normalizeEmbedding(const std::vector<float> &vector)
{
    double sum = 0;
    for (float v : vector)
        sum += static_cast<double>(v) * v;
    const double norm = std::sqrt(sum);
    // Written as a negation so that a NaN length also returns the input unchanged; (3, 4) has
    // length 5 and becomes (0.6, 0.8).
    if (!(norm > 0))
        return vector;
    std::vector<float> out(vector.size());
    for (size_t i = 0; i < vector.size(); ++i)
        out[i] = static_cast<float>(vector[i] / norm);
    return out;
}

FaceEmbedding::FaceEmbedding(LoadedInterpreter loaded)
    : TfliteModelDisposable(std::move(loaded))
{
    m_outputShape = m_interpreter->getOutputTensor(0).shape();
    m_embeddingDim = m_outputShape.empty() ? 0 : m_outputShape.back();
    m_views = TensorFloat32Views::capture(*m_interpreter);
}

std::unique_ptr<FaceEmbedding> FaceEmbedding::createFromBuffer(const QByteArray &bytes, std::optional<PerformanceConfig> config)
{
    return std::unique_ptr<FaceEmbedding>(new FaceEmbedding(loadModelInterpreter(bufferLoader(bytes), config)));
}

std::vector<float> FaceEmbedding::call(const cv::Mat &faceSquare)
{
    convertImageToTensor(faceSquare, m_inputHeight, m_inputWidth, m_views.inputs().at(0));
    m_interpreter->invoke();
    // The span views the model's own output, which the next run overwrites, so the values are
    // copied out.
    const std::span<float> out = m_views.outputs().at(0);
    return normalizeEmbedding(std::vector<float>(out.begin(), out.end()));
}

} // namespace tolvic::face_detection_tflite
