/*
 * Owns the detection, mesh, iris and embedding models and runs them in sequence on an OpenCV
 * image. Detections lead to aligned crops, crops to meshes, and meshes to eye regions for the iris
 * models, with the mode deciding how far a frame goes. A failure in a later stage affects only the
 * face concerned, while a failure in detection itself reaches the caller. The models must be
 * loaded first, and disposal leaves the object empty so that it can be loaded again.
 */
#include "face_detection_tflite/face_detector_core.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_utils.h"
#include "litert/litert_errors.h"

#include <opencv2/core.hpp>

namespace tolvic::face_detection_tflite {

namespace {

// Indexed by the mode's integer value, so the order must match the enum, and the count must match
// the loop in faceDetectionModeFromName.
const char *const kModeNames[] = {"fast", "standard", "full"};
// irisFromMesh reads mesh indices up to 362, so this minimum also keeps those accesses in range.
constexpr size_t kMeshPointsForIris = 468;

// Does nothing for a model that was never created, which lets dispose() run on a partly loaded
// core. With safe set, the two state errors are swallowed; other exceptions pass through either
// way.
template<typename Model>
void disposeModel(Model &model, bool safe)
{
    if (!model)
        return;
    try {
        model->dispose();
    } catch (const FaceStateError &) {
        if (!safe)
            throw;
    } catch (const TfLiteStateError &) {
        if (!safe)
            throw;
    }
}

} // namespace

QString faceDetectionModeName(FaceDetectionMode mode)
{
    return QString::fromLatin1(kModeNames[static_cast<int>(mode)]);
}

std::optional<FaceDetectionMode> faceDetectionModeFromName(const QString &name)
{
    for (int i = 0; i < 3; ++i) {
        if (name == QLatin1String(kModeNames[i]))
            return static_cast<FaceDetectionMode>(i);
    }
    return std::nullopt;
}

FaceDetectorCore::FaceDetectorCore() = default;

FaceDetectorCore::~FaceDetectorCore()
{
    // A destructor is noexcept by default, so a state error escaping here would end the program;
    // safe mode swallows it.
    dispose(true);
}

// Loads everything or nothing: if any model fails, those already created are disposed and the
// original exception is rethrown.
void FaceDetectorCore::initializeFromBuffers(const QByteArray &embeddingBytes, const QByteArray &detectionBytes,
                                             const QByteArray &meshBytes, const QByteArray &irisBytes, FaceDetectionModel model,
                                             std::optional<PerformanceConfig> config)
{
    try {
        m_detection = FaceDetection::createFromBuffer(detectionBytes, model, config);
        for (int i = 0; i < kMeshModelCount; ++i) {
            m_meshOwners.push_back(FaceLandmark::createFromBuffer(meshBytes, config));
            // The pool works with plain pointers, while m_meshOwners keeps ownership. The pointers
            // stay valid when that vector grows, because only the owning handles move, not the
            // models.
            m_meshModels.push_back(m_meshOwners.back().get());
        }
        m_meshPool = std::make_unique<RoundRobinPool<FaceLandmark *>>(m_meshModels);
        m_irisFirst = IrisLandmark::createFromBuffer(irisBytes, config);
        m_irisSecond = IrisLandmark::createFromBuffer(irisBytes, config);
        m_embedding = FaceEmbedding::createFromBuffer(embeddingBytes, config);
    } catch (...) {
        dispose(true);
        throw;
    }
}

// Disposes the models first and clears the members afterwards. With safe false, a state error
// leaves early, before any member is reset; a completed call may be repeated, since null models
// are skipped.
void FaceDetectorCore::dispose(bool safe)
{
    disposeModel(m_detection, safe);
    for (auto &mesh : m_meshOwners)
        disposeModel(mesh, safe);
    disposeModel(m_irisFirst, safe);
    disposeModel(m_irisSecond, safe);
    disposeModel(m_embedding, safe);
    // The pool and m_meshModels point into m_meshOwners, so they are emptied before the owners are
    // destroyed.
    m_meshPool.reset();
    m_meshModels.clear();
    m_meshOwners.clear();
    m_detection.reset();
    m_irisFirst.reset();
    m_irisSecond.reset();
    m_embedding.reset();
}

std::vector<Detection> FaceDetectorCore::detectDetections(const cv::Mat &image)
{
    if (!m_detection)
        throw FaceStateError(QStringLiteral("FaceDetectorCore not initialized. Call initializeFromBuffers() first."));
    // The tensor is written straight into the detector's input memory.
    const ImageTensor tensor = convertImageToTensor(image, m_detection->inputHeight(), m_detection->inputWidth(), m_detection->inputView());
    return m_detection->callWithTensor(tensor);
}

std::optional<AlignedFace> FaceDetectorCore::estimateAlignedFace(const cv::Mat &image, const Detection &detection)
{
    const AlignedRoi roi = computeFaceAlignment(detection, image.cols, image.rows);
    // The crop is taken with the negated angle, while the result stores theta unchanged for
    // mapping mesh points back to the image.
    cv::Mat square = extractAlignedSquare(image, roi.cx, roi.cy, roi.size, -roi.theta);
    if (square.empty())
        throw FaceStateError(QStringLiteral("Failed to extract aligned face crop"));
    return AlignedFace{roi.cx, roi.cy, roi.size, roi.theta, std::move(square)};
}

// Borrows one mesh model from the pool for the crop, then uses the crop's centre, size and angle
// to turn the model's points into image coordinates.
std::optional<FaceMesh> FaceDetectorCore::meshFromAlignedFace(const AlignedFace &aligned)
{
    if (!m_meshPool)
        throw FaceStateError(QStringLiteral("RoundRobinPool is empty."));
    std::vector<ModelPoint> points = m_meshPool->withItem([&](FaceLandmark *model) { return model->call(aligned.faceCrop); });
    return FaceMesh{transformMeshToAbsolute(points, aligned.cx, aligned.cy, aligned.size, aligned.theta)};
}

// Returns the points of both eyes in image coordinates, first eye then second, or nothing at all.
// Callers rely on that fixed order to find each iris by offset.
std::vector<Point> FaceDetectorCore::irisFromMesh(const cv::Mat &image, const std::vector<Point> &mesh)
{
    if (!m_irisFirst || !m_irisSecond || mesh.size() < kMeshPointsForIris)
        return {};
    const AlignedRoi firstRoi = eyeRoiFromCorners(mesh[33], mesh[133]);
    const AlignedRoi secondRoi = eyeRoiFromCorners(mesh[362], mesh[263]);
    cv::Mat first = extractAlignedSquare(image, firstRoi.cx, firstRoi.cy, firstRoi.size, -firstRoi.theta);
    cv::Mat second = extractAlignedSquare(image, secondRoi.cx, secondRoi.cy, secondRoi.size, -secondRoi.theta);
    // One missing crop discards both eyes, because a result holding only the second would be read
    // as the first.
    if (first.empty() || second.empty())
        return {};
    cv::Mat mirrored;
    // Flip code 1 mirrors left to right, so both eyes reach the iris models in the same
    // orientation; the true passed to transformIrisToAbsolute below marks these points as
    // mirrored.
    cv::flip(second, mirrored, 1);
    second.release();

    // Each iris model has its own lock, so a call on one does not block a call on the other.
    const std::vector<ModelPoint> firstPoints = m_irisFirstLock.run([&] { return m_irisFirst->call(first); });
    const std::vector<ModelPoint> secondPoints = m_irisSecondLock.run([&] { return m_irisSecond->call(mirrored); });

    std::vector<Point> out;
    for (const ModelPoint &p : transformIrisToAbsolute(firstPoints, firstRoi, false))
        out.push_back(Point{p[0], p[1], p[2]});
    for (const ModelPoint &p : transformIrisToAbsolute(secondPoints, secondRoi, true))
        out.push_back(Point{p[0], p[1], p[2]});
    return out;
}

// Runs the stages over vectors that share the detection's index, so a face that fails in one stage
// does not shift the others. Fast mode stops after alignment, standard adds the mesh, and full
// adds the iris.
std::vector<Face> FaceDetectorCore::detectFacesDirect(const cv::Mat &image, FaceDetectionMode mode)
{
    if (!m_detection)
        throw FaceStateError(QStringLiteral("FaceDetectorCore not initialized. Call initializeFromBuffers() first."));
    const ImageSize size{static_cast<double>(image.cols), static_cast<double>(image.rows)};
    const bool wantMesh = mode != FaceDetectionMode::fast;
    const bool wantIris = mode == FaceDetectionMode::full;

    const std::vector<Detection> detections = detectDetections(image);
    if (detections.empty())
        return {};

    std::vector<std::optional<AlignedFace>> aligned(detections.size());
    for (size_t i = 0; i < detections.size(); ++i) {
        try {
            // Alignment runs in fast mode too, so a face whose crop cannot be made is left out of
            // the result in every mode.
            aligned[i] = estimateAlignedFace(image, detections[i]);
        } catch (const std::exception &) {
            aligned[i].reset(); // this face is left out; the others go on
        }
    }

    std::vector<std::optional<FaceMesh>> meshes(detections.size());
    if (wantMesh) {
        for (size_t i = 0; i < detections.size(); ++i) {
            if (!aligned[i])
                continue;
            try {
                meshes[i] = meshFromAlignedFace(*aligned[i]);
            } catch (const std::exception &) {
                meshes[i].reset();
            }
        }
    }
    // Crops serve only the mesh stage, so their pixels are freed before the iris work. The
    // optionals stay set, because they still mark which faces to return.
    for (auto &face : aligned) {
        if (face)
            face->faceCrop.release();
    }

    std::vector<std::vector<Point>> irises(detections.size());
    if (wantIris) {
        for (size_t i = 0; i < detections.size(); ++i) {
            // Iris regions come from mesh points, so a face without a mesh keeps an empty iris
            // list but is still returned.
            if (!meshes[i] || meshes[i]->points.empty())
                continue;
            try {
                irises[i] = irisFromMesh(image, meshes[i]->points);
            } catch (const std::exception &) {
                irises[i].clear();
            }
        }
    }

    std::vector<Face> faces;
    for (size_t i = 0; i < detections.size(); ++i) {
        if (!aligned[i])
            continue;
        Detection detection = detections[i];
        detection.imageSize = size;
        const std::vector<Point> &iris = irises[i];
        if (wantIris && !iris.empty()) {
            // Replaces the detector's first keypoint with the centre of iris points 71 to 75.
            // Keypoints are normalised, so pixels are divided by the image size: x = 320 in a 640
            // wide image becomes 0.5.
            if (iris.size() >= 76 && detection.keypointsXY.size() >= 2) {
                const Point c = irisCenterFromPoints(std::vector<Point>(iris.begin() + 71, iris.begin() + 76));
                detection.keypointsXY[0] = c.x / size.width;
                detection.keypointsXY[1] = c.y / size.height;
            }
            // The second eye follows the 76 points of the first, so its five iris points start at
            // 76 + 71 = 147 and end at 151.
            if (iris.size() >= 152 && detection.keypointsXY.size() >= 4) {
                const Point c = irisCenterFromPoints(std::vector<Point>(iris.begin() + 147, iris.begin() + 152));
                detection.keypointsXY[2] = c.x / size.width;
                detection.keypointsXY[3] = c.y / size.height;
            }
        }
        std::optional<FaceMesh> mesh;
        // An empty mesh is returned as no mesh, so a mesh present in the result has at least one
        // point.
        if (meshes[i] && !meshes[i]->points.empty())
            mesh = std::move(meshes[i]);
        faces.emplace_back(std::move(detection), std::move(mesh), iris, size);
    }
    return faces;
}

// Computes the embedding from a crop aligned on the two eye landmarks, so a face lacking either
// one is refused with FaceStateError.
std::vector<float> FaceDetectorCore::getFaceEmbeddingDirect(const Face &face, const cv::Mat &image)
{
    if (!m_embedding)
        throw FaceStateError(QStringLiteral("Embedding model not initialized."));
    const FaceLandmarks landmarks = face.landmarks();
    const std::optional<Point> left = landmarks.leftEye();
    const std::optional<Point> right = landmarks.rightEye();
    if (!left || !right)
        throw FaceStateError(QStringLiteral("Face must have left and right eye landmarks"));
    const AlignedRoi roi = computeEmbeddingAlignment(*left, *right);
    cv::Mat square = extractAlignedSquare(image, roi.cx, roi.cy, roi.size, -roi.theta);
    if (square.empty())
        throw FaceStateError(QStringLiteral("Failed to extract aligned face crop for embedding"));
    // The lock covers only the model call, so preparing the crop does not hold up another caller.
    return m_embeddingLock.run([&] { return m_embedding->call(square); });
}

} // namespace tolvic::face_detection_tflite
