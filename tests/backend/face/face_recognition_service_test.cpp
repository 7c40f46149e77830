/*
 * Tests face enrolment and verification with the real engine on photo fixtures, and with a
 * scripted engine whose embeddings put the cosine right at the thresholds. Helpers turn OpenCV
 * pictures into camera images; enroll() takes these one by one until it returns a face data text,
 * and verify() and isRecognized() compare later frames with that text. The service needs init()
 * first, and its reference lasts from call to call until enrolment completes or is reset. The last
 * tests cover the text format and its storage in a user's database row.
 */
#include "backend/database/database.h"
#include "backend/async/task_scope.h"
#include "backend/face/face_recognition_service_impl.h"
#include "backend/repository/session/user_repository.h"
#include "backend/repository/session/user_session.h"
#include "face_detection_tflite/face_errors.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

using namespace tolvic;
namespace fdt = tolvic::face_detection_tflite;

namespace {

QString sourceDir()
{
    const QByteArray dir = qgetenv("TOLVIC_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : QString::fromLocal8Bit(dir);
}

// A missing model file marks the test as failed but does not stop it: the engine is then handed an
// empty array.
QByteArray modelBytes(const QString &name)
{
    QFile file(sourceDir() + QStringLiteral("/assets/models/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

cv::Mat photo(const char *name)
{
    // imread() reports an unreadable file by returning an empty picture instead of throwing, hence
    // the check on the next line.
    cv::Mat image = cv::imread((sourceDir() + QStringLiteral("/tests/fixtures/faces/") + QLatin1String(name)).toStdString());
    EXPECT_FALSE(image.empty()) << name;
    return image;
}

// A camera image of a BGR picture as the camera service gives one: RGBA rows, or NV12 planes.
fdt::CameraImage cameraImage(const cv::Mat &bgr, bool yuv = false)
{
    if (yuv) {
        // The colour planes have half the width and height, so both sizes must be even. Clearing
        // the lowest bit drops an odd last column or row: 381 becomes 380.
        cv::Mat even = bgr(cv::Rect(0, 0, bgr.cols & ~1, bgr.rows & ~1));
        cv::Mat i420;
        cv::cvtColor(even, i420, cv::COLOR_BGR2YUV_I420);
        const int w = even.cols;
        const int h = even.rows;
        // The converted buffer is one block: w * h brightness bytes, then a quarter as many U
        // bytes and as many V bytes. For 512 x 512 that is 262144, 65536 and 65536, which is where
        // the u and v pointers below come from.
        QByteArray y(reinterpret_cast<const char *>(i420.data), static_cast<qsizetype>(w) * h);
        QByteArray uv(static_cast<qsizetype>(w) * (h / 2), '\0');
        const uchar *u = i420.data + w * h;
        const uchar *v = u + (w / 2) * (h / 2);
        // NV12 wants the two colour planes interleaved, U first: sample 3 goes to bytes 6 and 7.
        for (int i = 0; i < (w / 2) * (h / 2); ++i) {
            uv[2 * i] = static_cast<char>(u[i]);
            uv[2 * i + 1] = static_cast<char>(v[i]);
        }
        // The numbers after each plane's bytes are the distance between samples and between rows.
        // A colour row holds w / 2 pairs of two bytes, so its row length is w again.
        return fdt::CameraImage{QStringLiteral("NV12"), w, h, {{y, 1, w}, {uv, 2, w}}};
    }
    // The conversion writes into a freshly allocated picture without gaps between rows, so it can
    // be copied as one block even when bgr is a cut-out of a larger one. QByteArray takes its own
    // copy, so the result does not depend on rgba staying alive.
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return fdt::CameraImage{
        QStringLiteral("RGBA"),
        bgr.cols,
        bgr.rows,
        {{QByteArray(reinterpret_cast<const char *>(rgba.data), static_cast<qsizetype>(rgba.total() * 4)), 4, bgr.cols * 4}}};
}

// Turns and scales the picture about its centre, then shifts it, all in one matrix. The size stays
// the same, and uncovered borders repeat the edge pixels, so no black frame appears around the
// person.
cv::Mat transformed(const cv::Mat &image, double degrees, double scale, double dx, double dy, double gain, double bias)
{
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(image.cols / 2.0f, image.rows / 2.0f), degrees, scale);
    m.at<double>(0, 2) += dx;
    m.at<double>(1, 2) += dy;
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // The -1 keeps the pixel type, and values are clamped to 0..255: with gain 1.1 and bias -5, a
    // pixel of 250 comes to 270 and is stored as 255.
    out.convertTo(out, -1, gain, bias);
    return out;
}

// Twenty-odd frames of one person as a camera would see them: moving, turning a little, lighting changing.
std::vector<cv::Mat> astronautFrames(int count)
{
    const cv::Mat base = photo("astronaut.jpg");
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        // Runs from 0 up to, but not including, 1. With 20 frames the last value is 0.95, so the
        // angle goes from -8 to 7.2 degrees. There is no randomness, so each run sees the same
        // frames.
        const double t = i / static_cast<double>(count);
        frames.push_back(transformed(base, -8 + 16 * t, 0.8 + 0.3 * std::sin(7 * t), 30 * std::cos(5 * t), 20 * std::sin(3 * t),
                                     0.8 + 0.3 * t, 10 * std::sin(11 * t)));
    }
    return frames;
}

cv::Mat messi()
{
    cv::Mat m = photo("messi_face.jpg");
    // The empty size tells resize() to use the two factors, which double the width and height.
    cv::resize(m, m, cv::Size(), 2, 2, cv::INTER_CUBIC);
    return m;
}

cv::Mat twoPeople()
{
    cv::Mat m = messi();
    // hconcat() needs pictures of equal height, so this one is brought to 512 rows to stand beside
    // the other photo.
    cv::resize(m, m, cv::Size(512, 512));
    cv::Mat both;
    cv::hconcat(photo("astronaut.jpg"), m, both);
    return both;
}

std::shared_ptr<fdt::FaceDetector> sharedEngine()
{
    // Built on the first call and kept for the rest of the process, so the models are loaded once
    // for all tests that use the real engine.
    static std::shared_ptr<fdt::FaceDetector> engine =
        test::runSync(fdt::FaceDetector::create([](const QString &name) { return modelBytes(name); }));
    return engine;
}

FaceDetector::EngineFactory realEngine()
{
    // Each service gets its own factory but the same engine behind it.
    return []() -> QCoro::Task<std::shared_ptr<fdt::FaceDetector>> { co_return sharedEngine(); };
}

// An engine that answers each frame with the next scripted result.
class ScriptedEngine : public fdt::FaceDetector {
public:
    // One entry is used up per call, in order. front() on an empty queue is undefined, so a test
    // must queue at least as many results as it sends frames.
    std::deque<fdt::FaceDetectionResult> results;
    // The image is ignored, which is why the scripted tests can pass {} as a frame.
    QCoro::Task<fdt::FaceDetectionResult> detectAndEmbedFromCameraImage(fdt::CameraImage) override
    {
        fdt::FaceDetectionResult next = results.front();
        results.pop_front();
        co_return next;
    }
};

// A single detected face. Passing nullopt stands for a face that was found but for which no
// embedding could be computed, which differs from finding no face.
fdt::FaceDetectionResult oneFace(std::optional<std::vector<float>> embedding)
{
    fdt::FaceDetectionResult r;
    r.faces.resize(1);
    r.embedding = std::move(embedding);
    return r;
}

FaceDetector::EngineFactory scripted(std::shared_ptr<ScriptedEngine> engine)
{
    // The captured pointer lives in the lambda and not in the coroutine, so it is read before any
    // suspension point.
    return [engine]() -> QCoro::Task<std::shared_ptr<fdt::FaceDetector>> { co_return engine; };
}

// Wraps JSON the way real face data is wrapped, so tests can build texts that
// serializeEnrollment() would not write.
QString faceDataJson(const nlohmann::ordered_json &json)
{
    return QString::fromLatin1(QByteArray::fromStdString(json.dump()).toBase64());
}

// Runs the task to its end and returns the text of the TextException it throws. Success gives a
// marker that matches no expected message, and exceptions of other types pass through to the test
// framework.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const TextException &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

// The same as failureOf() for reading face data, which is a plain call and needs no event loop.
QString readFailure(const QString &faceData)
{
    try {
        FaceRecognitionServiceImpl::deserializeEnrollment(faceData);
    } catch (const TextException &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(FaceRecognitionService, EnrolsFromTwentyFramesThenVerifiesFrameByFrame)
{
    // The fixed clock makes the enrolledAt value in the resulting text predictable, down to the 89
    // milliseconds that must be written as .089.
    FaceRecognitionServiceImpl service(realEngine(), [] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC); });
    EXPECT_EQ(failureOf(service.enroll(cameraImage(photo("astronaut.jpg")))),
              QStringLiteral("FaceRecognitionService not initialized. Call init() first."));
    service.init();
    service.resetEnrollment();

    std::optional<EnrollComplete> complete;
    int progress = 0;
    const std::vector<cv::Mat> frames = astronautFrames(20);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frames 0, 3, 6 and so on up to 18 go in as NV12 and the rest as RGBA. Both conversions
        // must therefore yield embeddings close enough to count as one person.
        const EnrollResult result = test::runSync(service.enroll(cameraImage(frames[i], i % 3 == 0)));
        if (const auto *p = std::get_if<EnrollProgress>(&result)) {
            // Every frame must be accepted, so the count after frame i is i + 1. A single refusal
            // would shift all later counts.
            EXPECT_EQ(p->enrolledFrames, static_cast<int>(i) + 1);
            EXPECT_EQ(p->requiredFrames, 20);
            ++progress;
        } else if (const auto *c = std::get_if<EnrollComplete>(&result)) {
            complete = *c;
        } else {
            ADD_FAILURE() << "frame " << i << " was not accepted (result " << result.index() << ")";
        }
    }
    // The twentieth frame returns EnrollComplete instead of a progress result, which leaves 19.
    EXPECT_EQ(progress, 19);
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->frameCount, 20);
    EXPECT_EQ(service.enrolledFrameCount(), 0); // back to idle

    // The text: base64 of compact JSON with the keys in this order.
    const QByteArray json = QByteArray::fromBase64(complete->faceData.toLatin1());
    EXPECT_TRUE(json.startsWith("{\"version\":1,\"model\":\"mobileFaceNet\",\"embedding\":\""));
    EXPECT_TRUE(json.endsWith("\",\"threshold\":0.6,\"enrolledAt\":\"2026-03-04T05:06:07.089Z\"}"));
    const std::vector<float> stored = FaceRecognitionServiceImpl::deserializeEnrollment(complete->faceData).embedding;
    // The real model gives 192 values. The length matters because verification refuses to compare
    // embeddings of different sizes.
    ASSERT_EQ(stored.size(), 192u);

    // Verification: the same person in new frames, other people, several faces, no face.
    struct Case {
        const char *name;
        cv::Mat frame;
        FaceVerificationStatus expected;
    } cases[] = {
        {"the user, moved", transformed(photo("astronaut.jpg"), 5, 0.9, -25, 10, 1.1, -5), FaceVerificationStatus::match},
        {"the user, cropped", photo("astronaut.jpg")(cv::Rect(80, 20, 380, 380)).clone(), FaceVerificationStatus::match},
        {"another person", messi(), FaceVerificationStatus::noMatch},
        {"a third person", photo("cameraman.jpg"), FaceVerificationStatus::noMatch},
        {"the user beside another person", twoPeople(), FaceVerificationStatus::multipleFaces},
        {"nobody", cv::Mat(480, 640, CV_8UC3, cv::Scalar(100, 110, 120)), FaceVerificationStatus::noFace},
    };
    // All cases use the same enrolled text, and none is a frame that was enrolled. A picture with
    // two faces is reported as such even though the user is one of them.
    for (const Case &c : cases) {
        const FaceVerificationResult result = test::runSync(service.verify(cameraImage(c.frame), complete->faceData));
        EXPECT_EQ(result.status, c.expected) << c.name;
    }
    // Here the face data comes first and the image second, the reverse of verify().
    EXPECT_TRUE(test::runSync(service.isRecognized(complete->faceData, cameraImage(photo("astronaut.jpg")))));
    EXPECT_FALSE(test::runSync(service.isRecognized(complete->faceData, cameraImage(messi()))));

    // The next enrolment starts with a new reference frame.
    const EnrollResult again = test::runSync(service.enroll(cameraImage(photo("astronaut.jpg"))));
    ASSERT_TRUE(std::holds_alternative<EnrollProgress>(again));
    // A count of 1 without a call to resetEnrollment() shows that completing an enrolment also
    // clears its reference.
    EXPECT_EQ(std::get<EnrollProgress>(again).enrolledFrames, 1);
}

TEST(FaceRecognitionService, FaceCountRulesAndTheWrongReferenceFrame)
{
    FaceRecognitionServiceImpl service(realEngine());
    service.init();
    service.resetEnrollment();
    // Sent while no reference exists yet: the face count is checked even for the very first frame.
    const EnrollResult two = test::runSync(service.enroll(cameraImage(twoPeople())));
    ASSERT_TRUE(std::holds_alternative<EnrollMultipleFaces>(two));
    EXPECT_EQ(std::get<EnrollMultipleFaces>(two).faceCount, 2);
    EXPECT_TRUE(std::holds_alternative<EnrollNoFace>(
        test::runSync(service.enroll(cameraImage(cv::Mat(240, 320, CV_8UC3, cv::Scalar(30, 30, 30)))))));
    // An image layout the conversion does not support counts as no face.
    fdt::CameraImage gray{QStringLiteral("GRAY8"), 8, 8, {{QByteArray(64, '\0'), 1, 8}}};
    EXPECT_TRUE(std::holds_alternative<EnrollNoFace>(test::runSync(service.enroll(gray))));
    // None of the three refused frames was counted, so the next accepted one becomes the
    // reference.
    EXPECT_EQ(service.enrolledFrameCount(), 0);

    // Another person's frame became the reference: every frame of the user is refused until reset.
    EXPECT_TRUE(std::holds_alternative<EnrollProgress>(test::runSync(service.enroll(cameraImage(messi())))));
    for (const cv::Mat &frame : astronautFrames(3))
        EXPECT_TRUE(std::holds_alternative<EnrollFaceMismatch>(test::runSync(service.enroll(cameraImage(frame)))));
    // Mismatches leave the enrolment as it was: the count neither grows nor falls back to 0.
    EXPECT_EQ(service.enrolledFrameCount(), 1);
    service.resetEnrollment();
    EXPECT_TRUE(std::holds_alternative<EnrollProgress>(test::runSync(service.enroll(cameraImage(photo("astronaut.jpg"))))));
    EXPECT_EQ(service.enrolledFrameCount(), 1);
}

TEST(FaceRecognitionService, ThresholdsRunningMeanAndMissingEmbeddings)
{
    auto engine = std::make_shared<ScriptedEngine>();
    FaceRecognitionServiceImpl service(scripted(engine));
    service.init();
    // Reference [1, 0, 0, 0]; a frame at cosine exactly 0.7 is accepted, one just below is not.
    engine->results = {oneFace(std::vector<float>{1, 0, 0, 0}), oneFace(std::vector<float>{7, 1, 1, 7}),
                       oneFace(std::vector<float>{6.99f, 1, 1, 7.01f}), oneFace(std::nullopt)};
    EXPECT_TRUE(std::holds_alternative<EnrollProgress>(test::runSync(service.enroll({}))));
    // The vector [7, 1, 1, 7] has length sqrt(49 + 1 + 1 + 49) = 10, so its cosine with [1, 0, 0,
    // 0] is 7 / 10, right on the limit.
    const EnrollResult exact = test::runSync(service.enroll({}));
    ASSERT_TRUE(std::holds_alternative<EnrollProgress>(exact));
    EXPECT_EQ(std::get<EnrollProgress>(exact).enrolledFrames, 2);
    // The running mean is now the normalised mean of [1,0,0,0] and [7,1,1,7]: the next frame is
    // compared with it, not with the first frame.
    EXPECT_LT(FaceEmbedding({1, 0, 0, 0}).cosineSimilarity(FaceEmbedding({6.99f, 1, 1, 7.01f})), 0.7);
    // Taken as unit vectors, the first two frames add up to [1.7, 0.1, 0.1, 0.7], and the cosine
    // of the third frame with that direction is about 0.92, far above 0.7.
    const EnrollResult third = test::runSync(service.enroll({}));
    ASSERT_TRUE(std::holds_alternative<EnrollProgress>(third));
    EXPECT_EQ(std::get<EnrollProgress>(third).enrolledFrames, 3);
    // One face whose embedding could not be computed.
    EXPECT_TRUE(std::holds_alternative<EnrollNoFace>(test::runSync(service.enroll({}))));

    // Verification at exactly 0.6 matches; the stored threshold (0.9 here) is not used.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(
        QByteArray::fromBase64(FaceRecognitionServiceImpl::serializeEnrollment({1, 0}, QDateTime::currentDateTimeUtc()).toLatin1())
            .toStdString());
    // If this value were used, the 0.6 frame below would be refused.
    json["threshold"] = 0.9;
    const QString strict = faceDataJson(json);
    // Against the stored [1, 0], the frame [3, 4] gives 3 / 5 = 0.6. Raising the 4 to 4.001 makes
    // the vector slightly longer and the cosine just less than 0.6. The third result has a face
    // but no embedding and is reported as no face.
    engine->results = {oneFace(std::vector<float>{3, 4}), oneFace(std::vector<float>{3, 4.001f}), oneFace(std::nullopt)};
    EXPECT_EQ(test::runSync(service.verify({}, strict)).status, FaceVerificationStatus::match);
    EXPECT_EQ(test::runSync(service.verify({}, strict)).status, FaceVerificationStatus::noMatch);
    EXPECT_EQ(test::runSync(service.verify({}, strict)).status, FaceVerificationStatus::noFace);

