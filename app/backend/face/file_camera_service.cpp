/*
 * Plays a fixed list of images as if a camera delivered them. Pictures and video are first turned
 * into CameraImage frames with tightly packed planes, and the service shares that list, as a reel,
 * with the controllers it creates. A controller must be initialised before it streams or takes a
 * picture; its timer then hands one frame per tick to the handler, going round the list. Swapping
 * the reel through show() reaches open controllers too, and a shared counter and flag let the
 * service count them and make an opening fail.
 */
#include "backend/face/file_camera_service.h"

#include "face_detection_tflite/camera_frame.h"
#include "face_detection_tflite/image_codec.h"

#include <QDir>
#include <QImage>
#include <QTemporaryFile>
#include <QTimer>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <memory>

namespace tolvic {

namespace {

// FFmpeg's closing functions take the address of the pointer so that they can null it; here that
// is the functor's own copy, and unique_ptr never calls the deleter on null.
struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

[[noreturn]] void fail(const QString &text)
{
    throw CameraException(QStringLiteral("FileCameraError"), text);
}

// Copies row by row because a decoder may pad its rows: with 638 bytes wanted and a linesize of
// 640, the last 2 bytes of each row are left out. The result has no gaps, so its row stride is
// rowBytes.
QByteArray planeOf(const AVFrame *frame, int plane, int rowBytes, int rows)
{
    QByteArray bytes(static_cast<qsizetype>(rowBytes) * rows, Qt::Uninitialized);
    for (int r = 0; r < rows; ++r)
        std::memcpy(bytes.data() + static_cast<qsizetype>(r) * rowBytes,
                    frame->data[plane] + static_cast<ptrdiff_t>(r) * frame->linesize[plane], static_cast<size_t>(rowBytes));
    return bytes;
}

CameraImage imageOf(const AVFrame *frame)
{
    const int w = frame->width;
    const int h = frame->height;
    // Chroma planes of 4:2:0 video have half the size, rounded up so that an odd last column or
    // row keeps its colour. A 5 x 3 frame gives 3 x 2 samples: I420 holds 15 + 6 + 6 bytes, NV12
    // 15 + 12 with U and V interleaved.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    CameraImage image;
    image.width = w;
    image.height = h;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        image.formatRaw = QStringLiteral("I420");
        image.planes.push_back({planeOf(frame, 0, w, h), 1, w});
        image.planes.push_back({planeOf(frame, 1, cw, ch), 1, cw});
        image.planes.push_back({planeOf(frame, 2, cw, ch), 1, cw});
        return image;
    case AV_PIX_FMT_NV12:
        image.formatRaw = QStringLiteral("NV12");
        image.planes.push_back({planeOf(frame, 0, w, h), 1, w});
        image.planes.push_back({planeOf(frame, 1, 2 * cw, ch), 2, 2 * cw});
        return image;
    case AV_PIX_FMT_RGBA:
        image.formatRaw = QStringLiteral("RGBA");
        image.planes.push_back({planeOf(frame, 0, 4 * w, h), 4, 4 * w});
        return image;
    case AV_PIX_FMT_BGRA:
        image.formatRaw = QStringLiteral("BGRA");
        image.planes.push_back({planeOf(frame, 0, 4 * w, h), 4, 4 * w});
        return image;
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGB24: {
        // This Mat only wraps the decoder's memory, with the padded row length as its step;
        // cvtColor writes into a new, gapless buffer, which is copied before rgba goes away.
        const cv::Mat packed(h, w, CV_8UC3, frame->data[0], static_cast<size_t>(frame->linesize[0]));
        cv::Mat rgba;
        cv::cvtColor(packed, rgba, frame->format == AV_PIX_FMT_BGR24 ? cv::COLOR_BGR2RGBA : cv::COLOR_RGB2RGBA);
        image.formatRaw = QStringLiteral("RGBA");
        image.planes.push_back({QByteArray(reinterpret_cast<const char *>(rgba.data), static_cast<qsizetype>(rgba.total() * 4)), 4, 4 * w});
        return image;
    }
    default:
        fail(QStringLiteral("Unsupported video pixel format: %1")
                 .arg(QString::fromLatin1(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)))));
    }
}

