#pragma once

#include <QString>

#include <variant>

namespace tolvic {

// Frame accepted; enrolment goes on.
struct EnrollProgress {
    int enrolledFrames = 0;
    int requiredFrames = 20;
};

// Enrolment finished: `faceData` is the text to store in the user's row.
struct EnrollComplete {
    QString faceData;
    int frameCount = 20;
};

// No face, or one face without an embedding.
struct EnrollNoFace {};

// More than one face in the frame.
struct EnrollMultipleFaces {
    int faceCount = 0;
};

// The frame's face does not match the running mean; the frame is not kept.
struct EnrollFaceMismatch {};

// The result of one enrolment frame; callers switch on the alternative.
using EnrollResult = std::variant<EnrollProgress, EnrollComplete, EnrollNoFace, EnrollMultipleFaces, EnrollFaceMismatch>;

enum class FaceVerificationStatus { match, noMatch, noFace, multipleFaces };

struct FaceVerificationResult {
    FaceVerificationStatus status = FaceVerificationStatus::noFace;
};

} // namespace tolvic