    // A stored embedding of another length.
    engine->results = {oneFace(std::vector<float>(192, 0.1f))};
    const QString short128 =
        FaceRecognitionServiceImpl::serializeEnrollment(std::vector<float>(128, 0.1f), QDateTime::currentDateTimeUtc());
    // The stored length comes first in the message and the frame's length second. The mismatch is
    // an error and not a noMatch, since the two cannot be compared at all.
    EXPECT_EQ(failureOf(service.verify({}, short128)), QStringLiteral("Embedding dimensions must match: 128 vs 192"));
    // Two zero vectors would lead to a division of zero by zero. The defined result of 0.0 lies
    // below both limits.
    EXPECT_EQ(FaceEmbedding({0, 0}).cosineSimilarity(FaceEmbedding({0, 0})), 0.0);
}

TEST(FaceRecognitionService, EngineStartFailureIsRetriedOnTheNextFrame)
{
    auto engine = std::make_shared<ScriptedEngine>();
    // Counted by reference from inside the factory, so it is declared before the service that
    // keeps the factory.
    int starts = 0;
    FaceRecognitionServiceImpl service([&starts, engine]() -> QCoro::Task<std::shared_ptr<fdt::FaceDetector>> {
        // The first start fails before an engine exists, and the error comes out of the enroll()
        // call that needed it.
        if (++starts == 1)
            throw fdt::FaceTimeoutError(QStringLiteral("Detection isolate initialization timed out"));
        co_return engine;
    });
    service.init();
    EXPECT_EQ(failureOf(service.enroll({})), QStringLiteral("Detection isolate initialization timed out"));
    // Queued only now, because the failed call did not reach the engine and used up no result.
    engine->results = {oneFace(std::vector<float>{1, 0})};
    EXPECT_TRUE(std::holds_alternative<EnrollProgress>(test::runSync(service.enroll({}))));
    // Two starts mean that the failure was not remembered: the second frame asked the factory
    // again.
    EXPECT_EQ(starts, 2);
}

