/*
 * Runs a single-shot face model and turns its raw outputs into boxes and keypoints in image
 * coordinates. The options chosen per model define an anchor grid, built once at creation, whose
 * order must match the model's outputs because decoding pairs anchor i with box i and score i. A
 * call fills the input tensor, invokes the interpreter, then thresholds the scores, adds the
 * anchor centres, merges overlapping boxes and undoes the letterbox padding. The tensor views and
 * output shapes captured at creation serve later calls, so they depend on the tensor allocation
 * made there.
 */
#include "face_detection_tflite/face_detection.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/xnnpack_delegate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tolvic::face_detection_tflite {

namespace {

constexpr double kScoreThreshold = 0.5;
constexpr double kIouThreshold = 0.3;
constexpr size_t kMaxDetections = 100;
// Raw scores are clamped to plus or minus this value before the sigmoid, so the exponential stays
// finite: exp(80) is about 5.5e34, well inside a double.
constexpr double kRawScoreLimit = 80.0;

// Indexed by the enum's integer value, so the order must follow FaceDetectionModel, and the loop
// in faceDetectionModelFromName must cover the same five entries.
const char *const kModelNames[] = {"frontCamera", "backCamera", "shortRange", "full", "fullSparse"};

// Spaces n scales evenly from minScale to maxScale and returns the k-th, counting from 0. With
// 0.1464, 0.9 and n = 4, k = 1 gives 0.1464 + 0.7536 / 3 = 0.3976.
double scaleAt(double minScale, double maxScale, int k, int n)
{
    // A single layer would make n - 1 zero in the division below, so it takes the midpoint:
    // 0.1171875 and 0.75 give 0.43359375.
    if (n == 1)
        return (minScale + maxScale) / 2;
    return minScale + (maxScale - minScale) * k / (n - 1);
}

} // namespace

QString faceDetectionModelName(FaceDetectionModel model)
{
    return QString::fromLatin1(kModelNames[static_cast<int>(model)]);
}

std::optional<FaceDetectionModel> faceDetectionModelFromName(const QString &name)
{
    for (int i = 0; i < 5; ++i) {
        if (name == QLatin1String(kModelNames[i]))
            return static_cast<FaceDetectionModel>(i);
    }
    return std::nullopt;
}

SSDAnchorOptions anchorOptionsFor(FaceDetectionModel model)
{
    SSDAnchorOptions o;
    switch (model) {
    case FaceDetectionModel::frontCamera:
    case FaceDetectionModel::shortRange:
        o.inputSizeHeight = o.inputSizeWidth = 128;
        // Layers with equal strides share one grid and must stand next to each other to be merged.
        // Here 16 x 16 cells with 2 anchors and 8 x 8 cells with 6 anchors make 512 + 384 = 896.
        o.strides = {8, 16, 16, 16};
        o.minScale = 0.1464;
        o.maxScale = 0.9;
        break;
    case FaceDetectionModel::backCamera:
        o.inputSizeHeight = o.inputSizeWidth = 256;
        // Input size and strides are both twice those of the 128 models, so the grids and the
        // total of 896 anchors are the same.
        o.strides = {16, 32, 32, 32};
        o.minScale = 0.1464;
        o.maxScale = 0.9;
        break;
    case FaceDetectionModel::full:
    case FaceDetectionModel::fullSparse:
        o.inputSizeHeight = o.inputSizeWidth = 192;
        o.strides = {4};
        o.minScale = 0.1171875;
        o.maxScale = 0.75;
        // Zero turns off the extra interpolated anchor, leaving one per cell: 48 x 48 = 2304
        // anchors for the 192 input with stride 4.
        o.interpolatedScaleAspectRatio = 0.0;
        o.fixedAnchorSize = false;
        break;
    }
    return o;
}

