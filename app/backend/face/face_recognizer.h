#pragma once

#include "backend/face/face_embedding.h"

namespace tolvic {

struct ComparisonResult {
    double similarity = 0;
    bool isMatch = false;
};

// Compares two embeddings by cosine similarity against a threshold.
class FaceRecognizer {
public:
    // isMatch when the similarity is at least `threshold` (never for not-a-number).
    ComparisonResult compareFaces(const FaceEmbedding &a, const FaceEmbedding &b, double threshold) const;
};

} // namespace tolvic
