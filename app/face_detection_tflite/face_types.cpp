/*
 * Converts points, boxes, detections, meshes and faces from variant maps and derives eyes and
 * pixel landmarks from them. The fromMap functions nest: a face reads its detection, mesh and iris
 * points through their own readers, and all of them rest on three strict type checks that throw on
 * a mismatch. Eyes are worked out from the flat iris list, whose length alone tells how many eyes
 * it holds, and their iris centres then replace the detector's eye landmarks.
 */
#include "face_detection_tflite/face_types.h"

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/image_utils.h"

#include <QMetaType>

#include <functional>

namespace tolvic::face_detection_tflite {

namespace detail {

// Accepts only the numeric types listed. Booleans and numeric strings throw although QVariant
// could convert them, and so does a missing key, whose invalid variant has no type name and is
// reported as "Null" when the name is a null pointer.
double numberOf(const QVariant &value, const char *what)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        throw FaceTypeError(QStringLiteral("type '%1' is not a subtype of type 'num' (%2)")
                                .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "Null"), QString::fromLatin1(what)));
    }
}

// A missing field arrives here as an invalid variant and throws, so callers test optional fields
// before calling.
QVariantMap mapOf(const QVariant &value, const char *what)
{
    if (value.typeId() != QMetaType::QVariantMap)
        throw FaceTypeError(QStringLiteral("type '%1' is not a subtype of type 'Map' (%2)")
                                .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "Null"), QString::fromLatin1(what)));
    return value.toMap();
}

// An empty list passes; a missing one throws.
QVariantList listOf(const QVariant &value, const char *what)
{
    if (value.typeId() != QMetaType::QVariantList)
        throw FaceTypeError(QStringLiteral("type '%1' is not a subtype of type 'List' (%2)")
                                .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "Null"), QString::fromLatin1(what)));
    return value.toList();
}

} // namespace detail

using detail::listOf;
using detail::mapOf;
using detail::numberOf;

// The z part appears only when it is set: "Point(1, 2)" or "Point(1, 2, 3)".
QString Point::toString() const
{
    QString text = QStringLiteral("Point(") + QString::number(x) + QStringLiteral(", ") + QString::number(y);
    if (z)
        text += QStringLiteral(", ") + QString::number(*z);
    return text + QStringLiteral(")");
}

Point Point::fromMap(const QVariant &value)
{
    const QVariantMap map = mapOf(value, "point");
    Point point{numberOf(map.value(QStringLiteral("x")), "x"), numberOf(map.value(QStringLiteral("y")), "y"), std::nullopt};
    const auto z = map.constFind(QStringLiteral("z"));
    // A missing z and a null z mean the same, no depth; any other non-numeric z throws.
    if (z != map.constEnd() && !z->isNull())
        point.z = numberOf(*z, "z");
    return point;
}

// Mixes the coordinates one after another, so swapping x and y normally changes the hash. A
// missing z contributes a fixed value of its own, which keeps such a point apart from one with z =
// 0 in the usual case.
size_t PointHash::operator()(const Point &point) const
{
    size_t seed = std::hash<double>()(point.x);
    auto combine = [&seed](size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<double>()(point.y));
    combine(point.z ? std::hash<double>()(*point.z) : 0x5bd1e995U);
    return seed;
}

// All four edges are required; their order, such as xmin below xmax, is not checked.
RectF RectF::fromMap(const QVariant &value)
{
    const QVariantMap map = mapOf(value, "boundingBox");
    return RectF{numberOf(map.value(QStringLiteral("xmin")), "xmin"), numberOf(map.value(QStringLiteral("ymin")), "ymin"),
                 numberOf(map.value(QStringLiteral("xmax")), "xmax"), numberOf(map.value(QStringLiteral("ymax")), "ymax")};
}

std::optional<Point> FaceLandmarks::find(FaceLandmarkType type) const
{
    const auto it = points.find(type);
    if (it == points.end())
        return std::nullopt;
    return it->second;
}

