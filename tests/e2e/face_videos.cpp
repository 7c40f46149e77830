/*
 * Builds synthetic camera recordings: a still photo is drawn again and again on a grey square with
 * changing angle, size, place and brightness, or a shade drifts over the bare background. Each
 * pose follows from the frame's index and the frame count alone, so nothing is random. Frames stay
 * RGB until the writer converts them to YUV planes. An unreadable photo gives an empty list, for
 * which the writer returns false.
 */
#include "face_videos.h"

#include <QDir>
#include <QPainter>
#include <QTransform>

#include "test_video.h"

#include <algorithm>
#include <cmath>

namespace tolvic::test {

namespace {

constexpr int kSide = 512;
const QColor kBackground(90, 90, 90);

// `photo` turned by `degrees` about its centre, scaled, moved by (dx, dy) and lit by `gain`, on
// the background, centred.
QImage posed(const QImage &photo, double degrees, double scale, double dx, double dy, double gain)
{
    QImage frame(kSide, kSide, QImage::Format_RGB888);
    frame.fill(kBackground);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Qt applies the transform added last to the points first: the photo's centre goes to the
    // origin, is scaled and turned there, then moves to the frame's centre plus (dx, dy). Another
    // order would turn the photo about its corner.
    QTransform transform;
    transform.translate(kSide / 2.0 + dx, kSide / 2.0 + dy);
    transform.rotate(degrees);
    transform.scale(scale, scale);
    transform.translate(-photo.width() / 2.0, -photo.height() / 2.0);
    painter.setTransform(transform);
    painter.drawImage(0, 0, photo);
    painter.end();
    if (gain != 1.0) {
        // The gain covers the background too, three bytes a pixel. The clamp keeps bright values
        // from wrapping: 250 at gain 1.08 gives 270, stored as 255.
        for (int y = 0; y < frame.height(); ++y) {
            uchar *line = frame.scanLine(y);
            for (int x = 0; x < frame.width() * 3; ++x)
                line[x] = static_cast<uchar>(std::clamp(std::lround(line[x] * gain), 0L, 255L));
        }
    }
    return frame;
}

// A person moving a little from frame to frame, as before a camera.
std::vector<QImage> moving(const QImage &photo, double baseScale, int count)
{
    std::vector<QImage> frames;
    if (photo.isNull())
        return frames;
    for (int i = 0; i < count; ++i) {
        // t runs from 0 up to but not including 1: with 10 frames the last has t = 0.9, an angle
        // of 6.4 degrees and a gain of 1.075.
        const double t = i / static_cast<double>(count);
        frames.push_back(posed(photo, -8 + 16 * t, baseScale * (0.85 + 0.2 * std::sin(7 * t)), 24 * std::cos(5 * t), 16 * std::sin(3 * t),
                               0.85 + 0.25 * t));
    }
    return frames;
}

} // namespace

QImage facePhoto(const QString &name)
{
    const QString root = qEnvironmentVariable("TOLVIC_SOURCE_DIR", QStringLiteral(TOLVIC_SOURCE_DIR));
    return QImage(QDir(root).filePath(QStringLiteral("tests/fixtures/faces/") + name)).convertToFormat(QImage::Format_RGB888);
}

std::vector<QImage> enrolledUserFrames(int count)
{
    return moving(facePhoto(QStringLiteral("astronaut.jpg")), 1.0, count);
}

std::vector<QImage> otherPersonFrames(int count)
{
    // The photo is the face and shoulders, 160 pixels a side: about as large as the user's face.
    return moving(facePhoto(QStringLiteral("messi_face.jpg")), 2.0, count);
}

std::vector<QImage> emptyRoomFrames(int count)
{
    std::vector<QImage> frames;
    for (int i = 0; i < count; ++i) {
        QImage frame(kSide, kSide, QImage::Format_RGB888);
        frame.fill(kBackground);
        QPainter painter(&frame);
        // The centre drifts from 30% towards 70% of the width. The outer colour equals the
        // background, so the shade has no visible edge.
        QRadialGradient shade(QPointF(kSide * (0.3 + 0.4 * i / std::max(1, count)), kSide * 0.5), kSide * 0.6);
        shade.setColorAt(0, QColor(140, 130, 120));
        shade.setColorAt(1, kBackground);
        painter.fillRect(frame.rect(), shade);
        painter.end();
        frames.push_back(frame);
    }
    return frames;
}

bool writeCameraVideo(const QString &path, const std::vector<QImage> &frames, int fps)
{
    if (frames.empty())
        return false;
    // 4:2:0 keeps one chroma sample per 2 × 2 pixels, so odd sizes are rounded down. The first
    // frame sets the size, and no later frame may be smaller, or the loops read past its rows.
    const int w = frames.front().width() & ~1;
    const int h = frames.front().height() & ~1;
    return writeVideo(path, "matroska", w, h, fps, 4000000, static_cast<int>(frames.size()), [&](AVFrame *frame, int i) {
        const QImage rgb = frames[static_cast<size_t>(i)].convertToFormat(QImage::Format_RGB888);
        // BT.601, limited range: what cameras deliver and the face engine reads.
        for (int y = 0; y < h; ++y) {
            const uchar *line = rgb.constScanLine(y);
            for (int x = 0; x < w; ++x) {
                const int r = line[3 * x], g = line[3 * x + 1], b = line[3 * x + 2];
                // White gives (56100 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
                frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
            }
        }
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                int r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    const uchar *p = rgb.constScanLine(2 * y + dy) + 3 * 2 * x;
                    r += p[0] + p[3];
                    g += p[1] + p[4];
                    b += p[2] + p[5];
                }
                // Each sum holds four pixels, so this is the block's mean. Equal r, g and b give
                // 128 in both chroma planes.
                r /= 4;
                g /= 4;
                b /= 4;
                frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            }
        }
    });
}

} // namespace tolvic::test
