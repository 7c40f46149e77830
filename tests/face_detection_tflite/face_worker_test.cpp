/*
 * Exercises face detection on a worker thread, from the bare message protocol up to the facade
 * that callers use. The first tests replace the real worker body with a scripted echo, so that
 * handshake, reply matching and disposal can be checked without any model. Later ones load the
 * four models and send real camera frames, or call the request handler directly on the test
 * thread. In each case a worker has to finish its handshake before it takes requests, a request is
 * matched to its reply by id, and the waiting coroutines finish while the test pumps the event
 * loop.
 */
#include "face_test_support.h"

#include "face_detection_tflite/face_detector.h"
#include "face_detection_tflite/face_detector_worker.h"
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/isolate_rpc_client.h"
#include "support/run_task.h"

#include <QElapsedTimer>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace tolvic;
using namespace tolvic::face_detection_tflite;
using namespace std::chrono_literals;

namespace {

// Runs the task to its end and turns its outcome into a string, so that a test can compare the
// error text in one line. An exception other than TextException is not caught here and reaches the
// test itself.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const TextException &e) {
        return e.text();
    }
    // A marker instead of an empty string: an unexpected success then shows up plainly in the
    // failed comparison.
    return QStringLiteral("<no error>");
}

QByteArray sourceModel(const QString &name)
{
    return test::faceModelBytes(name);
}

// A worker whose body answers the handshake with `first` (nothing when null) and then echoes
// every request back as {id, result: op} after `delay`, until it is stopped.
IsolateWorkerBase::Spawn scriptedWorker(QVariant first, std::chrono::milliseconds delay = 0ms)
{
    // Both values are captured by copy, here and in the inner lambda, because the thread body runs
    // after scriptedWorker has returned and its parameters are gone.
    return [first, delay](ReplySender reply) {
        return WorkerThread::start(
            QStringLiteral("scripted"), [first, delay, reply](std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stop) {
                if (first.isNull()) {
                    // Stays alive but silent, so the caller runs into its handshake time limit.
                    // The loop has no other way out than the stop flag, which the client therefore
                    // has to set after a time-out.
                    while (!stop.load())
                        std::this_thread::sleep_for(5ms);
                    return;
                }
                // The string "port" stands for a successful handshake: it is replaced by a
                // SendPort around this thread's own request queue, which could not be known when
                // the script was written. Any other value goes out as it is, to provoke a failure.
                reply.send(first.toString() == QLatin1String("port") ? QVariant::fromValue(SendPort{requests}) : first);
                // An empty optional from receive() ends the loop and with it the thread body.
                while (std::optional<QVariant> message = requests->receive()) {
                    // Requests are served one after the other, so delays add up: three requests at
                    // 20 ms take at least 60 ms until the last answer.
                    std::this_thread::sleep_for(delay);
                    const QVariantMap map = message->toMap();
                    QVariantMap answer;
                    // The id goes back unchanged, since the client finds the waiting request by
                    // it.
                    answer.insert(QStringLiteral("id"), map.value(QStringLiteral("id")));
                    answer.insert(QStringLiteral("result"), map.value(QStringLiteral("op")));
                    reply.send(answer);
                }
            });
    };
}

// The handshake message by which a worker reports that it could not start; the text is expected to
// reach the caller of initWorker unchanged.
QVariantMap errorMap(const QString &text)
{
    QVariantMap map;
    map.insert(QStringLiteral("error"), text);
    return map;
}

// A camera frame of a BGR image, as RGBA rows.
QVariantMap frameRequest(const cv::Mat &bgr, int strideCols = -1, qsizetype truncateTo = -1)
{
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    // This constructor copies the pixels, so the request stays valid after rgba is released. A 512
    // × 512 photo gives 512 * 512 * 4 = 1048576 bytes.
    QByteArray bytes(reinterpret_cast<const char *>(rgba.data), static_cast<qsizetype>(rgba.total() * 4));
    // The default of -1 leaves the buffer whole; 0 would already empty it.
    if (truncateTo >= 0)
        bytes.truncate(truncateTo);
    // The stride is counted in pixels and is merely declared: the rows in the buffer stay tightly
    // packed. That lets a test claim a stride the bytes cannot satisfy.
    QVariantMap fields = FaceDetector::cameraFrameFields(
        CameraFrame{bytes, bgr.cols, bgr.rows, strideCols < 0 ? bgr.cols : strideCols, CameraFrameConversion::rgba2bgr});
    fields.insert(QStringLiteral("mode"), QStringLiteral("standard"));
    fields.insert(QStringLiteral("maxDim"), QVariant());
    return fields;
}

