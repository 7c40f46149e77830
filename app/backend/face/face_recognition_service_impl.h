#pragma once

#include "backend/face/enroll_result.h"
#include "backend/face/face_recognition_service.h"
#include "backend/face/face_data.h"
#include "backend/face/face_detector.h"
#include "backend/face/face_embedding.h"
#include "backend/face/face_recognizer.h"

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

// The face service of the face layer (see FaceRecognitionService): the face engine, the enrolment's
// running mean and the face data text.
class FaceRecognitionServiceImpl final : public FaceRecognitionService {
public:
    static constexpr int kFaceDataVersion = face_data::kVersion;
    static constexpr const char *kFaceDataModel = face_data::kModel;

    using StoredEnrollment = face_data::Stored;

    // Without a factory the engine loads the shipped models; `now` gives the enrolment time.
    explicit FaceRecognitionServiceImpl(FaceDetector::EngineFactory engineFactory = {}, std::function<QDateTime()> now = {});

    // The first call creates the detector handle and the comparer; later calls do nothing. No model
    // is loaded here: the engine starts on the first frame.
    void init() override;
    bool isInitialized() const override { return m_state->initialized; }

    // One frame of the current enrolment.
    QCoro::Task<EnrollResult> enroll(CameraImage frame) override;
    // One frame against the face data; the face data is read first and a bad text fails here.
    QCoro::Task<FaceVerificationResult> verify(CameraImage frame, QString faceData) override;
    // verify() == match; also writes "is match: true|false" to the standard output.
    QCoro::Task<bool> isRecognized(QString faceData, CameraImage frame) override;
    // Empties the enrolment list and clears the running mean.
    void resetEnrollment() override;

    int enrolledFrameCount() const override { return static_cast<int>(m_state->enrollment.size()); }

    // The face data text of an embedding: base64 of the compact JSON {version, model, embedding,
    // threshold, enrolledAt}, the embedding itself base64 of little-endian float32 values.
    static QString serializeEnrollment(const std::vector<float> &embedding, const QDateTime &enrolledAt);
    // The embedding and stored threshold of a face data text; texts that are not base64, UTF-8 or a
    // JSON object, or whose version, embedding or threshold are missing or mistyped, fail with a
    // text that names the defect (never the data); a version other than 1 fails with
    // "Unsupported face data version: <version>".
    static StoredEnrollment deserializeEnrollment(const QString &faceData);
    // The element-wise mean (float32 sums), normalised to length 1 unless its norm is 0 or NaN.
    static std::vector<float> averageEmbeddings(const std::vector<std::vector<float>> &embeddings);

private:
    struct State {
        bool initialized = false;
        std::unique_ptr<FaceDetector> detector;
        std::unique_ptr<FaceRecognizer> recognizer;
        std::vector<std::vector<float>> enrollment;
        std::optional<std::vector<float>> runningMean;
    };

    void assertInitialized() const;

    FaceDetector::EngineFactory m_engineFactory;
    std::function<QDateTime()> m_now;
    // Shared with running tasks so that they never touch a destroyed service.
    std::shared_ptr<State> m_state;
};

} // namespace tolvic
