/*
 * Turns an image into a mask of person probabilities by running a segmentation network.
 * createFromBuffer opens the interpreter, checks its tensor shapes against the chosen model, sets
 * the input size and allocates, and only then captures the tensor views. After that, call converts
 * a Mat to the input tensor, invokes the network and passes a copy of the output to buildMask;
 * callFromBytes merely decodes an image first. The views and the conversion buffer belong to the
 * instance and are reused, so two calls on one instance must not overlap.
 */
#include "face_detection_tflite/selfie_segmentation.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_codec.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/interpreter_options.h"
#include "litert/tensor_value.h"
#include "litert/xnnpack_delegate.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvic::face_detection_tflite {

namespace {

// The width is the same for all three models; only the height depends on the model.
constexpr int kInputWidth = 256;
// Inclusive limit for both sides in call: 16 pixels pass, 15 fail with imageTooSmall.
constexpr int kMinimumSide = 16;

QString errorText(const std::exception &e)
{
    // A TextException already holds its text as a QString; other exceptions offer only what(),
    // which is read as UTF-8.
    if (const auto *text = dynamic_cast<const TextException *>(&e))
        return text->text();
    return QString::fromUtf8(e.what());
}

} // namespace

QString segmentationModelName(SegmentationModel model)
{
    // The multiclass case leaves the switch for the final return, so a value outside the enum
    // still yields a string.
    switch (model) {
    case SegmentationModel::general:
        return QStringLiteral("general");
    case SegmentationModel::landscape:
        return QStringLiteral("landscape");
    case SegmentationModel::multiclass:
        break;
    }
    return QStringLiteral("multiclass");
}

int segmentationInputHeight(SegmentationModel model)
{
    // Landscape input is 256 x 144, a 16:9 frame; the other two models take a square.
    return model == SegmentationModel::landscape ? 144 : 256;
}

int segmentationOutputChannels(SegmentationModel model)
{
    // The six multiclass values are raw scores that still need computeClassProbabilities; the
    // single value of the other models is used as it comes.
    return model == SegmentationModel::multiclass ? 6 : 1;
}

QString segmentationErrorName(SegmentationError error)
{
    // Indexed by the numeric value of the enum, so the order must follow SegmentationError
    // exactly, and a new enumerator needs its name here or the lookup reads past the array.
    static const char *const names[] = {"interpreterCreationFailed", "unexpectedTensorShape", "imageDecodeFailed", "imageTooSmall",
                                        "inferenceFailed"};
    return QString::fromLatin1(names[static_cast<int>(error)]);
}

// The base class receives the text with its prefix, while m_message keeps the bare message for
// callers that report code and message separately.
SegmentationException::SegmentationException(SegmentationError code, const QString &message)
    : TextException(QStringLiteral("SegmentationException(SegmentationError.") + segmentationErrorName(code) + QStringLiteral("): ")
                    + message)
    , m_code(code)
    , m_message(message)
{
}

SegmentationMask::SegmentationMask(std::vector<float> data, int width, int height, int originalWidth, int originalHeight,
                                   std::array<double, 4> padding)
    : m_data(std::move(data))
    , m_width(width)
    , m_height(height)
    , m_originalWidth(originalWidth)
    , m_originalHeight(originalHeight)
    , m_padding(padding)
{
    // Multiplied as size_t so that large sides do not overflow int. The check reads m_data because
    // the parameter has already been moved from.
    const auto expected = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (m_data.size() != expected)
        throw FaceArgumentError(QStringLiteral("Data length %1 != width*height %2").arg(m_data.size()).arg(expected));
}

QByteArray SegmentationMask::toBinary(double threshold) const
{
    // The float is compared as a double, so a stored 0.7f (about 0.69999999) falls below a
    // threshold of 0.7 and gives 0. Not-a-number fails the comparison and also gives 0, whereas
    // toUint8 turns it into 255.
    QByteArray out(static_cast<qsizetype>(m_data.size()), '\0');
    for (size_t i = 0; i < m_data.size(); ++i)
        out[static_cast<qsizetype>(i)] = m_data[i] >= threshold ? char(255) : char(0);
    return out;
}

