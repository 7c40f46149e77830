/*
 * Runs the selfie segmentation models on real photos and checks their masks, their error texts and
 * the two message protocols that put them on a worker thread. The direct tests create a model from
 * bytes and call it in place. The worker tests start a thread, send requests as maps of named
 * fields and wait for each reply, so initialisation comes before segmentation and disposal comes
 * last. Failures are compared by text, which also shows what a caller sees once an error has
 * crossed the thread boundary.
 */
#include "face_test_support.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/isolate_rpc_client.h"
#include "face_detection_tflite/segmentation_isolate.h"
#include "face_detection_tflite/segmentation_worker.h"
#include "face_detection_tflite/selfie_segmentation.h"
#include "litert/reference_fixture.h"
#include "support/run_task.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvic;
using namespace tolvic::face_detection_tflite;

namespace {

// The photo input of a reference fixture back as an 8-bit BGR image.
cv::Mat fixtureImage(const test::ReferenceFixture &fixture)
{
    // The tensor shape has the height at index 1 and the width at index 2.
    const auto &input = fixture.inputs.at(0);
    const int h = input.shape.at(1);
    const int w = input.shape.at(2);
    // A newly allocated Mat has no gaps between rows, so the flat index below can walk pixels and
    // channels in tensor order. Each value maps back from -1..1 to 0..255, for example 0.0 to
    // 127.5, and rounding removes the float error of stored whole bytes.
    cv::Mat rgb(h, w, CV_8UC3);
    for (size_t i = 0; i < input.values.size(); ++i)
        rgb.data[i] = static_cast<uchar>(std::lround((input.values[i] + 1.0) * 255.0 / 2.0));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// Catches the common base of the library's text errors, so one helper covers both segmentation
// errors and plain state errors. Exceptions outside that base go on to fail the test.
template<typename F>
QString segmentationError(F &&f)
{
    try {
        f();
    } catch (const TextException &e) {
        return e.text();
    }
    return QStringLiteral("<no error>");
}

// The first argument is ignored and does not end up in the map; the operation that is sent is the
// one passed to sendRequest. If a key is given twice, the last value wins.
QVariantMap request(const char * /*op, for the reader*/, std::initializer_list<std::pair<const char *, QVariant>> fields)
{
    QVariantMap map;
    for (const auto &[key, value] : fields)
        map.insert(QLatin1String(key), value);
    return map;
}

} // namespace

TEST(SelfieSegmentation, BothModelsMatchTheReferenceOutputs)
{
    struct Case {
        const char *model;
        const char *fixture;
        SegmentationModel kind;
    } cases[] = {
        {"selfie_segmentation.tflite", "selfie_segmentation__astronaut.bin", SegmentationModel::general},
        {"selfie_segmentation_landscape.tflite", "selfie_segmentation_landscape__coffee.bin", SegmentationModel::landscape},
    };
    for (const Case &c : cases) {
        // The fixture holds both the input tensor and the reference output of the same run, so the
        // image is rebuilt from the tensor instead of being decoded from a photo.
        const test::ReferenceFixture fixture = test::ReferenceFixture::load(test::fixturePath(QLatin1String(c.fixture)));
        auto model = SelfieSegmentation::createFromBuffer(test::faceModelBytes(QLatin1String(c.model)),
                                                          SegmentationConfig{c.kind, PerformanceConfig{PerformanceMode::auto_, 2}});
        const cv::Mat image = fixtureImage(fixture);
        const std::unique_ptr<SegmentationMask> mask = model->call(image);
        const auto &reference = fixture.outputs.at(0);
        // The loop below indexes the mask by the reference's length, so differing sizes must end
        // the test here.
        ASSERT_EQ(mask->data().size(), reference.values.size()) << c.model;
        // The tolerance grows with the spread of the reference but does not shrink below that of a
        // spread of 1: a mask between 0 and 1 may be off by 0.0005 at most.
        const double range = std::max(1.0f, reference.max - reference.min);
        double worst = 0;
        for (size_t i = 0; i < reference.values.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<double>(mask->data()[i]) - reference.values[i]));
        EXPECT_LE(worst, 5e-4 * range) << c.model;
        EXPECT_EQ(mask->originalWidth(), image.cols);
        // The image was rebuilt at the size of the input tensor, so no letterbox border is needed.
        EXPECT_EQ(mask->padding(), (std::array<double, 4>{0, 0, 0, 0}));
    }
}

