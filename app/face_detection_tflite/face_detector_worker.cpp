/*
 * Runs the face pipeline on a worker thread behind a message queue. The startup data carries the
 * model buffers to the thread's body, which loads them into one core, answers with a request port
 * or an error map, and then serves requests by operation name. Each request's image becomes a
 * three-channel BGR matrix before the core sees it, and faces and embeddings go back as plain
 * variant maps, lists and packed floats. The core belongs to the thread's body and is passed to
 * the handler by reference, so a "dispose" request can empty it for everything that follows.
 */
#include "face_detection_tflite/face_detector_worker.h"

#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_codec.h"
#include "litert/performance_config.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace tolvic::face_detection_tflite {

namespace {

// Rethrows the stored exception, since its type can only be examined through catch clauses.
// cv::Exception derives from std::exception, so its handler has to stand before the general one or
// the OpenCV prefix would be lost.
QString exceptionText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TextException &e) {
        return e.text();
    } catch (const cv::Exception &e) {
        return QStringLiteral("OpenCV error: ") + QString::fromStdString(e.err);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// C++ keeps no stack trace: the line after the error names where it happened instead.
QString failureText(const std::exception_ptr &error, const QString &where)
{
    // A failed decode during "detect" reads "Failed to decode image", then on a second line "#0
    // FaceDetectorWorker.detect".
    return exceptionText(error) + QStringLiteral("\n#0 ") + where;
}

// Writes x, y, z as consecutive floats in the machine's byte order, 12 bytes a point, so 468 mesh
// points take 5616 bytes. A point without z is written with 0, which the reader cannot tell from a
// real depth of 0.
QByteArray packPoints(const std::vector<Point> &points)
{
    // The buffer may start uninitialised because its size is exactly what the loop below fills; a
    // change to the values written per point must change this size too.
    QByteArray bytes(static_cast<qsizetype>(points.size() * 3 * sizeof(float)), Qt::Uninitialized);
    auto *out = reinterpret_cast<float *>(bytes.data());
    for (const Point &p : points) {
        *out++ = static_cast<float>(p.x);
        *out++ = static_cast<float>(p.y);
        *out++ = static_cast<float>(p.z.value_or(0.0));
    }
    return bytes;
}

// A missing key yields an invalid variant, which fails the type test just like a wrong type. A
// double is refused as well, not rounded.
int requiredInt(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    if (value.typeId() != QMetaType::Int && value.typeId() != QMetaType::LongLong)
        throw FaceTypeError(QStringLiteral("Field '%1' must be an integer").arg(QLatin1String(key)));
    return value.toInt();
}

// Only a missing or null field counts as absent; a present value of another type still throws
// through requiredInt.
std::optional<int> optionalInt(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    if (value.isNull())
        return std::nullopt;
    return requiredInt(map, key);
}

// The type is compared exactly, so a string is refused although QVariant could convert it.
// QByteArray shares its data, so returning it copies no image bytes.
QByteArray requiredBytes(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    if (value.typeId() != QMetaType::QByteArray)
        throw FaceTypeError(QStringLiteral("Field '%1' must be a byte buffer").arg(QLatin1String(key)));
    return value.toByteArray();
}

// An unknown name is an error; no default mode takes its place.
FaceDetectionMode modeOf(const QVariantMap &map)
{
    const QString name = map.value(QStringLiteral("mode")).toString();
    const std::optional<FaceDetectionMode> mode = faceDetectionModeFromName(name);
    if (!mode)
        throw FaceArgumentError(QStringLiteral("Unknown FaceDetectionMode: ") + name);
    return *mode;
}

// Turns the decoder's empty result into an exception, so that the callers hand on an image with
// pixels or end in an error reply.
cv::Mat decodeImage(const QByteArray &bytes)
{
    cv::Mat image = decodeBgrImage(bytes);
    if (image.empty())
        throw FaceArgumentError(QStringLiteral("Failed to decode image"));
    return image;
}

// Builds a BGR image from raw pixels and their declared geometry. The checks must come before the
// matrix header is made, because OpenCV takes width, height and type on trust and would read past
// a short buffer.
cv::Mat wrapMat(const QVariantMap &map)
{
    const QByteArray bytes = requiredBytes(map, "bytes");
    const int width = requiredInt(map, "width");
    const int height = requiredInt(map, "height");
    const int type = requiredInt(map, "matType");
    if (width < 1 || height < 1 || type < 0 || CV_MAT_DEPTH(type) != CV_8U)
        throw FaceArgumentError(QStringLiteral("Unsupported image: %1x%2 of type %3").arg(width).arg(height).arg(type));
    // One byte per channel, as the depth was checked above, and rows without gaps: 640 x 480 with
    // 3 channels needs 921600 bytes. The cast on the first factor makes the whole product use the
    // wide type instead of int. A longer buffer is accepted and its tail ignored.
    const qsizetype needed = static_cast<qsizetype>(width) * height * CV_MAT_CN(type);
    if (bytes.size() < needed)
        throw FaceArgumentError(QStringLiteral("Image holds %1 bytes, %2 needed").arg(bytes.size()).arg(needed));
    // This is a header over the message's bytes and owns nothing, so `bytes` has to outlive it.
    // The const_cast serves the constructor's signature; the pixels are only read.
    const cv::Mat wrapped(height, width, type, const_cast<char *>(bytes.constData()));
    // The detector reads three-channel BGR; the copy also detaches the image from the message buffer.
    cv::Mat bgr;
    // Four channels are read as BGRA and lose their alpha, one channel is repeated into three, and
    // any other count, such as 2, throws.
    if (CV_MAT_CN(type) == 3)
        bgr = wrapped.clone();
    else if (CV_MAT_CN(type) == 4)
        cv::cvtColor(wrapped, bgr, cv::COLOR_BGRA2BGR);
    else if (CV_MAT_CN(type) == 1)
        cv::cvtColor(wrapped, bgr, cv::COLOR_GRAY2BGR);
    else
        throw FaceArgumentError(QStringLiteral("Unsupported channel count %1").arg(CV_MAT_CN(type)));
    return bgr;
}

// Rotation and size limit may be absent, the other fields may not. C++ leaves the order of
// evaluating arguments open, so with several bad fields the error may name any one of them.
cv::Mat frameImage(const QVariantMap &map)
{
    return cameraFrameToBgr(requiredBytes(map, "bytes"), requiredInt(map, "width"), requiredInt(map, "height"),
                            requiredInt(map, "strideCols"), requiredInt(map, "conversion"), optionalInt(map, "rotation"),
                            optionalInt(map, "maxDim"));
}

// Keeps the order of the faces; no faces gives an empty list, not a null.
QVariantList records(const std::vector<Face> &faces)
{
    QVariantList list;
    for (const Face &face : faces)
        list.append(faceToRecord(face));
    return list;
}

// Unlike packPoints this gives a list of numbers, each float widened to double without loss.
QVariantList floats(const std::vector<float> &values)
{
    QVariantList list;
    list.reserve(static_cast<qsizetype>(values.size()));
    for (float v : values)
        list.append(static_cast<double>(v));
    return list;
}

} // namespace

