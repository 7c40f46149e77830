/*
 * Drives a camera through Qt Multimedia and turns its video frames into plane-based camera images.
 * Frames arrive in a sink on a thread of its own, pass through a one-frame mailbox guarded by a
 * mutex, and are converted and handed to the image handler on the thread that opened the camera.
 * The newest frame is also kept, so a still picture can be taken without a running image stream.
 * Opening builds the sink, the session and the camera in a fixed order, and stopping takes them
 * down so that no queued frame reaches a controller that is gone.
 */
#include "backend/face/qt_camera_service.h"

#include "face_detection_tflite/completer.h"

#include <QCamera>
#include <QCameraDevice>
#include <QDir>
#include <QImage>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMutex>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <array>

namespace tolvic {

namespace {

constexpr int kOpenTimeLimitMs = 10000;

// Copies the plane, because the mapped memory is gone after unmap. The size is the smaller of the
// mapped bytes and stride times rows, so a last row without padding is not read past its end.
QByteArray planeBytes(const QVideoFrame &frame, int plane, int rows)
{
    const qsizetype size = std::min<qsizetype>(frame.mappedBytes(plane), static_cast<qsizetype>(frame.bytesPerLine(plane)) * rows);
    return QByteArray(reinterpret_cast<const char *>(frame.bits(plane)), size);
}

// Full-range (JPEG) samples in the video range that every later conversion reads: luma 16-235,
// chroma 16-240 around 128.
void toVideoRange(QByteArray &plane, bool chroma)
{
    // Built once, at the first call, and shared afterwards. Luma 0 becomes 16 and 255 becomes
    // (4080 + 55845 + 127) / 255 = 235. Chroma 128 stays 128, 0 becomes 16 and 255 becomes 240.
    // The 127 rounds to the nearest value; for chroma it takes the sign of the difference, since
    // integer division cuts toward zero.
    static const auto tables = [] {
        std::array<std::array<uchar, 256>, 2> t{};
        for (int s = 0; s < 256; ++s) {
            t[0][s] = static_cast<uchar>((16 * 255 + s * 219 + 127) / 255);
            t[1][s] = static_cast<uchar>(128 + ((s - 128) * 224 + (s >= 128 ? 127 : -127)) / 255);
        }
        return t;
    }();
    const auto &table = tables[chroma ? 1 : 0];
    // The cast to unsigned matters: where char is signed, a sample above 127 would give a negative
    // index.
    for (char &byte : plane)
        byte = static_cast<char>(table[static_cast<uchar>(byte)]);
}

// Packed 4:2:2 (Y0 U Y1 V, or U Y0 V Y1) as 4:2:0 planes, the chroma of each pair of rows averaged.
void packedToI420(const QVideoFrame &frame, bool chromaFirst, CameraImage &image)
{
    // The caller has checked that width and height are even and that a row holds at least two
    // bytes per pixel; the halved sizes and the reads of row pairs below depend on it.
    const int w = image.width;
    const int h = image.height;
    const int cw = w / 2;
    const int ch = h / 2;
    QByteArray y(qsizetype(w) * h, Qt::Uninitialized);
    QByteArray u(qsizetype(cw) * ch, Qt::Uninitialized);
    QByteArray v(qsizetype(cw) * ch, Qt::Uninitialized);
    // Offsets within a group of four bytes that covers two pixels. With luma first, luma sits at
    // bytes 0 and 2, U at 1 and V at 3; with chroma first, U is at 0, V at 2 and luma at 1 and 3.
    const int lumaAt = chromaFirst ? 1 : 0;
    const int chromaAt = chromaFirst ? 0 : 1;
    for (int row = 0; row < h; ++row) {
        const uchar *line = frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0);
        for (int x = 0; x < w; ++x)
            y[qsizetype(row) * w + x] = static_cast<char>(line[x * 2 + lumaAt]);
    }
    for (int row = 0; row < ch; ++row) {
        const uchar *top = frame.bits(0) + qsizetype(row * 2) * frame.bytesPerLine(0);
        const uchar *bottom = top + frame.bytesPerLine(0);
        for (int x = 0; x < cw; ++x) {
            const int at = x * 4 + chromaAt;
            // Adding 1 rounds a half upward: 100 and 101 average to 101.
            u[qsizetype(row) * cw + x] = static_cast<char>((top[at] + bottom[at] + 1) / 2);
            v[qsizetype(row) * cw + x] = static_cast<char>((top[at + 2] + bottom[at + 2] + 1) / 2);
        }
    }
    image.formatRaw = QStringLiteral("I420");
    image.planes.push_back({y, 1, w});
    image.planes.push_back({u, 1, cw});
    image.planes.push_back({v, 1, cw});
}

// The camera's best format: the largest resolution of an 8-bit layout the face path reads.
QCameraFormat pickFormat(const QCameraDevice &device, ResolutionPreset preset)
{
    // The largest preset gets a bound of 1048576 pixels, which in practice excludes no camera
    // format.
    const int maxWidth = preset == ResolutionPreset::low      ? 352
                         : preset == ResolutionPreset::medium ? 720
                         : preset == ResolutionPreset::high   ? 1280
                                                              : 1 << 20;
    QCameraFormat best;
    for (const QCameraFormat &format : device.videoFormats()) {
        if (format.resolution().width() > maxWidth)
            continue;
        // Widths alone are compared, and strictly, so the first listed of several equally wide
        // formats wins. If all of them exceed the bound, the result is a null format and the
        // caller leaves the camera's own setting alone.
        if (best.isNull() || format.resolution().width() > best.resolution().width())
            best = format;
    }
    return best;
}

// One opened camera. Apart from the sink's callback, its members are used on the thread that calls
// initialize, which needs an event loop for frames to be delivered.
class QtCameraController final : public CameraController {
public:
    QtCameraController(QCameraDevice device, ResolutionPreset preset)
        : m_device(std::move(device))
        , m_preset(preset)
    {
    }

