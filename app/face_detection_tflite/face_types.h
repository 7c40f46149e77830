#pragma once

#include <QString>
#include <QVariant>

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace tolvic::face_detection_tflite {

// A point: normalised or in pixels as its holder says; z only where a model gives depth.
struct Point {
    double x = 0;
    double y = 0;
    std::optional<double> z;

    bool operator==(const Point &other) const = default;
    // "Point(x, y)" or "Point(x, y, z)".
    QString toString() const;
    // Reads "x", "y" and optionally "z" (numbers); anything else fails with FaceTypeError.
    static Point fromMap(const QVariant &value);
};

struct PointHash {
    size_t operator()(const Point &point) const;
};

// A box in normalised coordinates.
struct RectF {
    double xmin = 0;
    double ymin = 0;
    double xmax = 0;
    double ymax = 0;

    bool operator==(const RectF &other) const = default;
    static RectF fromMap(const QVariant &value);
};

struct ImageSize {
    double width = 0;
    double height = 0;
    bool operator==(const ImageSize &other) const = default;
};

// The six key points of a detection, in this order.
enum class FaceLandmarkType { leftEye = 0, rightEye = 1, noseTip = 2, mouth = 3, leftEyeTragion = 4, rightEyeTragion = 5 };
inline constexpr int kFaceLandmarkTypeCount = 6;

// Key points in image pixels.
class FaceLandmarks {
public:
    std::map<FaceLandmarkType, Point> points;

    std::optional<Point> leftEye() const { return find(FaceLandmarkType::leftEye); }
    std::optional<Point> rightEye() const { return find(FaceLandmarkType::rightEye); }
    std::optional<Point> find(FaceLandmarkType type) const;
};

// One face found by the detection model; box and key points normalised to the searched image.
struct Detection {
    RectF boundingBox;
    double score = 0;
    std::vector<double> keypointsXY; // x, y of the six key points in FaceLandmarkType order
    std::optional<ImageSize> imageSize;

    double operator[](size_t index) const { return keypointsXY.at(index); }
    // Key points in pixels of imageSize; fails with "Detection.imageSize is null; cannot produce
    // pixel landmarks." without one.
    FaceLandmarks landmarks() const;
    static Detection fromMap(const QVariant &value);
};

// Mesh points in image pixels, with z.
struct FaceMesh {
    std::vector<Point> points;

    const Point &operator[](size_t index) const { return points.at(index); }
    size_t size() const { return points.size(); }
    // "FaceMesh(<n> points)"
    QString toString() const;
    static FaceMesh fromMap(const QVariant &value);
};

struct Eye {
    Point irisCenter;
};

struct EyePair {
    std::optional<Eye> first;
    std::optional<Eye> second;
};

// One face as the pipeline returns it.
class Face {
public:
    Face() = default;
    Face(Detection detection, std::optional<FaceMesh> mesh, std::vector<Point> irisPoints, ImageSize originalSize);

    const Detection &detection() const { return m_detection; }
    const std::optional<FaceMesh> &mesh() const { return m_mesh; }
    const std::vector<Point> &irisPoints() const { return m_irisPoints; }
    const ImageSize &originalSize() const { return m_originalSize; }

    // Worked out from the iris points on first use and kept.
    const std::optional<EyePair> &eyes() const;
    // The detection's landmarks with the eyes replaced by the iris centres where they exist.
    FaceLandmarks landmarks() const;

    // Reads the map form ("detection", "mesh", "irisPoints", "originalSize").
    static Face fromMap(const QVariant &value);

private:
    Detection m_detection;
    std::optional<FaceMesh> m_mesh;
    std::vector<Point> m_irisPoints;
    ImageSize m_originalSize;
    mutable bool m_eyesComputed = false;
    mutable std::optional<EyePair> m_eyes;
};

// The eye pair for a list of iris points (see Face::eyes).
std::optional<EyePair> eyePairFromIrisPoints(const std::vector<Point> &irisPoints);

// A rotated square in an image: centre and side in pixels, angle in radians.
struct AlignedRoi {
    double cx = 0;
    double cy = 0;
    double size = 0;
    double theta = 0;
};

// A rotated square and the upright image cut out with it.
struct AlignedFace {
    double cx = 0;
    double cy = 0;
    double size = 0;
    double theta = 0;
    cv::Mat faceCrop;
};

// The input of one model run: RGB in [-1, 1], row after row; padding is top, bottom, left, right as
// fractions of the tensor's height and width.
struct ImageTensor {
    float *data = nullptr; // into `storage`, or into the caller's buffer
    size_t size = 0;
    std::array<double, 4> padding{};
    std::vector<float> storage;

    ImageTensor() = default;
    ImageTensor(ImageTensor &&other) noexcept;
    ImageTensor &operator=(ImageTensor &&other) noexcept;
    ImageTensor(const ImageTensor &) = delete;
    ImageTensor &operator=(const ImageTensor &) = delete;
};

struct LetterboxParams {
    int newWidth = 0;
    int newHeight = 0;
    int padLeft = 0;
    int padTop = 0;
    int padRight = 0;
    int padBottom = 0;
    bool operator==(const LetterboxParams &other) const = default;
};

namespace detail {
// A number of a map form as a float; anything else fails with FaceTypeError naming `what`.
double numberOf(const QVariant &value, const char *what);
QVariantMap mapOf(const QVariant &value, const char *what);
QVariantList listOf(const QVariant &value, const char *what);
} // namespace detail

} // namespace tolvic::face_detection_tflite
