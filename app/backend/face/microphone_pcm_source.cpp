/*
 * Records from the default audio input on a dedicated thread and passes whole PCM frames to a C
 * callback. The outer object may be called from other threads: it forwards start and stop to the
 * reader that lives on the microphone thread and waits for them to finish. The sink runs on that
 * thread too, so a stop that has returned cannot overlap a delivery.
 */
#include "backend/face/microphone_pcm_source.h"

#include "backend/logger.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <tolvic_native.h>

namespace tolvic {

// Lives on the microphone thread; everything of Qt Multimedia is made and used there.
class MicrophonePcmSource::Reader : public QObject {
public:
    // Starting again replaces the earlier recording: the old source and sink are dropped first,
    // even when the new start then fails.
    int32_t start(tolvic_native_pcm_sink_fn sink, void *sinkContext)
    {
        stop();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) {
            logger().w(QStringLiteral("No audio input device"));
            return -1;
        }
        QAudioFormat format;
        format.setSampleRate(kSampleRate);
        format.setChannelCount(kChannels);
        format.setSampleFormat(QAudioFormat::Int16);
        m_audio = std::make_unique<QAudioSource>(device, format);
        QIODevice *input = m_audio->start();
        if (!input || m_audio->error() != QAudio::NoError) {
            logger().w(QStringLiteral("The audio input did not open"), QString::number(m_audio ? int(m_audio->error()) : -1));
            m_audio.reset();
            return -1;
        }
        // The sink and device are in place before the signal is connected, because a delivery that
        // lacks either one returns without reading.
        m_sink = sink;
        m_sinkContext = sinkContext;
        m_input = input;
        connect(input, &QIODevice::readyRead, this, [this] { deliver(); });
        return 0;
    }

    void stop()
    {
        // The device belongs to the audio source and dies with it, so it is disconnected before
        // the source is reset.
        if (m_input)
            QObject::disconnect(m_input, nullptr, this, nullptr);
        if (m_audio)
            m_audio->stop();
        m_audio.reset();
        m_input = nullptr;
        m_sink = nullptr;
        m_sinkContext = nullptr;
        m_pending.clear();
    }

private:
    void deliver()
    {
        if (!m_input || !m_sink)
            return;
        m_pending += m_input->readAll();
        constexpr qsizetype kFrameBytes = qsizetype(sizeof(int16_t)) * kChannels;
        // Only whole frames go out; a partial one waits for the next read. With 2-byte frames, 7
        // pending bytes give 3 frames and leave 1 byte.
        const qsizetype frames = m_pending.size() / kFrameBytes;
        if (frames == 0)
            return;
        m_sink(m_sinkContext, reinterpret_cast<const int16_t *>(m_pending.constData()), static_cast<int32_t>(frames));
        m_pending.remove(0, frames * kFrameBytes);
    }

    std::unique_ptr<QAudioSource> m_audio;
    QIODevice *m_input = nullptr;
    tolvic_native_pcm_sink_fn m_sink = nullptr;
    void *m_sinkContext = nullptr;
    QByteArray m_pending;
};

MicrophonePcmSource::MicrophonePcmSource()
    : m_source(std::make_unique<tolvic_native_pcm_source>())
{
    m_thread.setObjectName(QStringLiteral("Microphone"));
    // It has no parent, since a QObject with one cannot change threads; the thread's end deletes
    // it.
    m_reader = new Reader;
    m_reader->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_reader, &QObject::deleteLater);
    m_thread.start();
    m_source->context = this;
    m_source->sample_rate = kSampleRate;
    m_source->channels = kChannels;
    // Lambdas without captures convert to plain C function pointers, so the object travels as the
    // context.
    m_source->start = [](void *context, tolvic_native_pcm_sink_fn sink, void *sinkContext) -> int32_t {
        return static_cast<MicrophonePcmSource *>(context)->start(sink, sinkContext);
    };
    m_source->stop = [](void *context) { static_cast<MicrophonePcmSource *>(context)->stop(); };
}

MicrophonePcmSource::~MicrophonePcmSource()
{
    // Stopping needs the thread's event loop, so it comes before quit.
    stop();
    m_thread.quit();
    m_thread.wait();
}

MicrophonePcmSource &MicrophonePcmSource::instance()
{
    static MicrophonePcmSource microphone;
    return microphone;
}

int32_t MicrophonePcmSource::start(tolvic_native_pcm_sink_fn sink, void *sinkContext)
{
    int32_t status = -1;
    // A blocking queued call to one's own thread would deadlock, so calls already on the
    // microphone thread go straight through.
    if (QThread::currentThread() == &m_thread)
        return m_reader->start(sink, sinkContext);
    QMetaObject::invokeMethod(
        m_reader, [&] { status = m_reader->start(sink, sinkContext); }, Qt::BlockingQueuedConnection);
    return status;
}

void MicrophonePcmSource::stop()
{
    // Without a running thread, nothing would pick up the blocking call below.
    if (!m_thread.isRunning())
        return;
    if (QThread::currentThread() == &m_thread) {
        m_reader->stop();
        return;
    }
    QMetaObject::invokeMethod(
        m_reader, [this] { m_reader->stop(); }, Qt::BlockingQueuedConnection);
}

} // namespace tolvic