// Scales the x, y fractions to pixels, which is why it throws without an image size.
FaceLandmarks Detection::landmarks() const
{
    if (!imageSize)
        throw FaceStateError(QStringLiteral("Detection.imageSize is null; cannot produce pixel landmarks."));
    FaceLandmarks landmarks;
    for (int t = 0; t < kFaceLandmarkTypeCount; ++t) {
        const size_t xi = static_cast<size_t>(2 * t);
        // A short list ends the loop rather than failing: with 5 values, types 0 and 1 get a point
        // and the odd fifth value is ignored.
        if (xi + 1 >= keypointsXY.size())
            break;
        landmarks.points[static_cast<FaceLandmarkType>(t)] =
            Point{keypointsXY[xi] * imageSize->width, keypointsXY[xi + 1] * imageSize->height, std::nullopt};
    }
    return landmarks;
}

Detection Detection::fromMap(const QVariant &value)
{
    const QVariantMap map = mapOf(value, "detection");
    Detection detection;
    detection.boundingBox = RectF::fromMap(map.value(QStringLiteral("boundingBox")));
    detection.score = numberOf(map.value(QStringLiteral("score")), "score");
    for (const QVariant &v : listOf(map.value(QStringLiteral("keypointsXY")), "keypointsXY"))
        detection.keypointsXY.push_back(numberOf(v, "keypointsXY"));
    // The image size may be missing or null, but when present it needs both width and height. A
    // detection read without it cannot produce landmarks later.
    const auto size = map.constFind(QStringLiteral("imageSize"));
    if (size != map.constEnd() && !size->isNull()) {
        const QVariantMap sizeMap = mapOf(*size, "imageSize");
        detection.imageSize = ImageSize{numberOf(sizeMap.value(QStringLiteral("width")), "width"),
                                        numberOf(sizeMap.value(QStringLiteral("height")), "height")};
    }
    return detection;
}

QString FaceMesh::toString() const
{
    return QStringLiteral("FaceMesh(%1 points)").arg(points.size());
}

FaceMesh FaceMesh::fromMap(const QVariant &value)
{
    const QVariantMap map = mapOf(value, "mesh");
    FaceMesh mesh;
    for (const QVariant &v : listOf(map.value(QStringLiteral("points")), "points"))
        mesh.points.push_back(Point::fromMap(v));
    return mesh;
}

Face::Face(Detection detection, std::optional<FaceMesh> mesh, std::vector<Point> irisPoints, ImageSize originalSize)
    : m_detection(std::move(detection))
    , m_mesh(std::move(mesh))
    , m_irisPoints(std::move(irisPoints))
    , m_originalSize(originalSize)
{
}

// Computed on the first call and kept. The separate flag is needed because "no eyes" is itself a
// valid result, and without the flag it would be worked out again on each call.
const std::optional<EyePair> &Face::eyes() const
{
    if (!m_eyesComputed) {
        m_eyes = eyePairFromIrisPoints(m_irisPoints);
        m_eyesComputed = true;
    }
    return m_eyes;
}

FaceLandmarks Face::landmarks() const
{
    FaceLandmarks landmarks = m_detection.landmarks();
    // The iris centre replaces the detector's eye point for each eye that was found; an eye
    // without one keeps the detector's point. The detection's image size is needed even when both
    // eyes are replaced.
    if (const auto &pair = eyes()) {
        if (pair->first)
            landmarks.points[FaceLandmarkType::leftEye] = pair->first->irisCenter;
        if (pair->second)
            landmarks.points[FaceLandmarkType::rightEye] = pair->second->irisCenter;
    }
    return landmarks;
}