// Walks the layers in runs of equal stride and emits anchors row by row, then column by column,
// then by size within a cell. This order is a contract with the model's output rows; changing it
// would attach boxes to the wrong positions.
std::vector<Anchor> generateAnchors(const SSDAnchorOptions &options)
{
    std::vector<Anchor> anchors;
    const int n = options.numLayers();
    int layer = 0;
    while (layer < n) {
        std::vector<double> heights;
        std::vector<double> widths;
        int last = layer;
        // Collects the sizes of each consecutive layer with the same stride, so three layers of
        // stride 16 put their 2 sizes each into one cell as 6 anchors instead of making three
        // separate grids.
        while (last < n && options.strides[static_cast<size_t>(last)] == options.strides[static_cast<size_t>(layer)]) {
            const double scale = scaleAt(options.minScale, options.maxScale, last, n);
            for (double aspect : options.aspectRatios) {
                heights.push_back(scale / std::sqrt(aspect));
                widths.push_back(scale * std::sqrt(aspect));
            }
            if (options.interpolatedScaleAspectRatio > 0) {
                // The last layer has no following scale, so 1.0 stands in for it. The extra anchor
                // takes the geometric mean of the two scales, for example sqrt(0.9 * 1.0), about
                // 0.949.
                const double next = last == n - 1 ? 1.0 : scaleAt(options.minScale, options.maxScale, last + 1, n);
                const double scaleNext = std::sqrt(scale * next);
                const double aspect = options.interpolatedScaleAspectRatio;
                heights.push_back(scaleNext / std::sqrt(aspect));
                widths.push_back(scaleNext * std::sqrt(aspect));
            }
            ++last;
        }
        const int stride = options.strides[static_cast<size_t>(layer)];
        // Rounds up, so an input that is not a multiple of the stride still gets a partial last
        // row: 128 with stride 8 gives 135 / 8 = 16.
        const int rows = (options.inputSizeHeight + stride - 1) / stride;
        const int cols = (options.inputSizeWidth + stride - 1) / stride;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                for (size_t s = 0; s < heights.size(); ++s) {
                    const float cx = static_cast<float>((x + options.anchorOffsetX) / cols);
                    const float cy = static_cast<float>((y + options.anchorOffsetY) / rows);
                    // With a fixed size the computed heights and widths matter only through their
                    // count, which sets how many anchors share a centre.
                    if (options.fixedAnchorSize)
                        anchors.push_back({cx, cy, 1.0f, 1.0f});
                    else
                        anchors.push_back({cx, cy, static_cast<float>(widths[s]), static_cast<float>(heights[s])});
                }
            }
        }
        layer = last;
    }
    return anchors;
}

std::vector<int> argSortDesc(const std::vector<double> &values)
{
    std::vector<int> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&values](int a, int b) { return values[static_cast<size_t>(a)] > values[static_cast<size_t>(b)]; });
    return order;
}

// Greedy suppression that takes the best remaining box as seed and blends into it the boxes
// overlapping it. The result keeps the seed's own score and its index into the input, which lets
// the caller find data tied to that box.
std::vector<NmsResult> weightedNms(const std::vector<std::array<double, 4>> &boxes, const std::vector<double> &scores)
{
    std::vector<NmsResult> results;
    const std::vector<int> order = argSortDesc(scores);
    std::vector<double> areas(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i)
        areas[i] = std::max(0.0, boxes[i][2] - boxes[i][0]) * std::max(0.0, boxes[i][3] - boxes[i][1]);
    // Flags are indexed by position in the sorted order, not by box index; mixing the two would
    // suppress the wrong boxes.
    std::vector<bool> suppressed(order.size(), false);
    for (size_t pos = 0; pos < order.size() && results.size() < kMaxDetections; ++pos) {
        if (suppressed[pos])
            continue;
        const auto seed = static_cast<size_t>(order[pos]);
        const auto &sb = boxes[seed];
        const double seedScore = scores[seed];
        // Running sums of coordinate times score. A seed with xmin 0.10 and score 0.9 joined by
        // xmin 0.13 and score 0.6 ends as (0.09 + 0.078) / 1.5 = 0.112.
        std::array<double, 4> sums{sb[0] * seedScore, sb[1] * seedScore, sb[2] * seedScore, sb[3] * seedScore};
        double weight = seedScore;
        for (size_t other = pos + 1; other < order.size(); ++other) {
            if (suppressed[other])
                continue;
            const auto o = static_cast<size_t>(order[other]);
            const auto &ob = boxes[o];
            const double iw = std::max(0.0, std::min(sb[2], ob[2]) - std::max(sb[0], ob[0]));
            const double ih = std::max(0.0, std::min(sb[3], ob[3]) - std::max(sb[1], ob[1]));
            const double intersection = iw * ih;
            // Overlap is measured against the seed's original box, not the running mean, so
            // merging does not shift what else is absorbed. The small constant avoids 0 / 0 when
            // both areas are zero.
            const double iou = intersection / (areas[seed] + areas[o] - intersection + 0.0000001);
            if (iou > kIouThreshold) {
                suppressed[other] = true;
                for (int k = 0; k < 4; ++k)
                    sums[static_cast<size_t>(k)] += ob[static_cast<size_t>(k)] * scores[o];
                weight += scores[o];
            }
        }
        results.push_back(
            NmsResult{{sums[0] / weight, sums[1] / weight, sums[2] / weight, sums[3] / weight}, static_cast<int>(seed), seedScore});
    }
    return results;
}