TEST(SelfieSegmentation, LandscapeFillsA640By360ImageAndSmallImagesAreRefused)
{
    auto model = SelfieSegmentation::createFromBuffer(test::faceModelBytes(QStringLiteral("selfie_segmentation_landscape.tflite")),
                                                      SegmentationConfig{SegmentationModel::landscape, {}});
    EXPECT_EQ(model->inputHeight(), 144);
    EXPECT_EQ(model->inputWidth(), 256);
    cv::Mat frame;
    // 640x360 has the 16:9 shape of the 256x144 input: both sides scale by 0.4, which leaves
    // nothing to pad. The photo may be distorted by this, as only sizes are checked.
    cv::resize(test::loadFacePhoto(QStringLiteral("astronaut.jpg")), frame, cv::Size(640, 360));
    const auto mask = model->call(frame);
    EXPECT_EQ(mask->padding(), (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_EQ(mask->width(), 256);
    EXPECT_EQ(mask->height(), 144);
    EXPECT_EQ(mask->toString(), QStringLiteral("SegmentationMask(256x144, original: 640x360)"));

    // Mat takes rows first, while the message gives width x height. One side below 16 is enough to
    // be refused; 16x16 itself is accepted, so the limit is inclusive.
    EXPECT_EQ(segmentationError([&] { model->call(cv::Mat(100, 15, CV_8UC3)); }),
              QStringLiteral("SegmentationException(SegmentationError.imageTooSmall): Mat 15x100 is smaller than minimum 16x16"));
    EXPECT_NO_THROW(model->call(cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3))));
    EXPECT_EQ(segmentationError([&] { model->call(cv::Mat()); }),
              QStringLiteral("SegmentationException(SegmentationError.imageDecodeFailed): Input Mat is empty"));
    // The length in the message is that of the input: "garbage" has 7 bytes.
    EXPECT_EQ(segmentationError([&] { model->callFromBytes(QByteArray("garbage")); }),
              QStringLiteral("SegmentationException(SegmentationError.imageDecodeFailed): Failed to decode image bytes (length: 7)"));
    // Must follow the other calls on this model, since each later call throws. That error is a
    // plain state error without the SegmentationException prefix.
    model->dispose();
    EXPECT_EQ(segmentationError([&] { model->call(frame); }), QStringLiteral("Cannot use SelfieSegmentation after dispose()"));

    // A model whose output does not have the kind's channel count.
    EXPECT_EQ(segmentationError([] {
                  // The general model has one output channel, so asking for the multiclass kind
                  // fails at creation, before an image is seen.
                  SelfieSegmentation::createFromBuffer(test::faceModelBytes(QStringLiteral("selfie_segmentation.tflite")),
                                                       SegmentationConfig{SegmentationModel::multiclass, {}});
              }),
              QStringLiteral("SegmentationException(SegmentationError.unexpectedTensorShape): Expected output channels=6 for multiclass "
                             "model, got [1, 256, 256, 1]"));
    // Only the start of the message is compared, which leaves the detail that follows it open.
    EXPECT_TRUE(segmentationError([] { SelfieSegmentation::createFromBuffer(QByteArray("no model"), {}); })
                    .startsWith(QLatin1String("SegmentationException(SegmentationError.interpreterCreationFailed): Failed to create "
                                              "interpreter from buffer")));
}

