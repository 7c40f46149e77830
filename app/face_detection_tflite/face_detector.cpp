/*
 * Connects camera images to a detection worker and converts between typed values and the variant
 * maps exchanged with it. Initialisation loads four model files and hands them to a new worker,
 * which is stored only once it has started; detection requires that step first. Each request
 * carries a prepared frame, and its reply is unpacked into faces and an optional embedding. Both
 * coroutines hold a shared pointer to the facade while they wait, so it must be owned by a
 * shared_ptr.
 */
#include "face_detection_tflite/face_detector.h"

#include "face_detection_tflite/face_errors.h"
#include "litert/tensorflow_lite_bindings.h"

#include <QFile>

#include <cstring>

namespace tolvic::face_detection_tflite {

namespace {

// Reads packed x, y, z floats in native byte order. A value of another type, including an absent
// field, gives no points; 40 bytes give 40 / 12 = 3 points and the last 4 bytes are ignored.
std::vector<Point> unpackPoints(const QVariant &value)
{
    std::vector<Point> points;
    if (value.typeId() != QMetaType::QByteArray)
        return points;
    const QByteArray bytes = value.toByteArray();
    const qsizetype triples = bytes.size() / static_cast<qsizetype>(3 * sizeof(float));
    points.reserve(static_cast<size_t>(triples));
    for (qsizetype i = 0; i < triples; ++i) {
        float xyz[3];
        // Copied rather than cast, since the byte array does not promise float alignment at this
        // offset.
        std::memcpy(xyz, bytes.constData() + i * 3 * static_cast<qsizetype>(sizeof(float)), sizeof(xyz));
        points.push_back(Point{xyz[0], xyz[1], static_cast<double>(xyz[2])});
    }
    return points;
}

} // namespace

QString modelAssetDirectory()
{
    return executableDirectory() + QStringLiteral("/assets/models");
}

QByteArray loadModelAsset(const QString &name)
{
    QFile file(modelAssetDirectory() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        throw TextException(QStringLiteral("Unable to load asset: ") + name);
    return file.readAll();
}

FaceDetector::FaceDetector(ModelAssetLoader loader)
    : m_loader(std::move(loader))
{
}

FaceDetector::~FaceDetector() = default;

QCoro::Task<std::shared_ptr<FaceDetector>> FaceDetector::create(ModelAssetLoader loader)
{
    // A shared_ptr must own the object before initialize() runs, because that calls
    // shared_from_this(), which throws on an unowned object.
    auto detector = std::make_shared<FaceDetector>(std::move(loader));
    co_await detector->initialize();
    co_return detector;
}

bool FaceDetector::isReady() const
{
    return m_worker && m_worker->isInitialized();
}

QCoro::Task<> FaceDetector::initialize()
{
    if (isReady())
        throw FaceStateError(QStringLiteral("FaceDetector already initialized"));
    // Keeps the facade alive across the suspension below, even if the caller drops its last
    // reference while the worker is starting.
    const std::shared_ptr<FaceDetector> self = shared_from_this();
    auto worker = std::make_unique<FaceDetectorWorker>();
    // The loader runs here, before the first suspension, so a missing file throws before the
    // worker is asked to start.
    QByteArray embedding = m_loader(QString::fromLatin1(kFaceEmbeddingModelAsset));
    QByteArray detection = m_loader(QString::fromLatin1(kFaceDetectionModelAsset));
    QByteArray mesh = m_loader(QString::fromLatin1(kFaceMeshModelAsset));
    QByteArray iris = m_loader(QString::fromLatin1(kIrisModelAsset));
    // The four buffers share one type, so swapping arguments would compile: the order is
    // embedding, detection, mesh, iris.
    co_await worker->initialize(std::move(embedding), std::move(detection), std::move(mesh), std::move(iris));
    self->m_worker = std::move(worker);
}

// Takes the image by value so that the coroutine frame owns it instead of referring to a caller's
// object across the suspension.
QCoro::Task<FaceDetectionResult> FaceDetector::detectAndEmbedFromCameraImage(CameraImage image)
{
    if (!isReady())
        throw FaceStateError(QStringLiteral("FaceDetector not initialized. Call initialize() before using."));
    std::optional<CameraFrame> frame = prepareCameraFrameFromImage(image);
    if (!frame)
        co_return FaceDetectionResult{};
    const std::shared_ptr<FaceDetector> self = shared_from_this();
    QVariantMap fields = cameraFrameFields(std::move(*frame));
    fields.insert(QStringLiteral("mode"), QStringLiteral("standard"));
    fields.insert(QStringLiteral("maxDim"), QVariant());
    // The frame's bytes were moved into the fields, so frame must not be read after this point.
    const QVariant reply = co_await self->m_worker->sendRequest(QStringLiteral("detectAndEmbedCameraFrame"), std::move(fields));
    const QVariantMap map = reply.toMap();
    FaceDetectionResult result;
    result.faces = deserializeFacesFast(map.value(QStringLiteral("faces")).toList());
    const QVariant embedding = map.value(QStringLiteral("embedding"));
    // Anything but a list, such as a null or missing value, leaves the embedding unset, which
    // differs from an empty vector.
    if (embedding.typeId() == QMetaType::QVariantList) {
        std::vector<float> values;
        for (const QVariant &v : embedding.toList())
            values.push_back(static_cast<float>(detail::numberOf(v, "embedding")));
        result.embedding = std::move(values);
    }
    co_return result;
}

// Consumes the frame: its bytes are moved into the map, and the conversion enum travels as an int,
// so its numeric values are part of the request format.
QVariantMap FaceDetector::cameraFrameFields(CameraFrame frame)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("bytes"), std::move(frame.bytes));
    fields.insert(QStringLiteral("width"), frame.width);
    fields.insert(QStringLiteral("height"), frame.height);
    fields.insert(QStringLiteral("strideCols"), frame.strideCols);
    fields.insert(QStringLiteral("conversion"), static_cast<int>(frame.conversion));
    fields.insert(QStringLiteral("rotation"), QVariant());
    return fields;
}

