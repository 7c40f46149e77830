/*
 * Serves a segmentation interpreter on its own thread. The thread announces its request port at
 * once, before a model exists; an "init" request then builds the interpreter state, and both image
 * requests feed that state through the same inference step. The state lives only on the worker
 * thread, so it needs no lock. Failures are turned into error replies and the loop carries on
 * until the queue closes or a stop is requested.
 */
#include "face_detection_tflite/segmentation_worker.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_codec.h"
#include "face_detection_tflite/image_utils.h"
#include "face_detection_tflite/selfie_segmentation.h"
#include "litert/interpreter.h"
#include "litert/tensor_float32_views.h"
#include "litert/xnnpack_delegate.h"

#include <cstring>

namespace tolvic::face_detection_tflite {

namespace {

// What "init" set up; replaced by the next "init".
struct SegmentationState {
    LoadedInterpreter loaded;
    SegmentationModel model = SegmentationModel::general;
    int inputHeight = 256;
    int outW = 0;
    int outH = 0;
    // Spans over the interpreter's input and output tensors, usable only while that interpreter
    // lives and its tensors are not reallocated.
    TensorFloat32Views views;

    // The interpreter is closed before its delegate is deleted, because it may refer to the
    // delegate until then. The isDeleted() test avoids closing it twice.
    ~SegmentationState()
    {
        if (loaded.interpreter && !loaded.interpreter->isDeleted())
            loaded.interpreter->close();
        if (loaded.delegate)
            loaded.delegate->delete_();
    }
};

QByteArray floatBytes(const std::vector<float> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.data()), static_cast<qsizetype>(values.size() * sizeof(float)));
}

int intField(const QVariantMap &map, const char *key)
{
    const QVariant v = map.value(QLatin1String(key));
    if (v.typeId() != QMetaType::Int && v.typeId() != QMetaType::LongLong)
        throw FaceTypeError(QStringLiteral("Field '%1' must be an integer").arg(QLatin1String(key)));
    return v.toInt();
}

QVariantMap segment(SegmentationState &state, const cv::Mat &image)
{
    const ImageTensor tensor = convertImageToTensor(image, state.inputHeight, 256);
    const std::span<float> input = state.views.inputs().at(0);
    // The smaller count bounds the copy, so neither buffer is overrun. Sizes count floats: 256 by
    // 256 by 3 is 196,608 values, or 786,432 bytes.
    std::memcpy(input.data(), tensor.data, std::min(input.size(), tensor.size) * sizeof(float));
    state.loaded.interpreter->invoke();
    const std::span<float> out = state.views.outputs().at(0);
    // The output is copied into a vector because the next invoke() overwrites the tensor memory
    // behind `out`.
    std::unique_ptr<SegmentationMask> mask = SelfieSegmentation::buildMask(state.model, std::vector<float>(out.begin(), out.end()),
                                                                           state.outW, state.outH, image.cols, image.rows, tensor.padding);
    QVariantMap result;
    result.insert(QStringLiteral("width"), mask->width());
    result.insert(QStringLiteral("height"), mask->height());
    result.insert(QStringLiteral("originalWidth"), mask->originalWidth());
    result.insert(QStringLiteral("originalHeight"), mask->originalHeight());
    QVariantList padding;
    for (double p : mask->padding())
        padding << p;
    result.insert(QStringLiteral("padding"), padding);
    // Sent as raw floats in the machine's own byte order; this worker offers no choice of format.
    result.insert(QStringLiteral("mask"), floatBytes(mask->data()));
    if (const auto *multi = dynamic_cast<const MulticlassSegmentationMask *>(mask.get()))
        result.insert(QStringLiteral("classData"), floatBytes(multi->classData()));
    return result;
}

