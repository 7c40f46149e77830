#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace tolvic {

// The one rule that decides when a single request has failed on the link. It watches one request
// from the moment it is sent to the end of its answer and keeps nothing from other requests:
//
// - Once the first bytes of the request were handed over to the network, and once its answer
//   began, bytes move: every span of `window` must bring `floor` bytes a second (the low-speed
//   limit), however long the pauses between them. Before anything was handed over (a connection
//   that is never made), `idle` ends it (the idle limit).
// - Between the last byte handed over and the first of the answer nothing moves: the answer may
//   take `idle` to begin, plus the time the floor needs to carry the request. The network's
//   buffers may still hold most of it (on a busy link they take it in far faster than the link
//   carries it, so the pace of the hand-over tells little); at the floor, the slowest link that is
//   waited for, it has arrived by then. This depends on this request's size alone: a sync request
//   of a few KiB is given up after 5 to 9 s, every time.
// - An answer that began is judged by its pace over the window, not by seconds of silence: a stall
//   shorter than a window costs nothing, a server that dribbles is given up after one window.
//
// The watch is driven by what the transport reports and by `check`, called on a short period.
class TransferWatch {
public:
    struct Limits {
        std::chrono::milliseconds idle{5000};
        // Bytes a second over each span of `window`; 0: no floor (the idle limit alone).
        qsizetype floor = 1024;
        std::chrono::milliseconds window{10000};
    };

    enum class Verdict {
        going,
        // Nothing of the request could be handed over in `idle`.
        sendingStalled,
        // The hand-over brought less than the floor's share over a window.
        sendingTooSlow,
        // The answer did not begin in the time it was given.
        noAnswer,
        // The answer that began brought less than the floor's share over a window.
        answerTooSlow,
    };

    TransferWatch(Limits limits, qint64 requestBytes, std::chrono::milliseconds now);

    // The transport handed `sent` bytes of the request over to the network so far.
    void sent(qint64 sent, std::chrono::milliseconds now);
    // The answer began (its headers or first bytes), and `received` bytes of its body arrived so far.
    void received(qint64 received, std::chrono::milliseconds now);
    // Whether the request goes on, judged at `now`; once not, the verdict stays.
    Verdict check(std::chrono::milliseconds now);

    bool answerBegan() const { return m_answerBegan; }
    bool handedOver() const { return m_handedOverAt.has_value(); }
    // How long after the last byte was handed over the answer may take to begin.
    std::chrono::milliseconds answerWait() const;
    const Limits &limits() const { return m_limits; }
    // The verdict as text, for the failure the caller reports.
    QString describe(Verdict verdict) const;

private:
    // Bytes moved in the phase being judged (the hand-over, then the answer) by then, sampled by
    // `check`; the first kept is the last at least a window back.
    struct Sample {
        std::chrono::milliseconds at;
        qint64 bytes;
    };
    bool tooSlowOverWindow(std::chrono::milliseconds now);

    Limits m_limits;
    qint64 m_requestBytes = 0;
    std::chrono::milliseconds m_start;
    qint64 m_sent = 0;
    std::optional<std::chrono::milliseconds> m_handedOverAt;
    bool m_answerBegan = false;
    qint64 m_received = 0;
    std::deque<Sample> m_samples;
    Verdict m_verdict = Verdict::going;
};

} // namespace tolvic