TEST(SegmentationMask, ConversionsAndChecks)
{
    // The values cover the edges: exactly on the threshold, just below it, negative, above 1, not
    // a number, and zero.
    SegmentationMask mask({0.5f, 0.49f, -0.2f, 1.7f, NAN, 0.0f}, 3, 2, 30, 20, {0, 0, 0, 0});
    // The threshold is inclusive, so 0.5 becomes 255. NaN becomes 0 here but 255 in toUint8 below.
    // The explicit length 6 is needed because the literals contain zero bytes, which would
    // otherwise end them early.
    EXPECT_EQ(mask.toBinary(0.5), QByteArray("\xff\x00\x00\xff\x00\x00", 6));
    EXPECT_EQ(mask.toUint8(), QByteArray("\x80\x7d\x00\xff\xff\x00", 6)); // 0.49 × 255 = 124.95
    EXPECT_EQ(segmentationError([] { SegmentationMask({1, 2, 3}, 2, 2, 2, 2, {}); }), QStringLiteral("Data length 3 != width*height 4"));

    // Six equal raw values: 1/6 each, mask 5/6.
    const auto multi = SelfieSegmentation::buildMask(SegmentationModel::multiclass, std::vector<float>(6, 2.5f), 1, 1, 1, 1, {});
    // buildMask returns the base type; the multiclass kind must produce the derived mask that also
    // carries the class values. The assertion protects the dereferences that follow.
    const auto *classes = dynamic_cast<const MulticlassSegmentationMask *>(multi.get());
    ASSERT_NE(classes, nullptr);
    EXPECT_NEAR(classes->classData()[3], 1.0 / 6, 1e-7);
    EXPECT_NEAR(classes->data()[0], 5.0 / 6, 1e-7);
    EXPECT_EQ(classes->toString(), QStringLiteral("SegmentationMask(1x1, original: 1x1, 6 classes)"));
    // The mask data has the right length of 1, so it is the class data that fails: 2 values where
    // 1 * 1 * 6 are needed.
    EXPECT_EQ(segmentationError([] {
                  MulticlassSegmentationMask({1}, {1, 2}, 1, 1, 1, 1, {});
              }),
              QStringLiteral("ClassData length 2 != width*height*6 6"));
}

TEST(SegmentationWorker, ProtocolOverItsOwnThread)
{
    IsolateWorkerBase worker(QStringLiteral("SegmentationWorker"));
    // Starts the thread; the requests below need it running.
    test::runSync(worker.initWorker(SegmentationWorker::spawn));
    // Sends one request and returns its error text. Unlike the first argument of request(), op
    // here does reach the worker.
    auto failure = [&](QVariantMap fields, const char *op) {
        try {
            test::runSync(worker.sendRequest(QLatin1String(op), std::move(fields)));
        } catch (const TextException &e) {
            return e.text();
        }
        return QStringLiteral("<no error>");
    };
    const QByteArray jpeg = test::readFileBytes(test::facePhotoPath(QStringLiteral("astronaut.jpg")));
    // The thread is running but has no model yet. Neither this error nor the unknown operation
    // ends the worker, since the init request that follows is answered.
    EXPECT_EQ(failure(request("segment", {{"imageBytes", jpeg}}), "segment"), QStringLiteral("Interpreter not initialized"));
    EXPECT_EQ(failure({}, "resize"), QStringLiteral("Unknown operation: resize"));

    // Loads the model inside the worker. The reply holds the tensor sizes, which a caller needs to
    // interpret the raw mask bytes.
    const QVariantMap info =
        test::runSync(
            worker.sendRequest(QStringLiteral("init"),
                               request("init", {{"modelBytes", test::faceModelBytes(QStringLiteral("selfie_segmentation.tflite"))},
                                                {"numThreads", 2},
                                                {"mode", 0},
                                                {"modelIndex", 0}})))
            .toMap();
    EXPECT_EQ(info.value(QStringLiteral("inputHeight")).toInt(), 256);
    EXPECT_EQ(info.value(QStringLiteral("outputWidth")).toInt(), 256);

    const QVariantMap result =
        test::runSync(worker.sendRequest(QStringLiteral("segment"), request("segment", {{"imageBytes", jpeg}}))).toMap();
    EXPECT_EQ(result.value(QStringLiteral("originalWidth")).toInt(), 512);
    const QByteArray maskBytes = result.value(QStringLiteral("mask")).toByteArray();
    // The mask travels as raw 32-bit floats, four bytes per pixel. The size is asserted because
    // the copies below read at fixed offsets.
    ASSERT_EQ(maskBytes.size(), 256 * 256 * 4);
    // The astronaut's face (the middle of the upper half) is a person; the top-right corner is not.
    float face = 0;
    float corner = 0;
    // The offset is (row * width + column) * 4, here row 64, column 110. memcpy is used because a
    // byte array gives no promise of float alignment.
    std::memcpy(&face, maskBytes.constData() + (64 * 256 + 110) * 4, 4);
    std::memcpy(&corner, maskBytes.constData() + (5 * 256 + 250) * 4, 4);
    EXPECT_GT(face, 0.5f);
    EXPECT_LT(corner, 0.5f);

    cv::Mat small(32, 48, CV_8UC3, cv::Scalar(40, 50, 60));
    // 48 * 32 pixels of 3 bytes make 4608 bytes. The byte array takes its own copy, so the request
    // does not depend on the Mat.
    const QByteArray raw(reinterpret_cast<const char *>(small.data), static_cast<qsizetype>(small.total() * 3));
    const QVariantMap fromMat =
        test::runSync(worker.sendRequest(QStringLiteral("segmentMat"),
                                         request("segmentMat", {{"matBytes", raw}, {"width", 48}, {"height", 32}, {"channels", 3}})))
            .toMap();
    EXPECT_EQ(fromMat.value(QStringLiteral("originalHeight")).toInt(), 32);
    // The padding is a fraction of the input height: 42 / 256 = 0.1640625, exact in binary, so it
    // survives the trip through the reply unchanged.
    EXPECT_EQ(fromMat.value(QStringLiteral("padding")).toList().at(0).toDouble(), 0.1640625); // (256 − 171) / 2 = 42 rows
    // Errors thrown while the worker handles a request arrive with a "Worker error: " prefix, and
    // more text follows the line break, so only the start is compared.
    EXPECT_TRUE(failure(request("segment", {{"imageBytes", QByteArray("not an image")}}), "segment")
                    .startsWith(QLatin1String(
                        "Worker error: SegmentationException(SegmentationError.imageDecodeFailed): Failed to decode image\n")));
    // 10 bytes cannot fill the 4608 that the given width, height and channels call for.
    EXPECT_TRUE(failure(request("segmentMat", {{"matBytes", raw.left(10)}, {"width", 48}, {"height", 32}, {"channels", 3}}), "segmentMat")
                    .contains(QLatin1String("Failed to reconstruct Mat")));
    worker.dispose();
}

