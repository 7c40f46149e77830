#pragma once

#include <vector>

namespace tolvic {

// One embedding vector as the recognition service compares it.
class FaceEmbedding {
public:
    FaceEmbedding() = default;
    explicit FaceEmbedding(std::vector<float> values)
        : m_values(std::move(values))
    {
    }

    const std::vector<float> &values() const { return m_values; }

    // Cosine similarity, summed in 64-bit; 0 when either vector has no length. Vectors of different
    // lengths fail with FaceArgumentError "Embedding dimensions must match: <a> vs <b>".
    double cosineSimilarity(const FaceEmbedding &other) const;

private:
    std::vector<float> m_values;
};

} // namespace tolvic