// The same photo side by side, 1024 × 512, which gives a frame with exactly two faces from one
// fixture.
cv::Mat twoFaces()
{
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    cv::Mat both;
    cv::hconcat(photo, photo, both);
    return both;
}

// Waits until the models are loaded and the handshake is done, so the caller can send requests at
// once.
std::unique_ptr<FaceDetectorWorker> startedWorker()
{
    auto worker = std::make_unique<FaceDetectorWorker>();
    test::runSync(
        worker->initialize(sourceModel(QStringLiteral("mobilefacenet.tflite")), sourceModel(QStringLiteral("face_detection_back.tflite")),
                           sourceModel(QStringLiteral("face_landmark.tflite")), sourceModel(QStringLiteral("iris_landmark.tflite"))));
    return worker;
}

} // namespace

TEST(WorkerHandshake, FailuresAndTimeOut)
{
    {
        IsolateWorkerBase worker(QStringLiteral("TestWorker"));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(failureOf(worker.initWorker(scriptedWorker(QVariant()), 200ms)),
                  QStringLiteral("Detection isolate initialization timed out"));
        // Leaves 10 ms of slack below the 200 ms limit for timer granularity, while still catching
        // a failure reported without waiting.
        EXPECT_GE(timer.elapsed(), 190);
        EXPECT_FALSE(worker.isInitialized());
        // The silent script leaves its loop on this flag alone; without the request to stop, its
        // thread would run on.
        EXPECT_TRUE(worker.client().workerThread()->isStopRequested());
        EXPECT_TRUE(worker.client().replyPort().isClosed());
    }
    {
        IsolateWorkerBase worker(QStringLiteral("TestWorker"));
        EXPECT_EQ(failureOf(worker.initWorker(scriptedWorker(errorMap(QStringLiteral("models are broken"))))),
                  QStringLiteral("models are broken"));
    }
    {
        IsolateWorkerBase worker(QStringLiteral("TestWorker"));
        // Neither a SendPort nor a map with an error, so the message names the type that came
        // instead.
        EXPECT_EQ(failureOf(worker.initWorker(scriptedWorker(QStringLiteral("hello")))), QStringLiteral("Expected SendPort, got QString"));
        // A failed handshake leaves the worker uninitialised, and the request is refused with the
        // name given at construction.
        EXPECT_EQ(failureOf(worker.sendRequest(QStringLiteral("detect"), {})), QStringLiteral("TestWorker not initialized."));
    }
}