// Key points stay as the detector's x, y fractions of the image, so the receiver needs imgW and
// imgH to turn them into pixels.
QVariantMap faceToRecord(const Face &face)
{
    const Detection &d = face.detection();
    QVariantMap record;
    record.insert(QStringLiteral("xmin"), d.boundingBox.xmin);
    record.insert(QStringLiteral("ymin"), d.boundingBox.ymin);
    record.insert(QStringLiteral("xmax"), d.boundingBox.xmax);
    record.insert(QStringLiteral("ymax"), d.boundingBox.ymax);
    record.insert(QStringLiteral("score"), d.score);
    QVariantList kp;
    for (double v : d.keypointsXY)
        kp.append(v);
    record.insert(QStringLiteral("kp"), kp);
    // The detection's own size wins; the face's original size only fills in when the detection
    // carries none.
    const ImageSize size = d.imageSize.value_or(face.originalSize());
    record.insert(QStringLiteral("imgW"), size.width);
    record.insert(QStringLiteral("imgH"), size.height);
    // A face without mesh or iris points lacks the key altogether, so readers must test for the
    // key rather than for empty bytes.
    if (face.mesh())
        record.insert(QStringLiteral("mesh"), packPoints(face.mesh()->points));
    if (!face.irisPoints().empty())
        record.insert(QStringLiteral("iris"), packPoints(face.irisPoints()));
    return record;
}