    // stop can run again after dispose: it empties what it releases and checks pointers before
    // using them.
    ~QtCameraController() override { stop(); }

    QCoro::Task<> initialize() override
    {
        m_camera = std::make_unique<QCamera>(m_device);
        const QCameraFormat format = pickFormat(m_device, m_preset);
        if (!format.isNull())
            m_camera->setCameraFormat(format);
        m_session = std::make_unique<QMediaCaptureSession>();
        createSink();
        // The sink goes in before the camera. Added afterwards, it would join a pipeline still
        // settling on the camera's start: Qt's GStreamer back end then takes the pipeline for
        // paused, leaves the new sink paused after its first frame, and no further frame comes.
        m_session->setVideoOutput(m_sink);
        m_session->setCamera(m_camera.get());

        // Settled by whichever comes from the camera: it becomes active, it reports an error, or
        // the time limit passes. The coroutine waits here until then.
        face_detection_tflite::Completer<bool> opened;
        auto *camera = m_camera.get();
        // The timer is the camera's child and the camera is also the context of the three
        // connections, so destroying the camera ends them all.
        auto *timer = new QTimer(camera);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, camera, [opened]() mutable {
            opened.fail(
                std::make_exception_ptr(CameraException(QStringLiteral("CameraTimeout"), QStringLiteral("The camera did not start"))));
        });
        QObject::connect(camera, &QCamera::activeChanged, camera, [opened](bool active) mutable {
            if (active)
                opened.complete(true);
        });
        QObject::connect(camera, &QCamera::errorOccurred, camera, [opened](QCamera::Error, const QString &text) mutable {
            opened.fail(std::make_exception_ptr(CameraException(QStringLiteral("CameraAccessDenied"), text)));
        });
        // The signals are connected and the limit is running before the start, so a change
        // reported from within start() is not missed.
        timer->start(kOpenTimeLimitMs);
        m_camera->start();
        co_await opened;
    }