QByteArray SegmentationMask::toUint8() const
{
    QByteArray out(static_cast<qsizetype>(m_data.size()), '\0');
    for (size_t i = 0; i < m_data.size(); ++i) {
        // Not-a-number is replaced before clamping, because std::clamp would let it through and
        // std::lround has no defined result for it. Halves round away from zero: 0.5 becomes 127.5
        // and then 128.
        const double v = std::isnan(m_data[i]) ? 1.0 : std::clamp(static_cast<double>(m_data[i]), 0.0, 1.0);
        out[static_cast<qsizetype>(i)] = static_cast<char>(static_cast<uchar>(std::lround(v * 255)));
    }
    return out;
}

QString SegmentationMask::toString() const
{
    return QStringLiteral("SegmentationMask(%1x%2, original: %3x%4)").arg(m_width).arg(m_height).arg(m_originalWidth).arg(m_originalHeight);
}

MulticlassSegmentationMask::MulticlassSegmentationMask(std::vector<float> data, std::vector<float> classData, int width, int height,
                                                       int originalWidth, int originalHeight, std::array<double, 4> padding)
    : SegmentationMask(std::move(data), width, height, originalWidth, originalHeight, padding)
    , m_classData(std::move(classData))
{
    // Class data is interleaved, six values per cell. The base constructor has already checked the
    // length of the mask itself by this point.
    const auto expected = static_cast<size_t>(width) * static_cast<size_t>(height) * 6;
    if (m_classData.size() != expected)
        throw FaceArgumentError(QStringLiteral("ClassData length %1 != width*height*6 %2").arg(m_classData.size()).arg(expected));
}

QString MulticlassSegmentationMask::toString() const
{
    return QStringLiteral("SegmentationMask(%1x%2, original: %3x%4, 6 classes)")
        .arg(width())
        .arg(height())
        .arg(originalWidth())
        .arg(originalHeight());
}

// Expects at least pixels * 6 values in raw, with the six scores of a pixel side by side; the
// length is not checked here, so buildMask adjusts it beforehand.
std::vector<float> computeClassProbabilities(const std::vector<float> &raw, size_t pixels)
{
    std::vector<float> out(pixels * 6);
    for (size_t p = 0; p < pixels; ++p) {
        const float *v = raw.data() + p * 6;
        // Subtracting the largest score makes the largest exponential exactly 1, so finite scores
        // cannot overflow and the sum is at least 1. Scores of 1000 and five zeros give 1 and five
        // values that underflow to 0, where exp(1000) would be infinite.
        const float largest = *std::max_element(v, v + 6);
        double e[6];
        double sum = 0;
        for (int k = 0; k < 6; ++k) {
            e[k] = std::exp(static_cast<double>(v[k]) - largest);
            sum += e[k];
        }
        for (int k = 0; k < 6; ++k)
            out[p * 6 + static_cast<size_t>(k)] = static_cast<float>(e[k] / sum);
    }
    return out;
}

