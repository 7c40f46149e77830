/*
 * Runs a selfie segmentation model on a worker thread and answers image requests with masks. The
 * entry function builds the model from its start-up data, reports either its request port or an
 * error, and then feeds each message to the request handler. The handler borrows the model by
 * reference, turns the request into a BGR image, runs the model and packs the mask into a map.
 * Standard exceptions raised while a request is processed become error replies, so one bad image
 * does not end the loop.
 */
#include "face_detection_tflite/segmentation_isolate.h"

#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_codec.h"

#include <opencv2/imgproc.hpp>

namespace tolvic::face_detection_tflite {

namespace {

// A missing key throws too, because an absent value has no integer type.
int intOf(const QVariantMap &map, const char *key)
{
    const QVariant v = map.value(QLatin1String(key));
    if (v.typeId() != QMetaType::Int && v.typeId() != QMetaType::LongLong)
        throw FaceTypeError(QStringLiteral("Field '%1' must be an integer").arg(QLatin1String(key)));
    return v.toInt();
}

std::optional<int> optionalIntOf(const QVariantMap &map, const char *key)
{
    // Missing or null means not given; a value that is present but not an integer still throws
    // through intOf.
    return map.value(QLatin1String(key)).isNull() ? std::nullopt : std::optional<int>(intOf(map, key));
}

cv::Mat imageOf(const QVariantMap &map, const QString &op)
{
    const QByteArray bytes = map.value(QStringLiteral("bytes")).toByteArray();
    if (op == QLatin1String("segment")) {
        cv::Mat image = decodeBgrImage(bytes);
        if (image.empty())
            throw SegmentationException(SegmentationError::imageDecodeFailed, QStringLiteral("Failed to decode image"));
        return image;
    }
    if (op == QLatin1String("segmentMat")) {
        const int width = intOf(map, "width");
        const int height = intOf(map, "height");
        const int type = intOf(map, "matType");
        // Accepts just 8-bit, three-channel types. The size is multiplied as qsizetype so large
        // dimensions do not overflow int: 640 by 480 needs 921,600 bytes. A longer buffer passes
        // and its tail is ignored.
        if (width < 1 || height < 1 || type < 0 || CV_MAT_DEPTH(type) != CV_8U || CV_MAT_CN(type) != 3
            || bytes.size() < static_cast<qsizetype>(width) * height * 3)
            throw SegmentationException(SegmentationError::imageDecodeFailed, QStringLiteral("Failed to reconstruct Mat"));
        // The inner Mat only points into `bytes`, which is destroyed on return, so the clone is
        // what gives the result its own pixels.
        return cv::Mat(height, width, type, const_cast<char *>(bytes.constData())).clone();
    }
    // Reached for "segmentCameraFrame", since the handler lets no other op through; a new op needs
    // its own branch above.
    return cameraFrameToBgr(bytes, intOf(map, "width"), intOf(map, "height"), intOf(map, "strideCols"), intOf(map, "conversion"),
                            optionalIntOf(map, "rotation"), optionalIntOf(map, "maxDim"));
}

// Packs the mask into plain values that can outlive it: the QByteArray constructor used for the
// floats makes a copy. Float data takes four bytes per value, so 256 by 256 values give 262,144
// bytes. "dataFormat" tells the receiver how to read "data".
QVariantMap resultOf(const SegmentationMask &mask, IsolateOutputFormat format, double threshold)
{
    QVariantMap result;
    result.insert(QStringLiteral("width"), mask.width());
    result.insert(QStringLiteral("height"), mask.height());
    result.insert(QStringLiteral("originalWidth"), mask.originalWidth());
    result.insert(QStringLiteral("originalHeight"), mask.originalHeight());
    QVariantList padding;
    for (double p : mask.padding())
        padding << p;
    result.insert(QStringLiteral("padding"), padding);
    switch (format) {
    case IsolateOutputFormat::float32:
        result.insert(QStringLiteral("data"), QByteArray(reinterpret_cast<const char *>(mask.data().data()),
                                                         static_cast<qsizetype>(mask.data().size() * sizeof(float))));
        result.insert(QStringLiteral("dataFormat"), QStringLiteral("float32"));
        break;
    case IsolateOutputFormat::uint8:
        result.insert(QStringLiteral("data"), mask.toUint8());
        result.insert(QStringLiteral("dataFormat"), QStringLiteral("uint8"));
        break;
    case IsolateOutputFormat::binary:
        result.insert(QStringLiteral("data"), mask.toBinary(threshold));
        result.insert(QStringLiteral("dataFormat"), QStringLiteral("binary"));
        result.insert(QStringLiteral("binaryThreshold"), threshold);
        break;
    }
    // Class data is added whatever the chosen format and stays in floats, so "uint8" or "binary"
    // shrinks only "data".
    if (const auto *multi = dynamic_cast<const MulticlassSegmentationMask *>(&mask))
        result.insert(QStringLiteral("classData"), QByteArray(reinterpret_cast<const char *>(multi->classData().data()),
                                                              static_cast<qsizetype>(multi->classData().size() * sizeof(float))));
    return result;
}

} // namespace

QVariant handleSegmentationRequest(std::unique_ptr<SelfieSegmentation> &model, const QVariant &message, bool &disposed)
{
    const std::optional<WorkerRequest> request = readWorkerRequest(message);
    if (!request)
        return {};
    const QVariantMap &map = request->map;
    const QVariant &id = request->id;
    const QString &op = request->op;
    // Handled before the model check, so it also works when the model is already gone. The null
    // return sends no reply, and the flag ends the serving loop.
    if (op == QLatin1String("dispose")) {
        if (model)
            model->dispose();
        model.reset();
        disposed = true;
        return {};
    }
    if (op != QLatin1String("segment") && op != QLatin1String("segmentMat") && op != QLatin1String("segmentCameraFrame"))
        return {};
    if (!model)
        return workerReply(id, "error", QStringLiteral("Segmentation not initialized in isolate"));
    try {
        // No format given means 0, float32. The range check must precede the cast to the enum
        // below, whose values run from 0 to 2.
        const int formatIndex = map.contains(QStringLiteral("outputFormat")) ? intOf(map, "outputFormat") : 0;
        if (formatIndex < 0 || formatIndex > 2)
            throw FaceArgumentError(QStringLiteral("Unknown output format: %1").arg(formatIndex));
        const double threshold = map.value(QStringLiteral("binaryThreshold"), 0.5).toDouble();
        const cv::Mat image = imageOf(map, op);
        const std::unique_ptr<SegmentationMask> mask = model->call(image);
        return workerReply(id, "result", resultOf(*mask, static_cast<IsolateOutputFormat>(formatIndex), threshold));
    } catch (const SegmentationException &e) {
        // These errors go back as bare text, while the handlers below append a line naming the op,
        // for example "#0 SegmentationWorker.segment".
        return workerReply(id, "error", e.text());
    } catch (const TextException &e) {
        return workerReply(id, "error", e.text() + QStringLiteral("\n#0 SegmentationWorker.") + op);
    } catch (const std::exception &e) {
        return workerReply(id, "error", QString::fromUtf8(e.what()) + QStringLiteral("\n#0 SegmentationWorker.") + op);
    }
}

void segmentationIsolateEntry(SegmentationIsolateStartupData data, std::shared_ptr<MessageQueue> requests,
                              const std::atomic<bool> &stopRequested)
{
    std::unique_ptr<SelfieSegmentation> model;
    try {
        const std::optional<PerformanceMode> mode = performanceModeFromName(data.performanceModeName);
        if (!mode)
            throw FaceArgumentError(QStringLiteral("Unknown PerformanceMode: ") + data.performanceModeName);
        if (data.modelIndex < 0 || data.modelIndex > 2)
            throw FaceArgumentError(QStringLiteral("Unknown SegmentationModel: %1").arg(data.modelIndex));
        SegmentationConfig config;
        config.model = static_cast<SegmentationModel>(data.modelIndex);
        config.performance = PerformanceConfig{*mode, data.numThreads};
        // The exchange leaves the start-up data without its model bytes; `data` lives as long as
        // the serving loop and would otherwise hold on to that buffer.
        model = SelfieSegmentation::createFromBuffer(std::exchange(data.modelBytes, {}), config);
    } catch (const std::exception &e) {
        // Prefers the QString text where the exception carries one and falls back to what() for
        // other standard exceptions.
        const auto *text = dynamic_cast<const TextException *>(&e);
        QVariantMap failure;
        failure.insert(QStringLiteral("error"), QStringLiteral("Segmentation isolate initialization failed: ")
                                                    + (text ? text->text() : QString::fromUtf8(e.what()))
                                                    + QStringLiteral("\n#0 segmentationIsolateEntry"));
        // Takes the place of the request port as the first message, which makes the handshake fail
        // with this text.
        data.replyPort.send(failure);
        return;
    }
    // Must be the first message sent, as the handshake expects the port there. It goes out only
    // once the model is built, so loading time counts against the handshake limit.
    data.replyPort.send(QVariant::fromValue(SendPort{requests}));
    // Capturing the model by reference works because serveRequests runs on this thread and returns
    // before `model` goes out of scope.
    serveRequests(*requests, data.replyPort, stopRequested,
                  [&model](const QVariant &message, bool &disposed) { return handleSegmentationRequest(model, message, disposed); });
}

} // namespace tolvic::face_detection_tflite