    QCoro::Task<> startImageStream(ImageHandler onImage) override
    {
        m_onImage = std::move(onImage);
        co_return;
    }

    QCoro::Task<> stopImageStream() override
    {
        // The camera itself keeps running and frames still refresh the picture kept for
        // takePicture.
        m_onImage = nullptr;
        co_return;
    }

    bool isStreamingImages() const override { return static_cast<bool>(m_onImage); }

    QCoro::Task<QString> takePicture() override
    {
        // Uses the newest delivered frame and does not trigger a new exposure. Before the first
        // frame, and after a stop, there is none and the capture fails.
        QImage picture = m_lastFrame.isValid() ? m_lastFrame.toImage() : QImage();
        if (picture.isNull())
            throw CameraException(QStringLiteral("CaptureFailed"), QStringLiteral("No camera image to capture"));
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tolvic-capture-XXXXXX.jpg"));
        // The file has to outlive this object, whose destructor would otherwise remove it.
        // Deleting it falls to whoever receives the path.
        file.setAutoRemove(false);
        if (!file.open() || !picture.save(&file, "JPEG", 92))
            throw CameraException(QStringLiteral("CaptureFailed"), QStringLiteral("The picture could not be written"));
        co_return file.fileName();
    }

    QCoro::Task<> dispose() override
    {
        stop();
        co_return;
    }

private:
    // The newest frame from the sink, waiting for the event loop.
    struct HandOver {
        // Guards the two fields below, which the sink's thread writes and the event loop's thread
        // empties.
        QMutex mutex;
        QVideoFrame frame;
        // True while a delivery is queued, so at most one waits at a time. If three frames arrive
        // while the loop is busy, the first queues the delivery, the other two replace the frame,
        // and the loop sees the third.
        bool posted = false;
    };

    // Qt's GStreamer sink hands every frame to the thread of its QVideoSink while the camera's
    // streaming thread waits, and ends the stream for good when that takes 300 ms. The sink
    // lives in a thread of its own that does nothing else, so a busy event loop (reading
    // pictures, listeners, drawing) only thins the frames out; each frame goes on to the event
    // loop as the newest of those that arrived meanwhile.
    void createSink()
    {
        m_frameThread = std::make_unique<QThread>();
        m_frameThread->setObjectName(QStringLiteral("Camera frames"));
        m_frameThread->start();
        // Has no role but to belong to the frame thread, so that functions can be invoked there.
        m_frameContext = std::make_unique<QObject>();
        m_frameContext->moveToThread(m_frameThread.get());
        // Stays in the calling thread and is the target of the queued deliveries. Destroying it
        // discards those still waiting, which keeps their captured `this` from being used too
        // late.
        m_deliveries = std::make_unique<QObject>();
        auto handOver = std::make_shared<HandOver>();
        m_handOver = handOver;
        QObject *deliveries = m_deliveries.get();
        QVideoSink *sink = nullptr;
        // The call blocks because the function writes to a local variable by reference. The sink
        // is created inside it so that it belongs to the frame thread.
        QMetaObject::invokeMethod(
            m_frameContext.get(),
            [&sink, handOver, deliveries, this] {
                sink = new QVideoSink;
                QObject::connect(sink, &QVideoSink::videoFrameChanged, sink, [handOver, deliveries, this](const QVideoFrame &frame) {
                    const QMutexLocker lock(&handOver->mutex);
                    handOver->frame = frame;
                    if (handOver->posted)
                        return;
                    // Set under the same lock that stores the frame; deliverFrame clears it under
                    // that lock, so no frame is left behind without a delivery.
                    handOver->posted = true;
                    QMetaObject::invokeMethod(
                        deliveries, [this] { deliverFrame(); }, Qt::QueuedConnection);
                });
            },
            Qt::BlockingQueuedConnection);
        m_sink = sink;
    }