LoadedInterpreter createSegmentationInterpreter(const QByteArray &bytes, const PerformanceConfig &config, bool fallBack)
{
    // Declared outside the try blocks so that the delegate is still at hand when the first attempt
    // at an interpreter fails.
    LoadedInterpreter loaded;
    std::optional<InterpreterOptions> options;
    try {
        auto created = InterpreterFactory::create(config, true);
        options = created.first;
        loaded.delegate = std::move(created.second);
    } catch (const std::exception &e) {
        throw SegmentationException(SegmentationError::interpreterCreationFailed,
                                    QStringLiteral("Failed to create interpreter options: ") + errorText(e));
    }
    try {
        loaded.interpreter = Interpreter::fromBuffer(bytes, &*options);
        return loaded;
    } catch (const std::exception &e) {
        // Retrying only makes sense when a delegate was involved; otherwise, or when the caller
        // forbids the fallback, the first error is final.
        if (!loaded.delegate || !fallBack)
            throw SegmentationException(SegmentationError::interpreterCreationFailed,
                                        QStringLiteral("Failed to create interpreter from buffer: ") + errorText(e));
    }
    // The failed attempt left no interpreter behind, so nothing uses the delegate any more.
    // Resetting the pointer also makes hasDelegate() report false for the finished model.
    loaded.delegate->delete_();
    loaded.delegate.reset();
    try {
        // These options start from scratch, so the custom operations must be registered again and
        // the thread count set again, with 4 when the configuration gives none.
        InterpreterOptions plain;
        plain.addMediaPipeCustomOps();
        plain.setThreads(config.numThreads.value_or(4));
        loaded.interpreter = Interpreter::fromBuffer(bytes, &plain);
    } catch (const std::exception &e) {
        throw SegmentationException(SegmentationError::interpreterCreationFailed,
                                    QStringLiteral("Failed to create interpreter from buffer (even after delegate fallback): ")
                                        + errorText(e));
    }
    return loaded;
}

// Leaves the output size, the views and the buffer unset; createFromBuffer fills them in before
// handing the object out.
SelfieSegmentation::SelfieSegmentation(LoadedInterpreter loaded, SegmentationModel model)
    : TfliteModelDisposable(std::move(loaded))
    , m_model(model)
{
}

std::unique_ptr<SelfieSegmentation> SelfieSegmentation::createFromBuffer(const QByteArray &bytes, SegmentationConfig config)
{
    LoadedInterpreter loaded = createSegmentationInterpreter(bytes, config.performance, true);
    const QString name = segmentationModelName(config.model);
    // Only the rank and the three colour channels are checked, since height and width are
    // overwritten by the resize below. If a check throws, the destructor of LoadedInterpreter
    // closes the interpreter.
    const std::vector<int> inputShape = loaded.interpreter->getInputTensor(0).shape();
    if (inputShape.size() != 4 || inputShape[3] != 3)
        throw SegmentationException(SegmentationError::unexpectedTensorShape, QStringLiteral("Expected input shape [1, H, W, 3] for ")
                                                                                  + name + QStringLiteral(" model, got ")
                                                                                  + shapeToString(inputShape));
    // Catches model bytes that do not fit the configured model, such as a one-channel network
    // opened as multiclass. Without this, buildMask would stretch or cut the output to the
    // expected length and return a meaningless mask.
    const int channels = segmentationOutputChannels(config.model);
    const std::vector<int> outputShape = loaded.interpreter->getOutputTensor(0).shape();
    if (outputShape.size() != 4 || outputShape[3] != channels)
        throw SegmentationException(SegmentationError::unexpectedTensorShape,
                                    QStringLiteral("Expected output channels=%1 for ").arg(channels) + name + QStringLiteral(" model, got ")
                                        + shapeToString(outputShape));
    loaded.width = kInputWidth;
    loaded.height = segmentationInputHeight(config.model);
    // Resizing invalidates the tensor allocation, so allocateTensors must follow before anything
    // touches tensor memory.
    loaded.interpreter->resizeInputTensor(0, {1, loaded.height, loaded.width, 3});
    loaded.interpreter->allocateTensors();

    std::unique_ptr<SelfieSegmentation> model(new SelfieSegmentation(std::move(loaded), config.model));
    // Read again after allocation, because the output size can change with the input size. The
    // input size stands in for dimensions the shape lacks.
    const std::vector<int> out = model->m_interpreter->getOutputTensor(0).shape();
    model->m_outH = out.size() >= 2 ? out[1] : model->m_inputHeight;
    model->m_outW = out.size() >= 3 ? out[2] : kInputWidth;
    // Must come after allocation: the views refer to tensor memory, which a later resize or
    // allocation may move.
    model->m_views = TensorFloat32Views::capture(*model->m_interpreter);
    // Room for one input image in floats: 256 * 256 * 3 = 196608, or 110592 for landscape.
    model->m_matTensorBuffer.resize(static_cast<size_t>(model->m_inputHeight) * kInputWidth * 3);
    return model;
}

