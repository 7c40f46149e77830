#pragma once

#include "backend/text_exception.h"
#include "face_detection_tflite/tflite_model_disposable.h"
#include "litert/tensor_float32_views.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic::face_detection_tflite {

enum class SegmentationModel { general, landscape, multiclass };
QString segmentationModelName(SegmentationModel model);
int segmentationInputHeight(SegmentationModel model);
int segmentationOutputChannels(SegmentationModel model);

enum class SegmentationError { interpreterCreationFailed, unexpectedTensorShape, imageDecodeFailed, imageTooSmall, inferenceFailed };
QString segmentationErrorName(SegmentationError error);

// "SegmentationException(SegmentationError.<code>): <message>"
class SegmentationException : public TextException {
public:
    SegmentationException(SegmentationError code, const QString &message);
    SegmentationError code() const { return m_code; }
    const QString &message() const { return m_message; }

private:
    SegmentationError m_code;
    QString m_message;
};

struct SegmentationConfig {
    SegmentationModel model = SegmentationModel::general;
    PerformanceConfig performance;
    int maxOutputSize = 0;     // not read by the model
    bool smoothing = false;    // not read by the model
    bool keepFullSize = false; // not read by the model
};

// Person probabilities over the model's output grid (the letterboxed square, padding included).
class SegmentationMask {
public:
    // Data of another length than width × height fails with FaceArgumentError.
    SegmentationMask(std::vector<float> data, int width, int height, int originalWidth, int originalHeight, std::array<double, 4> padding);
    virtual ~SegmentationMask() = default;

    const std::vector<float> &data() const { return m_data; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int originalWidth() const { return m_originalWidth; }
    int originalHeight() const { return m_originalHeight; }
    const std::array<double, 4> &padding() const { return m_padding; }

    // 255 where the value is at least the threshold, else 0.
    QByteArray toBinary(double threshold) const;
    // round(value × 255) after clamping to [0, 1]; not-a-number counts as 1.
    QByteArray toUint8() const;
    virtual QString toString() const;

private:
    std::vector<float> m_data;
    int m_width;
    int m_height;
    int m_originalWidth;
    int m_originalHeight;
    std::array<double, 4> m_padding;
};

class MulticlassSegmentationMask : public SegmentationMask {
public:
    MulticlassSegmentationMask(std::vector<float> data, std::vector<float> classData, int width, int height, int originalWidth,
                               int originalHeight, std::array<double, 4> padding);
    const std::vector<float> &classData() const { return m_classData; }
    QString toString() const override;

private:
    std::vector<float> m_classData;
};

// Softmax over each pixel's six raw values (sums in 64-bit).
std::vector<float> computeClassProbabilities(const std::vector<float> &raw, size_t pixels);

// Selfie segmentation: for an image, per cell of the output grid, the probability of a person.
class SelfieSegmentation final : public TfliteModelDisposable {
public:
    static std::unique_ptr<SelfieSegmentation> createFromBuffer(const QByteArray &bytes, SegmentationConfig config = {});

    std::unique_ptr<SegmentationMask> call(const cv::Mat &image);
    std::unique_ptr<SegmentationMask> callFromBytes(const QByteArray &encoded);

    SegmentationModel model() const { return m_model; }
    int outputWidth() const { return m_outW; }
    int outputHeight() const { return m_outH; }

    // The mask of raw output values (class probabilities for the multiclass model).
    static std::unique_ptr<SegmentationMask> buildMask(SegmentationModel model, std::vector<float> output, int outW, int outH,
                                                       int originalWidth, int originalHeight, std::array<double, 4> padding);

private:
    SelfieSegmentation(LoadedInterpreter loaded, SegmentationModel model);

    SegmentationModel m_model;
    int m_outH = 0;
    int m_outW = 0;
    TensorFloat32Views m_views;
    std::vector<float> m_matTensorBuffer;
};

// Opens an interpreter for a segmentation model with the custom operation registered, the thread
// count and the delegate of the configuration; when a delegate is in play and creation fails, once
// more without it. Failures are SegmentationExceptions.
LoadedInterpreter createSegmentationInterpreter(const QByteArray &bytes, const PerformanceConfig &config, bool fallBack);

} // namespace tolvic::face_detection_tflite