TEST(WorkerRpc, RepliesMatchRequestsAndOddMessagesAreIgnored)
{
    IsolateWorkerBase worker(QStringLiteral("TestWorker"));
    test::runSync(worker.initWorker(scriptedWorker(QStringLiteral("port"), 20ms)));
    ASSERT_TRUE(worker.isInitialized());

    // Three requests in flight at once, each answered with its own op.
    std::vector<QVariant> results(3);
    int done = 0;
    // The coroutines refer to this lambda's captures, so it has to stay in scope until all three
    // have finished. The index is a parameter and is copied into each coroutine.
    auto run = [&](int i) -> QCoro::Task<> {
        results[static_cast<size_t>(i)] = co_await worker.sendRequest(QStringLiteral("op%1").arg(i), {});
        ++done;
    };
    auto a = run(0);
    auto b = run(1);
    auto c = run(2);
    // A QCoro task starts running when it is called, so all three requests are registered before
    // the event loop gets a turn.
    EXPECT_EQ(worker.client().pendingCount(), 3u);
    ASSERT_TRUE(test::processEventsUntil([&] { return done == 3; }));
    EXPECT_EQ(results[0].toString(), QStringLiteral("op0"));
    EXPECT_EQ(results[2].toString(), QStringLiteral("op2"));

    // Replies that fit no pending request change nothing; null error and null result complete with null.
    IsolateRpcClient &client = worker.client();
    client.handleResponse(QStringLiteral("not a map"));
    QVariantMap unknown;
    unknown.insert(QStringLiteral("id"), 999);
    unknown.insert(QStringLiteral("result"), 1);
    client.handleResponse(unknown);
    bool finished = false;
    // Starts as something other than null, so that the null found later must have come from the
    // reply.
    QVariant value = 42;
    // A named lambda: its captures must outlive the coroutine.
    auto slow = [&]() -> QCoro::Task<> {
        value = co_await client.sendRequest(QStringLiteral("slow"), {});
        finished = true;
    };
    auto pending = slow();
    QVariantMap nullReply;
    // The latest request's id is one less than the number sent: with a count of 4 it is 3.
    nullReply.insert(QStringLiteral("id"), client.sentCount() - 1);
    nullReply.insert(QStringLiteral("error"), QVariant());
    nullReply.insert(QStringLiteral("result"), QVariant());
    // Handed in directly, ahead of the scripted worker's own answer, which comes at least 20 ms
    // later and then finds no pending request with its id.
    client.handleResponse(nullReply);
    ASSERT_TRUE(test::processEventsUntil([&] { return finished; }));
    EXPECT_TRUE(value.isNull());
    worker.dispose();
    test::drainEvents();
}

TEST(WorkerRpc, DisposalFailsRequestsInFlightAndLaterOnes)
{
    IsolateWorkerBase worker(QStringLiteral("TestWorker"));
    // The 300 ms delay keeps both requests unanswered when dispose() is called right after them.
    test::runSync(worker.initWorker(scriptedWorker(QStringLiteral("port"), 300ms)));
    std::vector<QString> errors;
    // Each run adds one entry whether it fails or succeeds, so the wait for two entries below ends
    // in both cases and the texts tell them apart.
    auto run = [&]() -> QCoro::Task<> {
        try {
            co_await worker.sendRequest(QStringLiteral("slow"), {});
            errors.push_back(QStringLiteral("<no error>"));
        } catch (const TextException &e) {
            errors.push_back(e.text());
        }
    };
    auto first = run();
    auto second = run();
    worker.dispose();
    ASSERT_TRUE(test::processEventsUntil([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[0], QStringLiteral("IsolateRpcClient disposed"));
    EXPECT_EQ(errors[1], QStringLiteral("IsolateRpcClient disposed"));
    // Two layers refuse a late request: the worker by its own state, and the client beneath it
    // because its send port is gone.
    EXPECT_EQ(failureOf(worker.sendRequest(QStringLiteral("late"), {})), QStringLiteral("TestWorker not initialized."));
    EXPECT_EQ(failureOf(worker.client().sendRequest(QStringLiteral("late"), {})),
              QStringLiteral("IsolateRpcClient not ready: sendPort is null"));
}

TEST(DetectionWorker, FramesAnsweredInParallelWithMatchingReplies)
{
    std::unique_ptr<FaceDetectorWorker> worker = startedWorker();
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    // A uniform grey frame, 640 wide and 480 high, with nothing in it to detect.
    const cv::Mat none(480, 640, CV_8UC3, cv::Scalar(120, 120, 120));
    std::map<int, QVariantMap> replies;
    // The replies are stored by key and not by arrival, so each can be checked against the frame
    // it was asked for. The fields are taken by value and live in the coroutine.
    auto run = [&](int key, QVariantMap fields) -> QCoro::Task<> {
        const QVariant reply = co_await worker->sendRequest(QStringLiteral("detectAndEmbedCameraFrame"), std::move(fields));
        replies[key] = reply.toMap();
    };
    auto one = run(1, frameRequest(photo));
    auto two = run(2, frameRequest(twoFaces()));
    auto zero = run(0, frameRequest(none));
    // Real inference on three frames gets up to 60000 ms.
    ASSERT_TRUE(test::processEventsUntil([&] { return replies.size() == 3; }, 60000));
    EXPECT_EQ(replies[1].value(QStringLiteral("faces")).toList().size(), 1);
    EXPECT_EQ(replies[1].value(QStringLiteral("embedding")).toList().size(), 192);
    EXPECT_EQ(replies[2].value(QStringLiteral("faces")).toList().size(), 2);
    // An embedding belongs to a single face: one face gives 192 numbers, two give null.
    EXPECT_TRUE(replies[2].value(QStringLiteral("embedding")).isNull());
    EXPECT_TRUE(replies[0].value(QStringLiteral("faces")).toList().isEmpty());

    // The reply's face record comes back as a Face with its mesh in image pixels.
    const std::vector<Face> faces = FaceDetector::deserializeFacesFast(replies[1].value(QStringLiteral("faces")).toList());
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].mesh()->size(), 468u);
    EXPECT_EQ(faces[0].detection().imageSize, (ImageSize{512, 512}));
    // Tells pixels from normalised coordinates, which would lie around 0 to 1.
    EXPECT_GT(faces[0].mesh()->points[1].x, 150);
    worker->dispose();
}