// Works in stages: read the message, handle "dispose", sort the operation into a group, check that
// the models it needs are loaded, then run it. Unreadable messages and unknown operations return a
// null variant, so their sender hears nothing.
QVariant handleDetectionRequest(std::unique_ptr<FaceDetectorCore> &core, const QVariant &message, bool &disposed)
{
    const std::optional<WorkerRequest> request = readWorkerRequest(message);
    if (!request)
        return {};
    const QVariantMap &map = request->map;
    const int id = request->id.toInt();
    const QString &op = request->op;

    // Comes before the loaded checks, so it also works when no core exists. Emptying the pointer
    // makes later requests fail those checks instead of reaching disposed models.
    if (op == QLatin1String("dispose")) {
        if (core)
            core->dispose();
        core.reset();
        disposed = true;
        return {};
    }
    // "detectAndEmbedCameraFrame" counts as detection only: without an embedding model it still
    // returns its faces, with a null embedding, while the pure embedding operations answer with an
    // error.
    const bool detects = op == QLatin1String("detect") || op == QLatin1String("detectMat") || op == QLatin1String("detectCameraFrame")
                         || op == QLatin1String("detectAndEmbedCameraFrame");
    const bool embeds = op == QLatin1String("embedding") || op == QLatin1String("embeddingMat") || op == QLatin1String("embeddings");
    if (!detects && !embeds)
        return {};
    if (detects && (!core || !core->isLoaded()))
        return workerReply(id, "error", QStringLiteral("FaceDetectorCore not initialized in isolate"));
    if (embeds && (!core || !core->isLoaded() || !core->hasEmbedding()))
        return workerReply(id, "error", QStringLiteral("Embedding not initialized in isolate"));

    // From here a failure becomes an error reply under the same id, and the core stays in place
    // for the next request.
    try {
        if (op == QLatin1String("detect"))
            return workerReply(id, "result", records(core->detectFacesDirect(decodeImage(requiredBytes(map, "bytes")), modeOf(map))));
        if (op == QLatin1String("detectMat"))
            return workerReply(id, "result", records(core->detectFacesDirect(wrapMat(map), modeOf(map))));
        if (op == QLatin1String("detectCameraFrame"))
            return workerReply(id, "result", records(core->detectFacesDirect(frameImage(map), modeOf(map))));
        if (op == QLatin1String("detectAndEmbedCameraFrame")) {
            // The converted frame is kept in a variable because detection and embedding must work
            // on the same pixels; the face's coordinates refer to this image.
            const cv::Mat image = frameImage(map);
            const std::vector<Face> faces = core->detectFacesDirect(image, modeOf(map));
            QVariant embedding;
            // The embedding is made for exactly one face. With none or with two the result holds a
            // null, as the reply has room for one vector and could not say whose it is.
            if (faces.size() == 1 && core->hasEmbedding()) {
                try {
                    embedding = floats(core->getFaceEmbeddingDirect(faces.front(), image));
                } catch (const std::exception &) {
                    embedding = QVariant(); // no embedding for this frame
                }
            }
            QVariantMap result;
            result.insert(QStringLiteral("faces"), records(faces));
            result.insert(QStringLiteral("embedding"), embedding);
            return workerReply(id, "result", result);
        }
        if (op == QLatin1String("embedding"))
            return workerReply(id, "result",
                               floats(core->getFaceEmbeddingDirect(Face::fromMap(map.value(QStringLiteral("face"))),
                                                                   decodeImage(requiredBytes(map, "bytes")))));
        if (op == QLatin1String("embeddingMat"))
            return workerReply(id, "result",
                               floats(core->getFaceEmbeddingDirect(Face::fromMap(map.value(QStringLiteral("face"))), wrapMat(map))));
        // "embeddings": each face in order; a face whose embedding fails gives null.
        const cv::Mat image = decodeImage(requiredBytes(map, "bytes"));
        // Every entry of the request appends one value, so positions match: if the second of three
        // faces fails, the list is vector, null, vector. The image is decoded once for all of
        // them, and a failure there fails the whole request.
        QVariantList out;
        for (const QVariant &faceMap : detail::listOf(map.value(QStringLiteral("faces")), "faces")) {
            try {
                out.append(floats(core->getFaceEmbeddingDirect(Face::fromMap(faceMap), image)));
            } catch (const std::exception &) {
                out.append(QVariant());
            }
        }
        return workerReply(id, "result", out);
    } catch (...) {
        return workerReply(id, "error", failureText(std::current_exception(), QStringLiteral("FaceDetectorWorker.") + op));
    }
}

