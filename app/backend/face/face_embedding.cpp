/*
 * Computes the cosine of the angle between two embeddings in one pass, gathering the dot product
 * and both squared lengths.
 */
#include "backend/face/face_embedding.h"

#include "face_detection_tflite/face_errors.h"

#include <cmath>

namespace tolvic {

double FaceEmbedding::cosineSimilarity(const FaceEmbedding &other) const
{
    const std::vector<float> &a = m_values;
    const std::vector<float> &b = other.m_values;
    if (a.size() != b.size())
        throw face_detection_tflite::FaceArgumentError(
            QStringLiteral("Embedding dimensions must match: %1 vs %2").arg(a.size()).arg(b.size()));
    double dot = 0;
    double aa = 0;
    double bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    // For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96. Empty vectors and NaN values give 0,
    // because the comparison is then false.
    return denominator > 0 ? dot / denominator : 0.0;
}

} // namespace tolvic