TEST(DetectionWorker, MalformedFramesGetErrorRepliesAndTheWorkerGoesOn)
{
    std::unique_ptr<FaceDetectorWorker> worker = startedWorker();
    const cv::Mat photo = test::loadFacePhoto(QStringLiteral("astronaut.jpg"));
    // Starts from a valid frame and spoils one field, so the error can have no other cause.
    QVariantMap badMode = frameRequest(photo);
    badMode.insert(QStringLiteral("mode"), QStringLiteral("turbo"));
    QVariantMap noWidth = frameRequest(photo);
    noWidth.insert(QStringLiteral("width"), QStringLiteral("wide"));
    // The expected text is compared as a prefix, which leaves the rest of the message free. For
    // the stride of 600, 512 rows would need about 1.2 million bytes, more than the 1048576 in the
    // buffer; 300 is already below the width of 512.
    struct Case {
        const char *name;
        QVariantMap fields;
        const char *expected;
    } cases[] = {
        {"short buffer", frameRequest(photo, -1, 1000), "Camera frame holds 1000 bytes"},
        {"stride below width", frameRequest(photo, 300), "Camera frame stride 300 is below its width 512"},
        {"stride past the buffer", frameRequest(photo, 600), "Camera frame holds"},
        {"unknown mode", badMode, "Unknown FaceDetectionMode: turbo"},
        {"width not an integer", noWidth, "Field 'width' must be an integer"},
    };
    for (const Case &c : cases) {
        const QString error = failureOf(worker->sendRequest(QStringLiteral("detectAndEmbedCameraFrame"), c.fields));
        EXPECT_TRUE(error.startsWith(QLatin1String(c.expected))) << c.name << ": " << error.toStdString();
    }
    // The same worker answers a good frame after five errors. This operation replies with the bare
    // list of faces, not with a map holding "faces" and "embedding".
    const QVariant ok = test::runSync(worker->sendRequest(QStringLiteral("detectCameraFrame"), frameRequest(photo)));
    EXPECT_EQ(ok.toList().size(), 1);
    worker->dispose();
}

TEST(DetectionWorker, DisposalWhileARequestIsInFlight)
{
    std::unique_ptr<FaceDetectorWorker> worker = startedWorker();
    QString error;
    bool done = false;
    auto request = [&]() -> QCoro::Task<> {
        try {
            co_await worker->sendRequest(QStringLiteral("detectAndEmbedCameraFrame"), frameRequest(twoFaces()));
        } catch (const TextException &e) {
            error = e.text();
        }
        // Set on both paths, so the wait ends even if the request succeeds; the error then stays
        // empty and fails the comparison.
        done = true;
    };
    auto task = request();
    // Let the worker take the request, then dispose while it computes.
    std::this_thread::sleep_for(20ms);
    worker->dispose();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_EQ(error, QStringLiteral("IsolateRpcClient disposed"));
    EXPECT_EQ(failureOf(worker->sendRequest(QStringLiteral("detectCameraFrame"), frameRequest(twoFaces()))),
              QStringLiteral("FaceDetectorWorker not initialized."));
    worker.reset(); // joins the worker thread once its last request is done
    test::drainEvents();
}