void detectionIsolateEntry(DetectionIsolateStartupData data, std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stopRequested)
{
    // Declared outside the try block because the serving loop and the final dispose use it after
    // loading.
    std::unique_ptr<FaceDetectorCore> core;
    try {
        // Both names are resolved before any model is loaded, so a wrong name fails early.
        const std::optional<FaceDetectionModel> model = faceDetectionModelFromName(data.modelName);
        const std::optional<PerformanceMode> mode = performanceModeFromName(data.performanceModeName);
        if (!model)
            throw FaceArgumentError(QStringLiteral("Unknown FaceDetectionModel: ") + data.modelName);
        if (!mode)
            throw FaceArgumentError(QStringLiteral("Unknown PerformanceMode: ") + data.performanceModeName);
        core = std::make_unique<FaceDetectorCore>();
        // The exchanges leave the fields of `data` empty; otherwise it would hold on to the model
        // bytes until the thread ends. The four buffers share one type, so a swapped order would
        // still compile.
        core->initializeFromBuffers(std::exchange(data.embeddingModel, {}), std::exchange(data.detectionModel, {}),
                                    std::exchange(data.meshModel, {}), std::exchange(data.irisModel, {}), *model,
                                    PerformanceConfig{*mode, data.numThreads});
    } catch (...) {
        // The error map goes out in place of the request port, and the thread ends without
        // serving.
        QVariantMap failure;
        failure.insert(QStringLiteral("error"), QStringLiteral("Detection isolate initialization failed: ")
                                                    + failureText(std::current_exception(), QStringLiteral("detectionIsolateEntry")));
        data.replyPort.send(failure);
        return;
    }
    // A stop that arrived during loading ends the thread without a handshake; the core is released
    // by its owner pointer.
    if (stopRequested.load())
        return;
    // The port is sent only after loading succeeded, so whoever receives it can send requests
    // straight away.
    data.replyPort.send(QVariant::fromValue(SendPort{requests}));

    serveRequests(*requests, data.replyPort, stopRequested,
                  [&core](const QVariant &message, bool &disposed) { return handleDetectionRequest(core, message, disposed); });
    // Still set when the loop ended through a closed queue or a stop; after a "dispose" request it
    // is already null.
    if (core)
        core->dispose(true);
}

FaceDetectorWorker::FaceDetectorWorker()
    : IsolateWorkerBase(QStringLiteral("FaceDetectorWorker"))
{
}

// The buffers are taken by value and moved on, so a caller that moves them in causes no copy of
// the model bytes. Model name, performance mode and thread count keep the defaults of the startup
// data.
QCoro::Task<> FaceDetectorWorker::initialize(QByteArray embedding, QByteArray detection, QByteArray mesh, QByteArray iris,
                                             std::chrono::milliseconds handshakeLimit)
{
    DetectionIsolateStartupData data;
    data.embeddingModel = std::move(embedding);
    data.detectionModel = std::move(detection);
    data.meshModel = std::move(mesh);
    data.irisModel = std::move(iris);
    // The outer function receives the reply port, the inner one runs on the new thread and owns
    // the data. Both move their captures out, hence `mutable`, and a second call would start with
    // emptied data.
    auto spawn = [data = std::move(data)](ReplySender replyPort) mutable {
        data.replyPort = std::move(replyPort);
        return WorkerThread::start(QStringLiteral("FaceDetector.detection"),
                                   [data = std::move(data)](std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stop) mutable {
                                       detectionIsolateEntry(std::move(data), std::move(requests), stop);
                                   });
    };
    co_await initWorker(std::move(spawn), handshakeLimit);
}

} // namespace tolvic::face_detection_tflite
