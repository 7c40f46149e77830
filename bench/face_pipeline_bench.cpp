// The whole per-frame face pipeline on a 640 × 480 frame (detection, mesh, both irises and the
// embedding) against the reference runtime's summed inference times for the same model runs, and
// the worker thread's added cost per frame.
#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_detector.h"
#include "face_detection_tflite/face_detector_core.h"
#include "face_detection_tflite/image_codec.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <opencv2/imgproc.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace tolvic;
using namespace tolvic::face_detection_tflite;

namespace {

QString sourcePath(const QString &relative)
{
    return QStringLiteral(TOLVIC_SOURCE_DIR "/") + relative;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

QByteArray model(const QString &name)
{
    return readFile(sourcePath(QStringLiteral("assets/models/") + name));
}

// The astronaut photo scaled to 480 rows, in the middle of a grey 640 × 480 frame.
cv::Mat frame640x480()
{
    const cv::Mat photo = face_detection_tflite::readBgrImage(sourcePath(QStringLiteral("tests/fixtures/faces/astronaut.jpg")));
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(480, 480), 0, 0, cv::INTER_AREA);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    scaled.copyTo(frame(cv::Rect(80, 0, 480, 480)));
    return frame;
}

// Reference single-thread medians: detector + mesh + iris (twice, one per eye) + embedding.
double referenceSumMs()
{
    const QJsonObject models = QJsonDocument::fromJson(readFile(sourcePath(QStringLiteral("tests/fixtures/models/reference_timings.json"))))
                                   .object()
                                   .value(QStringLiteral("models"))
                                   .toObject();
    auto median = [&](const char *file) {
        return models.value(QLatin1String(file)).toObject().value(QStringLiteral("median_ms")).toDouble();
    };
    return median("face_detection_back.tflite") + median("face_landmark.tflite") + 2 * median("iris_landmark.tflite")
           + median("mobilefacenet.tflite");
}

std::unique_ptr<FaceDetectorCore> loadCore(std::optional<int> threads)
{
    auto core = std::make_unique<FaceDetectorCore>();
    core->initializeFromBuffers(model(QStringLiteral("mobilefacenet.tflite")), model(QStringLiteral("face_detection_back.tflite")),
                                model(QStringLiteral("face_landmark.tflite")), model(QStringLiteral("iris_landmark.tflite")),
                                FaceDetectionModel::backCamera, PerformanceConfig{PerformanceMode::auto_, threads});
    return core;
}

CameraImage rgbaImage(const cv::Mat &bgr)
{
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return CameraImage{
        QStringLiteral("RGBA"),
        bgr.cols,
        bgr.rows,
        {{QByteArray(reinterpret_cast<const char *>(rgba.data), static_cast<qsizetype>(rgba.total() * 4)), 4, bgr.cols * 4}}};
}

// detect + mesh + iris + embedding, directly on this thread. Arg: thread count (0 = the default).
void BM_FacePipelineFull(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    auto core = loadCore(threads == 0 ? std::nullopt : std::optional<int>(threads));
    const cv::Mat frame = frame640x480();
    size_t faces = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<Face> found = core->detectFacesDirect(frame, FaceDetectionMode::full);
        faces = found.size();
        if (found.size() == 1)
            benchmark::DoNotOptimize(core->getFaceEmbeddingDirect(found.front(), frame));
        spent += std::chrono::steady_clock::now() - start;
    }
    if (faces != 1)
        state.SkipWithError("the frame should hold one face");
    const double perFrameMs = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(state.iterations());
    const double reference = referenceSumMs();
    state.counters["reference_ms"] = reference;
    state.counters["ratio"] = perFrameMs / reference;
}
BENCHMARK(BM_FacePipelineFull)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What the application asks per frame ("standard": detect + mesh, and the embedding of a single
// face), directly on this thread from the camera image: the baseline of the worker's overhead.
void BM_FrameDirect(benchmark::State &state)
{
    auto core = loadCore(std::nullopt);
    const CameraImage image = rgbaImage(frame640x480());
    for (auto _ : state) {
        const std::optional<CameraFrame> frame = prepareCameraFrameFromImage(image);
        const cv::Mat bgr = cameraFrameToBgr(frame->bytes, frame->width, frame->height, frame->strideCols,
                                             static_cast<int>(frame->conversion), std::nullopt, std::nullopt);
        const std::vector<Face> found = core->detectFacesDirect(bgr, FaceDetectionMode::standard);
        if (found.size() == 1)
            benchmark::DoNotOptimize(core->getFaceEmbeddingDirect(found.front(), bgr));
    }
}
BENCHMARK(BM_FrameDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same frame through the facade: converted and sent to the worker thread, the reply awaited on
// this thread's event loop and turned back into faces and an embedding.
void BM_FrameThroughWorker(benchmark::State &state)
{
    std::shared_ptr<FaceDetector> detector = test::runSync(FaceDetector::create(model));
    const CameraImage image = rgbaImage(frame640x480());
    size_t faces = 0;
    for (auto _ : state) {
        const FaceDetectionResult result = test::runSync(detector->detectAndEmbedFromCameraImage(image));
        faces = result.faces.size();
    }
    if (faces != 1)
        state.SkipWithError("the frame should hold one face");
}
BENCHMARK(BM_FrameThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The worker's own cost without models: a request and its reply carrying a frame's bytes.
void BM_WorkerRoundTripOnly(benchmark::State &state)
{
    IsolateWorkerBase worker(QStringLiteral("EchoWorker"));
    auto spawn = [](ReplySender reply) {
        return WorkerThread::start(QStringLiteral("echo"), [reply](std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &) {
            reply.send(QVariant::fromValue(SendPort{requests}));
            while (std::optional<QVariant> message = requests->receive()) {
                const QVariantMap map = message->toMap();
                QVariantMap answer;
                answer.insert(QStringLiteral("id"), map.value(QStringLiteral("id")));
                answer.insert(QStringLiteral("result"), map.value(QStringLiteral("bytes")).toByteArray().size());
                reply.send(answer);
            }
        });
    };
    test::runSync(worker.initWorker(spawn));
    const CameraImage image = rgbaImage(frame640x480());
    for (auto _ : state) {
        QVariantMap fields = FaceDetector::cameraFrameFields(*prepareCameraFrameFromImage(image));
        benchmark::DoNotOptimize(test::runSync(worker.sendRequest(QStringLiteral("echo"), std::move(fields))));
    }
    worker.dispose();
}
BENCHMARK(BM_WorkerRoundTripOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
