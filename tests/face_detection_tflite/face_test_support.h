#pragma once

#include "face_detection_tflite/face_detector_core.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {

inline QString faceSourceDir()
{
    const QByteArray dir = qgetenv("TOLVIC_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : QString::fromLocal8Bit(dir);
}

inline QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

inline QByteArray faceModelBytes(const QString &fileName)
{
    return readFileBytes(faceSourceDir() + QStringLiteral("/assets/models/") + fileName);
}

inline QString facePhotoPath(const QString &fileName)
{
    return faceSourceDir() + QStringLiteral("/tests/fixtures/faces/") + fileName;
}

// A photo of tests/fixtures/faces/ as an 8-bit BGR image.
inline cv::Mat loadFacePhoto(const QString &fileName)
{
    cv::Mat image = cv::imread(facePhotoPath(fileName).toStdString(), cv::IMREAD_COLOR);
    if (image.empty())
        ADD_FAILURE() << "cannot decode " << fileName.toStdString();
    return image;
}

// The face pipeline over the application's four models, loaded once per test program on the
// calling thread (the inference library is bound per thread: use it from the main thread only).
inline face_detection_tflite::FaceDetectorCore &sharedFaceCore()
{
    static std::unique_ptr<face_detection_tflite::FaceDetectorCore> core = [] {
        auto c = std::make_unique<face_detection_tflite::FaceDetectorCore>();
        c->initializeFromBuffers(
            faceModelBytes(QStringLiteral("mobilefacenet.tflite")), faceModelBytes(QStringLiteral("face_detection_back.tflite")),
            faceModelBytes(QStringLiteral("face_landmark.tflite")), faceModelBytes(QStringLiteral("iris_landmark.tflite")),
            face_detection_tflite::FaceDetectionModel::backCamera, PerformanceConfig{PerformanceMode::auto_, 2});
        return c;
    }();
    return *core;
}

} // namespace tolvic::test