TEST(DetectionWorker, RequestsOtherThanFramesAndTheirPreconditions)
{
    // The handler is called directly, without a thread or handshake, and takes the core by
    // reference; a null one stands for a worker whose models are not loaded.
    std::unique_ptr<FaceDetectorCore> none;
    bool disposed = false;
    QVariantMap request;
    request.insert(QStringLiteral("id"), 7);
    request.insert(QStringLiteral("op"), QStringLiteral("detect"));
    EXPECT_EQ(handleDetectionRequest(none, request, disposed).toMap().value(QStringLiteral("error")).toString(),
              QStringLiteral("FaceDetectorCore not initialized in isolate"));
    request.insert(QStringLiteral("op"), QStringLiteral("embeddings"));
    EXPECT_EQ(handleDetectionRequest(none, request, disposed).toMap().value(QStringLiteral("error")).toString(),
              QStringLiteral("Embedding not initialized in isolate"));
    request.insert(QStringLiteral("op"), QStringLiteral("resize"));
    EXPECT_TRUE(handleDetectionRequest(none, request, disposed).isNull()); // unknown op: no reply
    request.remove(QStringLiteral("id"));
    request.insert(QStringLiteral("op"), QStringLiteral("detect"));
    EXPECT_TRUE(handleDetectionRequest(none, request, disposed).isNull()); // no id: ignored

    // "detect" on an encoded photo, then "embedding" of the face it found, in the map form.
    std::unique_ptr<FaceDetectorCore> core = std::make_unique<FaceDetectorCore>();
    core->initializeFromBuffers(sourceModel(QStringLiteral("mobilefacenet.tflite")),
                                sourceModel(QStringLiteral("face_detection_back.tflite")),
                                sourceModel(QStringLiteral("face_landmark.tflite")), sourceModel(QStringLiteral("iris_landmark.tflite")),
                                FaceDetectionModel::backCamera, std::nullopt);
    const QByteArray jpeg = test::readFileBytes(test::facePhotoPath(QStringLiteral("astronaut.jpg")));
    QVariantMap detect;
    detect.insert(QStringLiteral("id"), 1);
    detect.insert(QStringLiteral("op"), QStringLiteral("detect"));
    detect.insert(QStringLiteral("bytes"), jpeg);
    detect.insert(QStringLiteral("mode"), QStringLiteral("full"));
    const QVariantList records = handleDetectionRequest(core, detect, disposed).toMap().value(QStringLiteral("result")).toList();
    ASSERT_EQ(records.size(), 1);
    // 152 points of three 32-bit floats, 12 bytes each, make 1824 bytes.
    EXPECT_EQ(records[0].toMap().value(QStringLiteral("iris")).toByteArray().size(), 152 * 12);
    const Face face = FaceDetector::deserializeFacesFast(records).front();
    // Rebuilds the face by hand as nested maps, the form "embedding" takes, which differs from the
    // flat record that "detect" returned.
    QVariantMap detection;
    QVariantMap box;
    box.insert(QStringLiteral("xmin"), face.detection().boundingBox.xmin);
    box.insert(QStringLiteral("ymin"), face.detection().boundingBox.ymin);
    box.insert(QStringLiteral("xmax"), face.detection().boundingBox.xmax);
    box.insert(QStringLiteral("ymax"), face.detection().boundingBox.ymax);
    detection.insert(QStringLiteral("boundingBox"), box);
    detection.insert(QStringLiteral("score"), face.detection().score);
    QVariantList kp;
    for (double v : face.detection().keypointsXY)
        kp << v;
    detection.insert(QStringLiteral("keypointsXY"), kp);
    QVariantMap size;
    size.insert(QStringLiteral("width"), 512);
    size.insert(QStringLiteral("height"), 512);
    detection.insert(QStringLiteral("imageSize"), size);
    QVariantMap faceMap;
    faceMap.insert(QStringLiteral("detection"), detection);
    faceMap.insert(QStringLiteral("irisPoints"), QVariantList());
    faceMap.insert(QStringLiteral("originalSize"), size);
    QVariantMap embed;
    embed.insert(QStringLiteral("id"), 2);
    embed.insert(QStringLiteral("op"), QStringLiteral("embedding"));
    embed.insert(QStringLiteral("bytes"), jpeg);
    embed.insert(QStringLiteral("face"), faceMap);
    EXPECT_EQ(handleDetectionRequest(core, embed, disposed).toMap().value(QStringLiteral("result")).toList().size(), 192);

    QVariantMap dispose;
    dispose.insert(QStringLiteral("id"), -1);
    dispose.insert(QStringLiteral("op"), QStringLiteral("dispose"));
    // Disposal sends no reply. It acts through the references instead: the caller's flag becomes
    // true and its core is released.
    EXPECT_TRUE(handleDetectionRequest(core, dispose, disposed).isNull());
    EXPECT_TRUE(disposed);
    EXPECT_EQ(core, nullptr);
}