class FileCameraController final : public CameraController {
public:
    // The interval is cut to whole milliseconds, so 30 frames per second become 33 ms, and it is
    // at least 1 ms for very high rates.
    FileCameraController(std::shared_ptr<const FileCameraService::Reel> reel, double fps, std::shared_ptr<int> open,
                         std::shared_ptr<bool> failNextOpen)
        : m_reel(std::move(reel))
        , m_intervalMs(std::max(1, static_cast<int>(1000.0 / fps)))
        , m_open(std::move(open))
        , m_failNextOpen(std::move(failNextOpen))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { deliver(); });
    }

    ~FileCameraController() override { close(); }

    QCoro::Task<> initialize() override
    {
        // The flag is cleared as it is read, so one request makes one call fail. The check comes
        // first and therefore also hits a controller that is already open.
        if (std::exchange(*m_failNextOpen, false))
            throw CameraException(QStringLiteral("CameraAccessDenied"), QStringLiteral("The camera is in use"));
        if (m_reel->frames->empty())
            throw CameraException(QStringLiteral("CameraNotFound"), QStringLiteral("The file camera has no frames"));
        if (!m_opened) {
            m_opened = true;
            ++*m_open;
        }
        co_return;
    }

    QCoro::Task<> startImageStream(ImageHandler onImage) override
    {
        if (!m_opened)
            throw CameraException(QStringLiteral("CameraNotInitialized"), QStringLiteral("The camera is not open"));
        m_onImage = std::move(onImage);
        m_timer.start(m_intervalMs);
        co_return;
    }

    QCoro::Task<> stopImageStream() override
    {
        m_timer.stop();
        m_onImage = nullptr;
        co_return;
    }

    bool isStreamingImages() const override { return m_timer.isActive(); }

    QCoro::Task<QString> takePicture() override
    {
        if (!m_opened)
            throw CameraException(QStringLiteral("CameraNotInitialized"), QStringLiteral("The camera is not open"));
        const std::shared_ptr<const std::vector<CameraImage>> frames = m_reel->frames;
        // The picture is the frame at the current position, which does not advance. The list
        // cannot be empty here, since initialize() refuses an empty reel and show() never installs
        // one.
        const CameraImage &image = (*frames)[m_next % frames->size()];
        const std::optional<face_detection_tflite::CameraFrame> frame = face_detection_tflite::prepareCameraFrameFromImage(image);
        if (!frame)
            throw CameraException(QStringLiteral("CaptureFailed"), QStringLiteral("The frame cannot be captured"));
        const cv::Mat bgr = face_detection_tflite::cameraFrameToBgr(frame->bytes, frame->width, frame->height, frame->strideCols,
                                                                    static_cast<int>(frame->conversion), std::nullopt, std::nullopt);
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tolvic-capture-XXXXXX.jpg"));
        // The file has to outlive this object, as its path is the result; deleting it is left to
        // the caller.
        file.setAutoRemove(false);
        const QByteArray jpeg = face_detection_tflite::encodeJpeg(bgr);
        if (!file.open() || jpeg.isEmpty() || file.write(jpeg) != jpeg.size())
            throw CameraException(QStringLiteral("CaptureFailed"), QStringLiteral("The picture could not be written"));
        co_return file.fileName();
    }

    QCoro::Task<> dispose() override
    {
        close();
        co_return;
    }

private:
    void deliver()
    {
        // The reel may be replaced by the handler: the frame delivered stays alive meanwhile.
        const std::shared_ptr<const std::vector<CameraImage>> frames = m_reel->frames;
        if (!m_onImage || frames->empty())
            return;
        // A changed generation means that show() put in another list, so playback goes back to the
        // first frame instead of going on from the old position.
        if (m_generation != m_reel->generation) {
            m_generation = m_reel->generation;
            m_next = 0;
        }
        // Stopping clears m_onImage; without the copy the function would be destroyed while it
        // runs.
        const ImageHandler handler = m_onImage; // the handler may stop the stream
        // The position is wrapped only when used: 7 in a list of 3 gives frame 1. It advances
        // before the handler runs.
        handler((*frames)[m_next++ % frames->size()]);
    }

    // Runs from both dispose() and the destructor; m_opened makes sure that the shared count drops
    // only once.
    void close()
    {
        m_timer.stop();
        m_onImage = nullptr;
        if (m_opened) {
            m_opened = false;
            --*m_open;
        }
    }

    std::shared_ptr<const FileCameraService::Reel> m_reel;
    int m_generation = 0;
    int m_intervalMs;
    std::shared_ptr<int> m_open;
    std::shared_ptr<bool> m_failNextOpen;
    QTimer m_timer;
    ImageHandler m_onImage;
    size_t m_next = 0;
    bool m_opened = false;
};

} // namespace