    // The last frame is kept for still pictures.
    void deliverFrame()
    {
        QVideoFrame frame;
        {
            // The lock covers just the exchange. Conversion and the handler run outside it, so
            // slow work there does not hold up the sink.
            const QMutexLocker lock(&m_handOver->mutex);
            frame = std::exchange(m_handOver->frame, QVideoFrame());
            m_handOver->posted = false;
        }
        if (!frame.isValid())
            return;
        // Stored before the handler is checked, so pictures work while nothing is streaming.
        m_lastFrame = frame;
        if (!m_onImage)
            return;
        const CameraImage image = cameraImageFromVideoFrame(frame);
        // A frame that could not be converted has no planes and is skipped.
        if (!image.planes.empty() && m_onImage)
            m_onImage(image);
    }

    void stop()
    {
        // Cleared first, so that streaming counts as ended whatever happens during the teardown.
        m_onImage = nullptr;
        if (m_camera)
            m_camera->stop();
        // The session refers to both the sink and the camera, so it goes before either of them.
        m_session.reset();
        // The sink goes in its own thread; once it is gone no frame is handed over.
        if (QVideoSink *sink = std::exchange(m_sink, nullptr))
            QMetaObject::invokeMethod(
                m_frameContext.get(), [sink] { delete sink; }, Qt::BlockingQueuedConnection);
        // The thread has to finish before its context object is deleted from here, since a QObject
        // must not be destroyed while its own thread may still be handling events for it.
        if (m_frameThread) {
            m_frameThread->quit();
            m_frameThread->wait();
        }
        m_frameContext.reset();
        m_frameThread.reset();
        // Drops a delivery that was queued but has not run; it would otherwise find the mailbox
        // gone.
        m_deliveries.reset();
        m_handOver.reset();
        m_camera.reset();
        m_lastFrame = QVideoFrame();
    }

    QCameraDevice m_device;
    ResolutionPreset m_preset;
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QMediaCaptureSession> m_session;
    std::unique_ptr<QThread> m_frameThread;
    std::unique_ptr<QObject> m_frameContext;
    QVideoSink *m_sink = nullptr; // lives in m_frameThread
    std::unique_ptr<QObject> m_deliveries;
    std::shared_ptr<HandOver> m_handOver;
    ImageHandler m_onImage;
    QVideoFrame m_lastFrame;
};

} // namespace

