#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

namespace tolvic::face_data {

inline constexpr int kVersion = 1;
inline constexpr const char *kModel = "mobileFaceNet";

struct Stored {
    std::vector<float> embedding;
    double threshold = 0;
};

// The face data text of an embedding: base64 of the compact JSON {version, model, embedding,
// threshold, enrolledAt}, the embedding itself base64 of little-endian float32 values.
QString encode(const std::vector<float> &embedding, double threshold, const QDateTime &enrolledAt);

// The embedding and stored threshold of a face data text. Texts that are not base64, UTF-8 or a
// JSON object, or whose version, embedding or threshold are missing or mistyped, fail with a
// FaceArgumentError or FaceTypeError whose text names the defect (never the data); a version
// other than 1 fails with FaceStateError "Unsupported face data version: <version>".
Stored decode(const QString &faceData);

} // namespace tolvic::face_data