// Carries out one request and reports failure by throwing, which run() turns into an error reply.
// "init" replaces the state; the other ops only use it.
QVariant handle(std::unique_ptr<SegmentationState> &state, const QVariantMap &map, const QString &op)
{
    if (op == QLatin1String("init")) {
        const QVariant bytes = map.value(QStringLiteral("modelBytes"));
        // Checked explicitly because toByteArray() would also convert a string without complaint.
        if (bytes.typeId() != QMetaType::QByteArray)
            throw FaceTypeError(QStringLiteral("Field 'modelBytes' must be a byte buffer"));
        const int modeIndex = intField(map, "mode");
        const int modelIndex = intField(map, "modelIndex");
        // Checked before the old state is dropped, so a request with a bad index leaves the
        // current model usable. It also keeps both enum casts below within 0 to 4 and 0 to 2.
        if (modeIndex < 0 || modeIndex > 4 || modelIndex < 0 || modelIndex > 2)
            throw FaceArgumentError(QStringLiteral("Unknown mode or model index"));
        // Frees the old interpreter before the new one is built, so the two never exist together.
        // If a later step throws, for instance on a non-integer "numThreads", no model remains and
        // image requests are refused until another "init" succeeds.
        state.reset();
        auto next = std::make_unique<SegmentationState>();
        next->model = static_cast<SegmentationModel>(modelIndex);
        next->inputHeight = segmentationInputHeight(next->model);
        next->loaded = createSegmentationInterpreter(
            bytes.toByteArray(), PerformanceConfig{static_cast<PerformanceMode>(modeIndex), intField(map, "numThreads")}, false);
        // The order matters: resize, allocate, then read the output shape and capture the views,
        // since allocation settles the tensors' shapes and memory. The input is one image of
        // inputHeight rows, 256 columns and 3 channels.
        next->loaded.interpreter->resizeInputTensor(0, {1, next->inputHeight, 256, 3});
        next->loaded.interpreter->allocateTensors();
        const std::vector<int> out = next->loaded.interpreter->getOutputTensor(0).shape();
        // Reads the shape as batch, height, width: {1, 144, 256, 1} gives outH 144 and outW 256. A
        // shorter shape falls back to the input size.
        next->outH = out.size() >= 2 ? out[1] : next->inputHeight;
        next->outW = out.size() >= 3 ? out[2] : 256;
        next->views = TensorFloat32Views::capture(*next->loaded.interpreter);
        // Stored only when complete, so a non-null state has allocated tensors and captured views;
        // after an exception, `next` cleans up after itself.
        state = std::move(next);
        QVariantMap result;
        result.insert(QStringLiteral("inputWidth"), 256);
        result.insert(QStringLiteral("inputHeight"), state->inputHeight);
        result.insert(QStringLiteral("outputWidth"), state->outW);
        result.insert(QStringLiteral("outputHeight"), state->outH);
        return result;
    }
    if (op == QLatin1String("segment")) {
        if (!state)
            throw FaceStateError(QStringLiteral("Interpreter not initialized"));
        const QByteArray bytes = map.value(QStringLiteral("imageBytes")).toByteArray();
        const cv::Mat image = decodeBgrImage(bytes);
        if (image.empty())
            throw SegmentationException(SegmentationError::imageDecodeFailed, QStringLiteral("Failed to decode image"));
        return segment(*state, image);
    }
    // "segmentMat"
    if (!state)
        throw FaceStateError(QStringLiteral("Interpreter not initialized"));
    const QByteArray bytes = map.value(QStringLiteral("matBytes")).toByteArray();
    const int width = intField(map, "width");
    const int height = intField(map, "height");
    const int channels = intField(map, "channels");
    // The product is computed as qsizetype to avoid int overflow; a 2 by 2 image needs at least 12
    // bytes.
    if (width < 1 || height < 1 || channels != 3 || bytes.size() < static_cast<qsizetype>(width) * height * channels)
        throw SegmentationException(SegmentationError::imageDecodeFailed, QStringLiteral("Failed to reconstruct Mat"));
    // Wraps the bytes without a copy, reading rows as tightly packed. `bytes` must therefore stay
    // alive until segment() returns.
    const cv::Mat image(height, width, CV_8UC3, const_cast<char *>(bytes.constData()));
    return segment(*state, image);
}

} // namespace

void SegmentationWorker::run(ReplySender replyPort, std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stopRequested)
{
    replyPort.send(QVariant::fromValue(SendPort{requests}));
    std::unique_ptr<SegmentationState> state;
    // There is no "dispose" op here: the loop ends through the stop flag or the closed queue, both
    // of which WorkerThread::stop() sets.
    while (!stopRequested.load()) {
        std::optional<QVariant> message = requests->receive();
        if (!message)
            break;
        if (message->typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap map = message->toMap();
        const QVariant id = map.value(QStringLiteral("id"));
        const QVariant op = map.value(QStringLiteral("op"));
        // Without a usable id no reply could be matched to its request, so such messages are
        // skipped silently.
        if ((id.typeId() != QMetaType::Int && id.typeId() != QMetaType::LongLong) || op.typeId() != QMetaType::QString)
            continue;
        QVariantMap reply;
        reply.insert(QStringLiteral("id"), id);
        const QString name = op.toString();
        // handle() treats whatever is not "init" or "segment" as "segmentMat", so a new op needs
        // adding both here and there.
        if (name != QLatin1String("init") && name != QLatin1String("segment") && name != QLatin1String("segmentMat")) {
            reply.insert(QStringLiteral("error"), QStringLiteral("Unknown operation: ") + name);
        } else if (name != QLatin1String("init") && !state) {
            reply.insert(QStringLiteral("error"), QStringLiteral("Interpreter not initialized"));
        } else {
            // An exception leaving the thread function would terminate the whole program, so it is
            // caught here and the worker stays ready for the next request.
            try {
                reply.insert(QStringLiteral("result"), handle(state, map, name));
            } catch (const std::exception &e) {
                const auto *text = dynamic_cast<const TextException *>(&e);
                reply.insert(QStringLiteral("error"), QStringLiteral("Worker error: ") + (text ? text->text() : QString::fromUtf8(e.what()))
                                                          + QStringLiteral("\n#0 SegmentationWorker.") + name);
            }
        }
        // Success and failure both end here, so a request with a valid head gets one reply and its
        // sender is not left waiting.
        replyPort.send(reply);
    }
    state.reset();
}

std::unique_ptr<WorkerThread> SegmentationWorker::spawn(ReplySender replyPort)
{
    // The sender is captured by value; the copy shares the port's record, so it notices when the
    // port closes.
    return WorkerThread::start(
        QStringLiteral("SegmentationWorker"),
        [replyPort](std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stop) { run(replyPort, std::move(requests), stop); });
}

} // namespace tolvic::face_detection_tflite