// Each plane carries its bytes, the step between samples and the row stride. The stride is taken
// over from the frame, so rows may still hold padding and readers must step by it, not by the
// width.
CameraImage cameraImageFromVideoFrame(const QVideoFrame &source)
{
    // Mapping changes the frame object, so it is done on a copy, which shares the same buffer.
    QVideoFrame frame = source;
    CameraImage image;
    if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly))
        return image;
    const int w = frame.width();
    const int h = frame.height();
    image.width = w;
    image.height = h;
    // Rounded up, so an odd last row keeps its chroma: 5 rows of luma have 3 of chroma.
    const int chromaRows = (h + 1) / 2;
    switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRX8888:
        image.formatRaw = QStringLiteral("BGRA");
        image.planes.push_back({planeBytes(frame, 0, h), 4, frame.bytesPerLine(0)});
        break;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888:
        image.formatRaw = QStringLiteral("RGBA");
        image.planes.push_back({planeBytes(frame, 0, h), 4, frame.bytesPerLine(0)});
        break;
    case QVideoFrameFormat::Format_NV12:
        image.formatRaw = QStringLiteral("NV12");
        image.planes.push_back({planeBytes(frame, 0, h), 1, frame.bytesPerLine(0)});
        image.planes.push_back({planeBytes(frame, 1, chromaRows), 2, frame.bytesPerLine(1)});
        break;
    case QVideoFrameFormat::Format_NV21: {
        // As a three-plane image whose U plane views the interleaved V, U plane one byte in.
        image.formatRaw = QStringLiteral("NV21");
        // The bytes run V0 U0 V1 U1, so from offset 1 a step of 2 reads U0, U1 and so on.
        const QByteArray vu = planeBytes(frame, 1, chromaRows);
        image.planes.push_back({planeBytes(frame, 0, h), 1, frame.bytesPerLine(0)});
        image.planes.push_back({vu.mid(1), 2, frame.bytesPerLine(1)});
        image.planes.push_back({vu, 2, frame.bytesPerLine(1)});
        break;
    }
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12: {
        image.formatRaw = QStringLiteral("I420");
        // YV12 stores V ahead of U. Swapping the plane numbers puts U second here, as I420
        // expects.
        const bool swapped = frame.pixelFormat() == QVideoFrameFormat::Format_YV12;
        image.planes.push_back({planeBytes(frame, 0, h), 1, frame.bytesPerLine(0)});
        image.planes.push_back({planeBytes(frame, swapped ? 2 : 1, chromaRows), 1, frame.bytesPerLine(swapped ? 2 : 1)});
        image.planes.push_back({planeBytes(frame, swapped ? 1 : 2, chromaRows), 1, frame.bytesPerLine(swapped ? 1 : 2)});
        break;
    }
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY:
        // The repacking works on pairs of pixels and pairs of rows, so odd sizes or short rows
        // give an empty image.
        if ((w % 2) != 0 || (h % 2) != 0 || frame.bytesPerLine(0) < w * 2) {
            frame.unmap();
            return CameraImage{};
        }
        packedToI420(frame, frame.pixelFormat() == QVideoFrameFormat::Format_UYVY, image);
        break;
    default: {
        // Released first, because toImage does its own mapping. The result is RGB, so the range
        // step further down does not concern it.
        frame.unmap();
        const QImage rgba = source.toImage().convertToFormat(QImage::Format_RGBA8888);
        if (rgba.isNull())
            return CameraImage{};
        image.formatRaw = QStringLiteral("RGBA");
        image.planes.push_back(
            {QByteArray(reinterpret_cast<const char *>(rgba.constBits()), rgba.sizeInBytes()), 4, static_cast<int>(rgba.bytesPerLine())});
        return image;
    }
    }
    // Decoded MJPEG and other full-range sources say so; webcams' raw output is in the video range.
    const bool yuv = image.formatRaw != QLatin1String("BGRA") && image.formatRaw != QLatin1String("RGBA");
    if (yuv && frame.surfaceFormat().colorRange() == QVideoFrameFormat::ColorRange_Full) {
        // Plane 0 is luma and the rest are chroma. The U and V planes of NV21 are separate copies
        // of the interleaved bytes, so converting both does not shift a sample twice.
        for (size_t i = 0; i < image.planes.size(); ++i)
            toVideoRange(image.planes[i].bytes, i > 0);
    }
    frame.unmap();
    return image;
}

QCoro::Task<std::vector<CameraDescription>> QtCameraService::availableCameras()
{
    std::vector<CameraDescription> cameras;
    for (const QCameraDevice &device : QMediaDevices::videoInputs())
        cameras.push_back(CameraDescription{QString::fromUtf8(device.id()), device.description()});
    co_return cameras;
}

// The id is compared in the same UTF-8 form that availableCameras hands out. The audio flag is
// ignored.
std::unique_ptr<CameraController> QtCameraService::createController(const CameraDescription &camera, ResolutionPreset preset, bool)
{
    for (const QCameraDevice &device : QMediaDevices::videoInputs()) {
        if (QString::fromUtf8(device.id()) == camera.id)
            return std::make_unique<QtCameraController>(device, preset);
    }
    // A camera unplugged since it was listed still gets a controller, on a null device; the
    // absence is not reported here.
    return std::make_unique<QtCameraController>(QCameraDevice(), preset);
}

} // namespace tolvic
