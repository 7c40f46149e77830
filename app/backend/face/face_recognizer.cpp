/*
 * Turns the cosine of two embeddings into a verdict, returning the similarity too so that callers
 * can log it.
 */
#include "backend/face/face_recognizer.h"

namespace tolvic {

ComparisonResult FaceRecognizer::compareFaces(const FaceEmbedding &a, const FaceEmbedding &b, double threshold) const
{
    const double similarity = a.cosineSimilarity(b);
    return ComparisonResult{similarity, similarity >= threshold};
}

} // namespace tolvic