FaceDetection::FaceDetection(LoadedInterpreter loaded, FaceDetectionModel model, std::vector<Anchor> anchors)
    : TfliteModelDisposable(std::move(loaded))
    , m_model(model)
    , m_anchors(std::move(anchors))
{
}

// Builds the interpreter and anchors, finds the image input, fixes its shape, and checks the
// outputs against the anchor count before returning. A model that does not fit is closed or
// disposed and reported with FaceStateError.
std::unique_ptr<FaceDetection> FaceDetection::createFromBuffer(const QByteArray &bytes, FaceDetectionModel model,
                                                               std::optional<PerformanceConfig> config)
{
    const SSDAnchorOptions options = anchorOptionsFor(model);
    auto [interpreterOptions, delegate] = InterpreterFactory::create(config);
    LoadedInterpreter loaded;
    loaded.delegate = std::move(delegate);
    loaded.interpreter = Interpreter::fromBuffer(bytes, &interpreterOptions);
    loaded.width = options.inputSizeWidth;
    loaded.height = options.inputSizeHeight;
    std::vector<Anchor> anchors = generateAnchors(options);

    std::optional<int> inputIdx;
    // Probes at most ten inputs for the first one with four dimensions and three channels last.
    // TfLiteArgumentError ends the search, and the error below then reports that nothing matched.
    for (int i = 0; i < 10 && !inputIdx; ++i) {
        std::vector<int> shape;
        try {
            shape = loaded.interpreter->getInputTensor(i).shape();
        } catch (const TfLiteArgumentError &) {
            break;
        }
        if (shape.size() == 4 && shape[3] == 3)
            inputIdx = i;
    }
    if (!inputIdx) {
        loaded.interpreter->close();
        throw FaceStateError(QStringLiteral("No valid input tensor found with shape [batch, height, width, 3]"));
    }
    // Resizing must come before allocation, and the shapes and views are read only afterwards,
    // because tensor memory is not settled until allocateTensors has run.
    loaded.interpreter->resizeInputTensor(*inputIdx, {1, loaded.height, loaded.width, 3});
    loaded.interpreter->allocateTensors();

    std::unique_ptr<FaceDetection> detection(new FaceDetection(std::move(loaded), model, std::move(anchors)));
    detection->m_inputIdx = *inputIdx;
    detection->m_boxesShape = detection->m_interpreter->getOutputTensor(0).shape();
    detection->m_scoresShape = detection->m_interpreter->getOutputTensor(1).shape();
    detection->m_views = TensorFloat32Views::capture(*detection->m_interpreter);
    const auto anchorCount = static_cast<int>(detection->m_anchors.size());
    // Decoding reads one box and one score per anchor: outputs of another size would be read out of bounds.
    if (detection->m_boxesShape.size() != 3 || detection->m_boxesShape[1] != anchorCount || detection->m_boxesShape[2] < 4
        || detection->m_scoresShape.size() < 2 || detection->m_scoresShape[1] != anchorCount
        || detection->m_views.outputs().at(0).size() < static_cast<size_t>(anchorCount * detection->m_boxesShape[2])
        || detection->m_views.outputs().at(1).size() < static_cast<size_t>(anchorCount)) {
        detection->dispose();
        throw FaceStateError(QStringLiteral("Unexpected output shapes of the face detection model"));
    }
    return detection;
}

// Requires exactly as many floats as the model input holds, otherwise throws before touching the
// input memory.
std::vector<Detection> FaceDetection::callWithTensor(const ImageTensor &tensor)
{
    const std::span<float> input = inputView();
    if (tensor.size != input.size())
        throw FaceArgumentError(QStringLiteral("Input tensor has %1 values, the model takes %2").arg(tensor.size).arg(input.size()));
    // A tensor already written through inputView() shares this address, so the copy is skipped;
    // memcpy must not be given overlapping ranges.
    if (tensor.data != input.data())
        std::memcpy(input.data(), tensor.data, tensor.size * sizeof(float));
    m_interpreter->invoke();
    return decode(m_views.outputs().at(0), m_views.outputs().at(1), tensor.padding);
}