std::unique_ptr<SegmentationMask> SelfieSegmentation::buildMask(SegmentationModel model, std::vector<float> output, int outW, int outH,
                                                                int originalWidth, int originalHeight, std::array<double, 4> padding)
{
    const auto pixels = static_cast<size_t>(outW) * static_cast<size_t>(outH);
    if (model == SegmentationModel::multiclass) {
        // Fixes the length so that the softmax stays within the vector and the length checks of
        // the mask constructors hold; surplus values are dropped and absent ones become 0.
        output.resize(pixels * 6);
        std::vector<float> classes = computeClassProbabilities(output, pixels);
        std::vector<float> mask(pixels);
        // Class 0 counts as background and the other five together as person, so a background
        // probability of 0.2 gives a mask value of 0.8.
        for (size_t p = 0; p < pixels; ++p)
            mask[p] = 1.0f - classes[p * 6];
        return std::make_unique<MulticlassSegmentationMask>(std::move(mask), std::move(classes), outW, outH, originalWidth, originalHeight,
                                                            padding);
    }
    output.resize(pixels);
    return std::make_unique<SegmentationMask>(std::move(output), outW, outH, originalWidth, originalHeight, padding);
}

std::unique_ptr<SegmentationMask> SelfieSegmentation::call(const cv::Mat &image)
{
    // Checked first, because dispose() closes the interpreter whose tensor memory the views refer
    // to.
    if (m_disposed)
        throw FaceStateError(QStringLiteral("Cannot use SelfieSegmentation after dispose()"));
    if (image.empty())
        throw SegmentationException(SegmentationError::imageDecodeFailed, QStringLiteral("Input Mat is empty"));
    if (image.cols < kMinimumSide || image.rows < kMinimumSide)
        throw SegmentationException(
            SegmentationError::imageTooSmall,
            QStringLiteral("Mat %1x%2 is smaller than minimum %3x%3").arg(image.cols).arg(image.rows).arg(kMinimumSide));
    const ImageTensor tensor = convertImageToTensor(image, m_inputHeight, kInputWidth, m_matTensorBuffer);
    std::vector<float> output;
    try {
        const std::span<float> input = m_views.inputs().at(0);
        // Copies the smaller of the two lengths, so neither buffer is overrun; both sizes count
        // floats, hence the factor for bytes.
        std::memcpy(input.data(), tensor.data, std::min(input.size(), tensor.size) * sizeof(float));
        m_interpreter->invoke();
        const std::span<float> out = m_views.outputs().at(0);
        // Copied out because the next invoke writes into the same tensor memory.
        output.assign(out.begin(), out.end());
    } catch (const std::exception &e) {
        throw SegmentationException(SegmentationError::inferenceFailed, QStringLiteral("Inference failed: ") + errorText(e));
    }
    // The original size and the padding travel with the mask so that a caller can map grid cells
    // back to image pixels.
    return buildMask(m_model, std::move(output), m_outW, m_outH, image.cols, image.rows, tensor.padding);
}

std::unique_ptr<SegmentationMask> SelfieSegmentation::callFromBytes(const QByteArray &encoded)
{
    const cv::Mat image = decodeBgrImage(encoded);
    // Tested here as well as in call, so that undecodable bytes are reported with their length and
    // not as an empty Mat.
    if (image.empty())
        throw SegmentationException(SegmentationError::imageDecodeFailed,
                                    QStringLiteral("Failed to decode image bytes (length: %1)").arg(encoded.size()));
    return call(image);
}

} // namespace tolvic::face_detection_tflite