TEST(SegmentationIsolate, EngineEntryAnswersEveryInputKindAndFormat)
{
    IsolateWorkerBase failing(QStringLiteral("SegmentationWorker"));
    // Makes a spawn function for the given model. The bytes are captured by value because the
    // function runs after this lambda has returned.
    auto spawnWith = [](QByteArray bytes, int modelIndex) {
        return [bytes, modelIndex](ReplySender reply) {
            SegmentationIsolateStartupData data;
            data.replyPort = std::move(reply);
            data.modelBytes = bytes;
            data.numThreads = 2;
            data.modelIndex = modelIndex;
            return WorkerThread::start(QStringLiteral("segmentation"),
                                       [data](std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stop) {
                                           segmentationIsolateEntry(data, std::move(requests), stop);
                                       });
        };
    };
    try {
        // With this entry point the model is loaded at startup, so a broken one must make
        // initWorker itself throw, not the first request. ADD_FAILURE reports a missing exception
        // but lets the rest of the test run.
        test::runSync(failing.initWorker(spawnWith(QByteArray("no model"), 0)));
        ADD_FAILURE() << "a broken model started";
    } catch (const TextException &e) {
        EXPECT_TRUE(e.text().startsWith(QLatin1String("Segmentation isolate initialization failed: SegmentationException("
                                                      "SegmentationError.interpreterCreationFailed)")));
    }

    IsolateWorkerBase worker(QStringLiteral("SegmentationWorker"));
    // Index 1 goes with the landscape model, as index 0 went with the general one above.
    test::runSync(worker.initWorker(spawnWith(test::faceModelBytes(QStringLiteral("selfie_segmentation_landscape.tflite")), 1)));
    cv::Mat bgr;
    cv::resize(test::loadFacePhoto(QStringLiteral("astronaut.jpg")), bgr, cv::Size(640, 360));
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    // The stride equals the width because the rows are packed: 640 * 360 * 4 bytes without gaps.
    QVariantMap frame = request("segmentCameraFrame", {{"bytes", QByteArray(reinterpret_cast<const char *>(rgba.data), 640 * 360 * 4)},
                                                       {"width", 640},
                                                       {"height", 360},
                                                       {"strideCols", 640},
                                                       {"conversion", 1},
                                                       {"rotation", QVariant()},
                                                       {"maxDim", QVariant()},
                                                       {"outputFormat", 2},
                                                       {"binaryThreshold", 0.5}});
    const QVariantMap binary = test::runSync(worker.sendRequest(QStringLiteral("segmentCameraFrame"), frame)).toMap();
    EXPECT_EQ(binary.value(QStringLiteral("dataFormat")).toString(), QStringLiteral("binary"));
    // A binary mask has one byte per mask pixel, 256 * 144 = 36864, at the model's size and not
    // the frame's.
    EXPECT_EQ(binary.value(QStringLiteral("data")).toByteArray().size(), 256 * 144);
    EXPECT_EQ(binary.value(QStringLiteral("binaryThreshold")).toDouble(), 0.5);
    // At least one pixel must count as person, which rules out an empty mask of the right size.
    EXPECT_TRUE(binary.value(QStringLiteral("data")).toByteArray().contains('\xff'));

    const QByteArray jpeg = test::readFileBytes(test::facePhotoPath(QStringLiteral("astronaut.jpg")));
    // This protocol names the image field "bytes", where the worker above expects "imageBytes".
    // Format 1 comes back as uint8 and carries no threshold, which belongs to the binary format.
    const QVariantMap uint8 =
        test::runSync(worker.sendRequest(QStringLiteral("segment"), request("segment", {{"bytes", jpeg}, {"outputFormat", 1}}))).toMap();
    EXPECT_EQ(uint8.value(QStringLiteral("dataFormat")).toString(), QStringLiteral("uint8"));
    EXPECT_FALSE(uint8.contains(QStringLiteral("binaryThreshold")));
    const QByteArray raw(reinterpret_cast<const char *>(bgr.data), 640 * 360 * 3);
    // No outputFormat is given, and the reply then holds floats: four bytes for each of the 256 *
    // 144 values.
    const QVariantMap floats =
        test::runSync(worker.sendRequest(QStringLiteral("segmentMat"),
                                         request("segmentMat", {{"bytes", raw}, {"width", 640}, {"height", 360}, {"matType", CV_8UC3}})))
            .toMap();
    EXPECT_EQ(floats.value(QStringLiteral("data")).toByteArray().size(), 256 * 144 * 4);

    // Works on a copy of the valid request. Bytes, width, height and stride change together, so
    // the frame is consistent and fails for its size alone. The error text arrives here without
    // the "Worker error: " prefix.
    QVariantMap tiny = frame;
    tiny.insert(QStringLiteral("bytes"), QByteArray(10 * 10 * 4, '\0'));
    tiny.insert(QStringLiteral("width"), 10);
    tiny.insert(QStringLiteral("height"), 10);
    tiny.insert(QStringLiteral("strideCols"), 10);
    try {
        test::runSync(worker.sendRequest(QStringLiteral("segmentCameraFrame"), tiny));
        ADD_FAILURE() << "a 10 x 10 frame was segmented";
    } catch (const TextException &e) {
        EXPECT_EQ(e.text(),
                  QStringLiteral("SegmentationException(SegmentationError.imageTooSmall): Mat 10x10 is smaller than minimum 16x16"));
    }
    worker.dispose();

    std::unique_ptr<SelfieSegmentation> none;
    bool disposed = false;
    // Calls the handler directly, without a thread, so the map has to carry id and op itself. A
    // missing model is reported in the reply's "error" field and not thrown.
    EXPECT_EQ(handleSegmentationRequest(none, request("segment", {{"id", 3}, {"op", QStringLiteral("segment")}}), disposed)
                  .toMap()
                  .value(QStringLiteral("error"))
                  .toString(),
              QStringLiteral("Segmentation not initialized in isolate"));
}