std::vector<Detection> FaceDetection::decode(std::span<const float> boxesOut, std::span<const float> scoresOut,
                                             const std::array<double, 4> &padding) const
{
    // Candidates: anchors whose face probability is at least one half, in anchor order.
    const int anchorCount = std::min<int>(m_scoresShape.at(1), static_cast<int>(m_anchors.size()));
    std::vector<int> candidates;
    std::vector<double> probabilities;
    for (int i = 0; i < anchorCount; ++i) {
        const double v = std::clamp(static_cast<double>(scoresOut[static_cast<size_t>(i)]), -kRawScoreLimit, kRawScoreLimit);
        const double p = 1.0 / (1.0 + std::exp(-v));
        // A probability of 0.5 corresponds to a raw score of 0, so a raw score of exactly 0 is
        // still kept.
        if (p >= kScoreThreshold) {
            candidates.push_back(i);
            probabilities.push_back(p);
        }
    }

    const int c = m_boxesShape.at(2);
    // One size scales both axes, which relies on the square inputs set in anchorOptionsFor.
    const auto inputSize = static_cast<float>(m_inputWidth);
    std::vector<Detection> kept;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const int a = candidates[k];
        const Anchor &anchor = m_anchors[static_cast<size_t>(a)];
        std::vector<float> values(static_cast<size_t>(c));
        for (int j = 0; j < c; ++j)
            values[static_cast<size_t>(j)] = boxesOut[static_cast<size_t>(c * a + j)] / inputSize;
        // Raw values are pixel offsets from the anchor centre. With a 256 input, a raw x of 32
        // becomes 0.125, and an anchor at 0.53125 moves the centre to 0.65625; a raw width of 64
        // is 0.25, so the box runs from 0.53125 to 0.78125.
        values[0] += anchor[0];
        values[1] += anchor[1];
        // Values after the first four are x, y pairs relative to the same anchor centre.
        for (int j = 4; j + 1 < c; j += 2) {
            values[static_cast<size_t>(j)] += anchor[0];
            values[static_cast<size_t>(j + 1)] += anchor[1];
        }
        const double cx = values[0];
        const double cy = values[1];
        const double w = values[2];
        const double h = values[3];
        Detection d;
        d.boundingBox = RectF{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
        // Written as a negation so that NaN coordinates are dropped along with boxes of zero or
        // negative size.
        if (!(d.boundingBox.xmax > d.boundingBox.xmin && d.boundingBox.ymax > d.boundingBox.ymin))
            continue;
        d.score = probabilities[k];
        d.keypointsXY.assign(values.begin() + 4, values.end());
        kept.push_back(std::move(d));
    }

    // Weighted suppression over the kept boxes, highest score first.
    std::stable_sort(kept.begin(), kept.end(), [](const Detection &a, const Detection &b) { return a.score > b.score; });
    // Built in the order of kept, so the index in each NmsResult is also a position in kept.
    std::vector<std::array<double, 4>> boxes;
    std::vector<double> scores;
    for (const Detection &d : kept) {
        boxes.push_back({d.boundingBox.xmin, d.boundingBox.ymin, d.boundingBox.xmax, d.boundingBox.ymax});
        scores.push_back(d.score);
    }
    std::vector<Detection> results;
    for (const NmsResult &r : weightedNms(boxes, scores)) {
        Detection d;
        d.boundingBox = RectF{unletterboxX(r.box[0], padding), unletterboxY(r.box[1], padding), unletterboxX(r.box[2], padding),
                              unletterboxY(r.box[3], padding)};
        d.score = r.score;
        // Keypoints come from the seed detection alone; unlike the box, they are not averaged over
        // the merged candidates.
        const std::vector<double> &kp = kept[static_cast<size_t>(r.index)].keypointsXY;
        d.keypointsXY.resize(kp.size());
        for (size_t j = 0; j + 1 < kp.size(); j += 2) {
            d.keypointsXY[j] = unletterboxX(kp[j], padding);
            d.keypointsXY[j + 1] = unletterboxY(kp[j + 1], padding);
        }
        results.push_back(std::move(d));
    }
    return results;
}

} // namespace tolvic::face_detection_tflite