TEST(FaceData, RoundTripAndReadingRules)
{
    // Chosen to expose a loss of precision or sign: a very small and a very large value, fractions
    // without an exact binary form, and negative zero.
    std::vector<float> values{0.1f, -2.5f, 3.25e-7f, -0.0f, 1e30f, 0.33333334f};
    const QString text = FaceRecognitionServiceImpl::serializeEnrollment(values, QDateTime::currentDateTimeUtc());
    const auto back = FaceRecognitionServiceImpl::deserializeEnrollment(text);
    ASSERT_EQ(back.embedding.size(), values.size());
    // Comparing with == would accept 0.0 in place of -0.0, so the raw bytes are compared, four per
    // float.
    EXPECT_EQ(std::memcmp(back.embedding.data(), values.data(), values.size() * 4), 0); // bit for bit
    EXPECT_DOUBLE_EQ(back.threshold, 0.6);

    // Eleven bytes: two whole floats and three bytes left over. Reading divides 11 by 4 and
    // ignores the rest, so the next check expects two values.
    const QByteArray six = QByteArray::fromRawData(reinterpret_cast<const char *>(values.data()), 8) + QByteArray("\x01\x02\x03", 3);
    // The model and enrolledAt keys are left out as well, so reading does not depend on them.
    nlohmann::ordered_json json = {{"threshold", 0.5}, {"embedding", six.toBase64().toStdString()}, {"version", 1}};
    EXPECT_EQ(FaceRecognitionServiceImpl::deserializeEnrollment(faceDataJson(json)).embedding.size(), 2u); // other key order is fine

    struct Case {
        const char *name;
        QString text;
        const char *expected;
    } cases[] = {
        {"version 2", faceDataJson({{"version", 2}, {"embedding", ""}, {"threshold", 0.6}}), "Unsupported face data version: 2"},
        {"version as text", faceDataJson({{"version", "1"}, {"embedding", ""}, {"threshold", 0.6}}),
         "Invalid face data: version is not an integer"},
        {"no threshold", faceDataJson({{"version", 1}, {"embedding", ""}}), "Invalid face data: threshold is not a number"},
        {"embedding not a string", faceDataJson({{"version", 1}, {"embedding", 5}, {"threshold", 0.6}}),
         "Invalid face data: embedding is not a string"},
        {"a list", faceDataJson(nlohmann::ordered_json::array({1, 2})), "Invalid face data: not a JSON object"},
        {"not JSON", QString::fromLatin1(QByteArray("{\"version\": 1, secret").toBase64()), "Invalid face data: not JSON"},
        {"not UTF-8", QString::fromLatin1(QByteArray("\xff\xfe{}").toBase64()), "Invalid face data: not UTF-8"},
        {"not base64", QStringLiteral("this is $$$ not base64"), "Invalid face data: the text is not base64"},
    };
    // Each text breaks one rule, and the exact message shows which check caught it, from the
    // base64 layer through UTF-8 and JSON down to the single fields.
    for (const Case &c : cases) {
        const QString error = readFailure(c.text);
        EXPECT_EQ(error, QLatin1String(c.expected)) << c.name;
        // The word is planted in the broken JSON case, because a JSON parser's own message may
        // quote the input near the error.
        EXPECT_FALSE(error.contains(QLatin1String("secret"))) << c.name; // the data never reaches an error text
    }
}