TEST(FaceDetectorFacade, ReadinessUnsupportedFramesAndRecords)
{
    auto loader = [](const QString &name) { return sourceModel(name); };
    std::shared_ptr<FaceDetector> detector = test::runSync(FaceDetector::create(loader));
    ASSERT_TRUE(detector->isReady());
    // Initialising twice is an error, not a repeat that does nothing.
    EXPECT_EQ(failureOf(detector->initialize()), QStringLiteral("FaceDetector already initialized"));

    // One plane of one byte per pixel: no frame, no request.
    const int sentBefore = detector->worker()->client().sentCount();
    // 16 bytes cover the 4 × 4 pixels, so it is the format and not a short buffer that rules this
    // image out.
    CameraImage gray{QStringLiteral("GRAY8"), 4, 4, {CameraImagePlane{QByteArray(16, '\0'), 1, 4}}};
    const FaceDetectionResult nothing = test::runSync(detector->detectAndEmbedFromCameraImage(gray));
    EXPECT_TRUE(nothing.faces.empty());
    EXPECT_FALSE(nothing.embedding.has_value());
    EXPECT_EQ(detector->worker()->client().sentCount(), sentBefore);

    auto notReady = std::make_shared<FaceDetector>(loader);
    // Readiness is checked before the format: the same image that gives a ready detector's empty
    // result is an error here.
    EXPECT_EQ(failureOf(notReady->detectAndEmbedFromCameraImage(gray)),
              QStringLiteral("FaceDetector not initialized. Call initialize() before using."));
    auto missing = std::make_shared<FaceDetector>(
        [](const QString &name) -> QByteArray { throw TextException(QStringLiteral("Unable to load asset: ") + name); });
    // The loader's exception comes through with its text unchanged, and the detector stays
    // unready.
    EXPECT_EQ(failureOf(missing->initialize()), QStringLiteral("Unable to load asset: mobilefacenet.tflite"));
    EXPECT_FALSE(missing->isReady());

    // Records: numbers as int or float; a trailing incomplete triple is dropped.
    QVariantMap record;
    for (const char *key : {"xmin", "ymin"})
        record.insert(QLatin1String(key), 0);
    for (const char *key : {"xmax", "ymax", "score"})
        record.insert(QLatin1String(key), 0.5);
    record.insert(QStringLiteral("kp"), QVariantList{0, 0.25});
    record.insert(QStringLiteral("imgW"), 640);
    record.insert(QStringLiteral("imgH"), 480.0);
    // Five floats are 20 bytes: the first 12 make the point (1, 2, 3), and the 8 left over are too
    // few for another.
    const float iris[] = {1, 2, 3, 4, 5};
    record.insert(QStringLiteral("iris"), QByteArray(reinterpret_cast<const char *>(iris), sizeof(iris)));
    const std::vector<Face> faces = FaceDetector::deserializeFacesFast({record});
    ASSERT_EQ(faces.size(), 1u);
    // The record has no mesh entry, which gives an absent mesh and not an empty one.
    EXPECT_FALSE(faces[0].mesh().has_value());
    ASSERT_EQ(faces[0].irisPoints().size(), 1u);
    EXPECT_EQ(faces[0].irisPoints()[0], (Point{1, 2, 3.0}));
    EXPECT_EQ(faces[0].detection().imageSize, (ImageSize{640, 480}));
}