FileCameraService::FileCameraService(std::vector<CameraImage> frames, double framesPerSecond, QString name)
    : m_reel(std::make_shared<Reel>(Reel{std::make_shared<const std::vector<CameraImage>>(std::move(frames)), 0}))
    , m_framesPerSecond(framesPerSecond)
    , m_name(std::move(name))
    , m_open(std::make_shared<int>(0))
    , m_failNextOpen(std::make_shared<bool>(false))
{
}

std::vector<CameraImage> FileCameraService::framesFromImages(const QStringList &paths, const QString &format)
{
    const bool bgra = format == QLatin1String("BGRA");
    std::vector<CameraImage> frames;
    for (const QString &path : paths) {
        const cv::Mat bgr = face_detection_tflite::readBgrImage(path);
        if (bgr.empty())
            fail(QStringLiteral("Cannot read the picture ") + QDir::toNativeSeparators(path));
        cv::Mat four;
        cv::cvtColor(bgr, four, bgra ? cv::COLOR_BGR2BGRA : cv::COLOR_BGR2RGBA);
        frames.push_back(CameraImage{
            bgra ? QStringLiteral("BGRA") : QStringLiteral("RGBA"),
            bgr.cols,
            bgr.rows,
            {{QByteArray(reinterpret_cast<const char *>(four.data), static_cast<qsizetype>(four.total() * 4)), 4, bgr.cols * 4}}});
    }
    return frames;
}

std::vector<CameraImage> FileCameraService::framesFromVideo(const QString &path, int maxFrames)
{
    AVFormatContext *rawFormat = nullptr;
    if (avformat_open_input(&rawFormat, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        fail(QStringLiteral("Cannot open the video ") + QDir::toNativeSeparators(path));
    // Ownership begins only here, since avformat_open_input frees the context itself when it
    // fails.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        fail(QStringLiteral("Cannot read the video's streams"));
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr)
        fail(QStringLiteral("The file holds no video stream it can decode"));
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0)
        fail(QStringLiteral("Cannot open the video decoder"));
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::vector<CameraImage> frames;
    auto drain = [&]() {
        // One packet can yield no frame or several, so frames are taken until the decoder has none
        // ready or the limit is reached.
        while (static_cast<int>(frames.size()) < maxFrames && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            frames.push_back(imageOf(frame.get()));
            av_frame_unref(frame.get());
        }
    };
    while (static_cast<int>(frames.size()) < maxFrames && av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(decoder.get(), packet.get()) == 0)
            drain();
        // Each successful read hands out a new reference, so packets of other streams, such as
        // sound, must be released as well.
        av_packet_unref(packet.get());
    }
    // The decoder may still hold frames back for reordering; a null packet ends the input and lets
    // the last drain() fetch them, up to the limit.
    avcodec_send_packet(decoder.get(), nullptr); // flush
    drain();
    if (frames.empty())
        fail(QStringLiteral("The video has no frames"));
    return frames;
}

void FileCameraService::show(std::vector<CameraImage> frames)
{
    if (frames.empty())
        throw CameraException(QStringLiteral("FileCameraError"), QStringLiteral("The file camera has no frames to show"));
    // The old list is replaced, not altered, so a controller still delivering from it keeps valid
    // frames. Raising the generation is what makes controllers start over.
    m_reel->frames = std::make_shared<const std::vector<CameraImage>>(std::move(frames));
    ++m_reel->generation;
}

QCoro::Task<std::vector<CameraDescription>> FileCameraService::availableCameras()
{
    std::vector<CameraDescription> cameras;
    if (!m_reel->frames->empty())
        cameras.push_back(CameraDescription{QStringLiteral("file-camera"), m_name});
    co_return cameras;
}

std::unique_ptr<CameraController> FileCameraService::createController(const CameraDescription &, ResolutionPreset, bool)
{
    // Description, resolution and audio are ignored: every controller plays the same reel at the
    // service's rate, but keeps its own position.
    return std::make_unique<FileCameraController>(m_reel, m_framesPerSecond, m_open, m_failNextOpen);
}

} // namespace tolvic