// Only the mesh may be absent or null. The iris list must be present, though it may be empty, and
// the original size is required as well.
Face Face::fromMap(const QVariant &value)
{
    const QVariantMap map = mapOf(value, "face");
    Detection detection = Detection::fromMap(map.value(QStringLiteral("detection")));
    std::optional<FaceMesh> mesh;
    const auto meshValue = map.constFind(QStringLiteral("mesh"));
    if (meshValue != map.constEnd() && !meshValue->isNull())
        mesh = FaceMesh::fromMap(*meshValue);
    std::vector<Point> iris;
    for (const QVariant &v : listOf(map.value(QStringLiteral("irisPoints")), "irisPoints"))
        iris.push_back(Point::fromMap(v));
    const QVariantMap size = mapOf(map.value(QStringLiteral("originalSize")), "originalSize");
    const ImageSize originalSize{numberOf(size.value(QStringLiteral("width")), "width"),
                                 numberOf(size.value(QStringLiteral("height")), "height")};
    return Face(std::move(detection), std::move(mesh), std::move(iris), originalSize);
}

namespace {

// The iris is the last five points of an eye: for 76 points those at 71 to 75, for exactly five
// the whole list. Fewer than five give no eye.
std::optional<Eye> eyeFromPoints(std::vector<Point> points)
{
    const size_t m = points.size();
    if (m < 5)
        return std::nullopt;
    std::vector<Point> iris;
    if (m == 76)
        iris.assign(points.begin() + 71, points.begin() + 76);
    else if (m == 5)
        iris = std::move(points);
    else
        iris.assign(points.end() - 5, points.end());
    return Eye{irisCenterFromPoints(iris)};
}

// Half-open range: `to` is not included, and both ends must lie within the list.
std::vector<Point> slice(const std::vector<Point> &points, size_t from, size_t to)
{
    return std::vector<Point>(points.begin() + static_cast<std::ptrdiff_t>(from), points.begin() + static_cast<std::ptrdiff_t>(to));
}

} // namespace

// The length decides the split, and the exact lengths must be tested first. 76 is even and would
// otherwise be halved into two eyes of 38, and 10 would fall into the branch for a single eye. Of
// the rest, 7 points give one eye from the last five, while 20 give two eyes of 10 points each.
std::optional<EyePair> eyePairFromIrisPoints(const std::vector<Point> &irisPoints)
{
    const size_t n = irisPoints.size();
    if (n == 0)
        return std::nullopt;
    EyePair pair;
    if (n == 152) {
        pair.first = eyeFromPoints(slice(irisPoints, 0, 76));
        pair.second = eyeFromPoints(slice(irisPoints, 76, 152));
    } else if (n == 76) {
        pair.first = eyeFromPoints(irisPoints);
    } else if (n == 10) {
        pair.first = eyeFromPoints(slice(irisPoints, 0, 5));
        pair.second = eyeFromPoints(slice(irisPoints, 5, 10));
    } else if (n < 11 || n % 2 == 1) {
        if (n >= 5)
            pair.first = eyeFromPoints(irisPoints);
    } else {
        pair.first = eyeFromPoints(slice(irisPoints, 0, n / 2));
        pair.second = eyeFromPoints(slice(irisPoints, n / 2, n));
    }
    // With fewer than five points neither eye is set, and the result is empty rather than a pair
    // of empty eyes.
    if (!pair.first && !pair.second)
        return std::nullopt;
    return pair;
}

// Goes through the assignment so that the rule for the data pointer is kept in one place.
ImageTensor::ImageTensor(ImageTensor &&other) noexcept
{
    *this = std::move(other);
}

ImageTensor &ImageTensor::operator=(ImageTensor &&other) noexcept
{
    if (this == &other)
        return *this;
    // `data` points either into the tensor's own storage or at a buffer held elsewhere. This must
    // be settled before the storage is moved, since afterwards the other side's storage no longer
    // identifies it. Own data is then pointed at the new storage, an outside pointer is taken over
    // as it is.
    const bool ownData = other.data != nullptr && other.data == other.storage.data();
    storage = std::move(other.storage);
    data = ownData ? storage.data() : other.data;
    size = other.size;
    padding = other.padding;
    // The source is left with no data and size 0, so it no longer refers to a buffer it has given
    // up.
    other.data = nullptr;
    other.size = 0;
    return *this;
}

} // namespace tolvic::face_detection_tflite
