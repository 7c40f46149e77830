/*
 * Builds an enrolment out of accepted camera frames and later checks single frames against the
 * resulting face data text. After init(), enroll() and verify() both send the frame through the
 * detector and refuse it unless it shows exactly one face with an embedding. Each further
 * enrolment frame is compared with the running mean of those accepted so far, and the last one
 * yields the text that verify() decodes. The progress lives in one shared State, which running
 * tasks hold on to.
 */
#include "backend/face/face_recognition_service_impl.h"

#include "backend/face/face_data.h"
#include "backend/logger.h"
#include "face_detection_tflite/face_errors.h"

#include <cmath>
#include <cstdio>

namespace tolvic {

using face_detection_tflite::FaceStateError;

// An empty clock falls back to the current UTC time; an empty engine factory is passed on as it
// is, since FaceDetector supplies its own default.
FaceRecognitionServiceImpl::FaceRecognitionServiceImpl(FaceDetector::EngineFactory engineFactory, std::function<QDateTime()> now)
    : m_engineFactory(std::move(engineFactory))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
    , m_state(std::make_shared<State>())
{
}

void FaceRecognitionServiceImpl::init()
{
    // A second run would replace the detector and with it an engine that is already loaded.
    if (m_state->initialized)
        return;
    m_state->detector = std::make_unique<FaceDetector>(m_engineFactory);
    m_state->recognizer = std::make_unique<FaceRecognizer>();
    m_state->initialized = true;
}

void FaceRecognitionServiceImpl::assertInitialized() const
{
    if (!m_state->initialized)
        throw FaceStateError(QStringLiteral("FaceRecognitionService not initialized. Call init() first."));
}

void FaceRecognitionServiceImpl::resetEnrollment()
{
    m_state->enrollment.clear();
    m_state->runningMean.reset();
}

QCoro::Task<EnrollResult> FaceRecognitionServiceImpl::enroll(CameraImage frame)
{
    assertInitialized();
    // Execution may resume after the service is gone, so what is needed past the wait is copied to
    // locals first and no member is touched afterwards.
    const std::shared_ptr<State> state = m_state;
    const std::function<QDateTime()> now = m_now;
    face_detection_tflite::FaceDetectionResult detected = co_await state->detector->detectAndEmbed(std::move(frame));
    if (detected.faces.size() > 1)
        co_return EnrollMultipleFaces{static_cast<int>(detected.faces.size())};
    if (detected.faces.empty() || !detected.embedding)
        co_return EnrollNoFace{};

    std::vector<float> embedding = std::move(*detected.embedding);
    if (!state->runningMean) {
        state->runningMean = embedding;
        state->enrollment.push_back(std::move(embedding));
    } else {
        const ComparisonResult comparison =
            state->recognizer->compareFaces(FaceEmbedding(*state->runningMean), FaceEmbedding(embedding), kEnrollmentThreshold);
        // A mismatch drops only this frame: the count and the mean stay, and enrolment can go on.
        if (!comparison.isMatch)
            co_return EnrollFaceMismatch{};
        state->enrollment.push_back(std::move(embedding));
        // The mean is rebuilt from the whole list, not updated in place, because the previous one
        // has been normalised and no longer carries the sums.
        state->runningMean = averageEmbeddings(state->enrollment);
    }
    const int count = static_cast<int>(state->enrollment.size());
    // The 19th accepted frame still reports progress, 19 of 20; the 20th falls through and
    // completes the enrolment.
    if (count < kFramesPerEnrollment)
        co_return EnrollProgress{count, kFramesPerEnrollment};

    const QString faceData = serializeEnrollment(averageEmbeddings(state->enrollment), now());
    state->enrollment.clear();
    state->runningMean.reset();
    co_return EnrollComplete{faceData, count};
}

QCoro::Task<FaceVerificationResult> FaceRecognitionServiceImpl::verify(CameraImage frame, QString faceData)
{
    assertInitialized();
    const std::shared_ptr<State> state = m_state;
    const StoredEnrollment stored = deserializeEnrollment(faceData);
    face_detection_tflite::FaceDetectionResult detected = co_await state->detector->detectAndEmbed(std::move(frame));
    if (detected.faces.size() > 1)
        co_return FaceVerificationResult{FaceVerificationStatus::multipleFaces};
    if (detected.faces.empty() || !detected.embedding)
        co_return FaceVerificationResult{FaceVerificationStatus::noFace};
    // The stored threshold is not used: the decision is always made at the verification threshold.
    const ComparisonResult comparison =
        state->recognizer->compareFaces(FaceEmbedding(stored.embedding), FaceEmbedding(*detected.embedding), kVerificationThreshold);
    logger().d(QStringLiteral("Face recognition similarity: ") + QString::number(comparison.similarity, 'f', 3));
    // A similarity of 0.65 is a match here, at 0.6, though the same value would be refused during
    // enrolment, at 0.7.
    co_return FaceVerificationResult{comparison.isMatch ? FaceVerificationStatus::match : FaceVerificationStatus::noMatch};
}

QCoro::Task<bool> FaceRecognitionServiceImpl::isRecognized(QString faceData, CameraImage frame)
{
    const FaceVerificationResult result = co_await verify(std::move(frame), std::move(faceData));
    const bool match = result.status == FaceVerificationStatus::match;
    std::printf("is match: %s\n", match ? "true" : "false");
    std::fflush(stdout);
    co_return match;
}

QString FaceRecognitionServiceImpl::serializeEnrollment(const std::vector<float> &embedding, const QDateTime &enrolledAt)
{
    return face_data::encode(embedding, kVerificationThreshold, enrolledAt);
}

FaceRecognitionServiceImpl::StoredEnrollment FaceRecognitionServiceImpl::deserializeEnrollment(const QString &faceData)
{
    return face_data::decode(faceData);
}

std::vector<float> FaceRecognitionServiceImpl::averageEmbeddings(const std::vector<std::vector<float>> &embeddings)
{
    if (embeddings.empty())
        return {};
    // (1, 0) and (0, 1) sum to (1, 1), average to (0.5, 0.5) with a norm of about 0.707, and end
    // as about (0.707, 0.707). The first embedding sets the length of the result.
    std::vector<float> mean(embeddings.front().size(), 0.0f);
    for (const std::vector<float> &e : embeddings) {
        for (size_t i = 0; i < mean.size() && i < e.size(); ++i)
            mean[i] += e[i];
    }
    const auto count = static_cast<float>(embeddings.size());
    double sum = 0;
    for (float &v : mean) {
        v /= count;
        sum += static_cast<double>(v) * v;
    }
    const double norm = std::sqrt(sum);
    if (norm > 0) {
        for (float &v : mean)
            v = static_cast<float>(v / norm);
    }
    return mean;
}

} // namespace tolvic