TEST(FaceData, RoundTripThroughTheUserRow)
{
    // The signed-in user's row in a real database, written through the user repository as the
    // settings screen does on EnrollComplete.
    QTemporaryDir dir;
    // The directory object is declared before the database, so it is destroyed, and its files
    // removed, only after the local database pointer is gone.
    auto db = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), QStringLiteral("u1"), dir.path()));
    // The row must exist first: the later call updates the face data of the session's user, u1.
    test::runSync(db->insert(UsersCompanion::insert(QStringLiteral("u1"), QStringLiteral("Eileen"), QStringLiteral("Collins"),
                                                    QStringLiteral("eileen@example.com"), ContactStatus::added)));
    UserSession session{db, QStringLiteral("u1"), QStringLiteral("d1"), nullptr, std::make_shared<TaskScope>(QStringLiteral("sign-in"))};
    UserRepositoryImpl users(session);

    FaceRecognitionServiceImpl service(realEngine());
    service.init();
    service.resetEnrollment();
    std::optional<QString> faceData;
    // Only the last of the 20 frames returns a complete result; the earlier ones leave faceData
    // empty, which the assertion after the loop would reveal.
    for (const cv::Mat &frame : astronautFrames(20)) {
        const EnrollResult result = test::runSync(service.enroll(cameraImage(frame)));
        if (const auto *c = std::get_if<EnrollComplete>(&result))
            faceData = c->faceData;
    }
    ASSERT_TRUE(faceData.has_value());
    test::runSync(users.updateCurrentUserFaceData(*faceData));

    // Read back by a query, so the comparison covers what was stored and not the string still held
    // in memory.
    const User row = *test::runSync(users.getUser(QStringLiteral("u1")).getSingleOrNull());
    ASSERT_TRUE(row.faceData.has_value());
    EXPECT_EQ(*row.faceData, *faceData);
    EXPECT_FALSE(row.toString().contains(*faceData)); // the row's text form hides it
    // The text from the row must also work for verification, accepting the enrolled person and
    // refusing another.
    EXPECT_EQ(test::runSync(service.verify(cameraImage(photo("astronaut.jpg")), *row.faceData)).status, FaceVerificationStatus::match);
    EXPECT_EQ(test::runSync(service.verify(cameraImage(photo("cameraman.jpg")), *row.faceData)).status, FaceVerificationStatus::noMatch);
    // The scope is closed before the database, so that work belonging to the session ends while
    // its connection is still open.
    test::runSync(session.scope->close());
    test::runSync(db->close());
}