// Rebuilds each face from a flat record, keeping record order. Mesh and iris arrive as packed
// floats, while the box, score and keypoints are separate numbers.
std::vector<Face> FaceDetector::deserializeFacesFast(const QVariantList &records)
{
    std::vector<Face> faces;
    for (const QVariant &value : records) {
        const QVariantMap r = detail::mapOf(value, "face record");
        Detection d;
        d.boundingBox =
            RectF{detail::numberOf(r.value(QStringLiteral("xmin")), "xmin"), detail::numberOf(r.value(QStringLiteral("ymin")), "ymin"),
                  detail::numberOf(r.value(QStringLiteral("xmax")), "xmax"), detail::numberOf(r.value(QStringLiteral("ymax")), "ymax")};
        d.score = detail::numberOf(r.value(QStringLiteral("score")), "score");
        for (const QVariant &v : detail::listOf(r.value(QStringLiteral("kp")), "kp"))
            d.keypointsXY.push_back(detail::numberOf(v, "kp"));
        const ImageSize size{detail::numberOf(r.value(QStringLiteral("imgW")), "imgW"),
                             detail::numberOf(r.value(QStringLiteral("imgH")), "imgH")};
        d.imageSize = size;
        std::optional<FaceMesh> mesh;
        // Presence of the key decides: a record without it has no mesh, while a key with an empty
        // array gives a mesh with zero points. A missing iris simply becomes an empty list.
        if (r.contains(QStringLiteral("mesh")))
            mesh = FaceMesh{unpackPoints(r.value(QStringLiteral("mesh")))};
        faces.emplace_back(std::move(d), std::move(mesh), unpackPoints(r.value(QStringLiteral("iris"))), size);
    }
    return faces;
}

} // namespace tolvic::face_detection_tflite
