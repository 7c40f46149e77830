#include "backend/graphql/transfer_watch.h"

#include <algorithm>

namespace tolvic {

namespace {

double seconds(std::chrono::milliseconds duration)
{
    return double(duration.count()) / 1000.0;
}

} // namespace

TransferWatch::TransferWatch(Limits limits, qint64 requestBytes, std::chrono::milliseconds now)
    : m_limits(limits)
    , m_requestBytes(requestBytes)
    , m_start(now)
{
    m_samples.push_back({now, 0});
}

void TransferWatch::sent(qint64 sent, std::chrono::milliseconds now)
{
    if (m_answerBegan || sent <= m_sent)
        return;
    m_sent = sent;
    if (m_sent >= m_requestBytes && !m_handedOverAt)
        m_handedOverAt = now;
}

void TransferWatch::received(qint64 received, std::chrono::milliseconds now)
{
    if (!m_answerBegan) {
        m_answerBegan = true;
        // The answer's pace is judged from its beginning, apart from the hand-over's.
        m_samples.assign(1, {now, 0});
    }
    m_received = std::max(m_received, received);
}

std::chrono::milliseconds TransferWatch::answerWait() const
{
    if (m_limits.floor <= 0)
        return m_limits.idle;
    // The network's buffers may hold most of the request when its last byte is handed over (on a
    // busy link they took it far faster than the link carries it): at the floor's pace, the
    // slowest link that is waited for, it has arrived by then.
    return m_limits.idle + std::chrono::milliseconds(m_requestBytes * 1000 / m_limits.floor);
}

bool TransferWatch::tooSlowOverWindow(std::chrono::milliseconds now)
{
    if (m_limits.floor <= 0)
        return false;
    const qint64 moved = m_answerBegan ? m_received : m_sent;
    m_samples.push_back({now, moved});
    while (m_samples.size() > 2 && m_samples[1].at <= now - m_limits.window)
        m_samples.pop_front();
    const qint64 span = (now - m_samples.front().at).count();
    if (span < m_limits.window.count())
        return false;
    const qint64 brought = moved - m_samples.front().bytes;
    return brought * 1000 < qint64(m_limits.floor) * span;
}

TransferWatch::Verdict TransferWatch::check(std::chrono::milliseconds now)
{
    if (m_verdict != Verdict::going)
        return m_verdict;
    if (m_answerBegan) {
        if (tooSlowOverWindow(now))
            m_verdict = Verdict::answerTooSlow;
    } else if (m_handedOverAt) {
        if (now - *m_handedOverAt >= answerWait())
            m_verdict = Verdict::noAnswer;
    } else if (m_sent == 0) {
        // Nothing was handed over: nothing moves (a connection that is never made).
        if (now - m_start >= m_limits.idle)
            m_verdict = Verdict::sendingStalled;
    } else if (tooSlowOverWindow(now)) {
        // The hand-over moves: on a busy link it may pause for seconds while other traffic goes
        // first, so it is judged by its pace over the window alone.
        m_verdict = Verdict::sendingTooSlow;
    }
    return m_verdict;
}

QString TransferWatch::describe(Verdict verdict) const
{
    switch (verdict) {
    case Verdict::sendingStalled:
        return QStringLiteral("Nothing of the request could be sent for %1 seconds").arg(seconds(m_limits.idle));
    case Verdict::sendingTooSlow:
        return QStringLiteral("The request went out slower than %1 bytes a second for %2 seconds")
            .arg(m_limits.floor)
            .arg(seconds(m_limits.window));
    case Verdict::noAnswer:
        return QStringLiteral("The server sent nothing for %1 seconds after the request was sent").arg(seconds(answerWait()));
    case Verdict::answerTooSlow:
        return QStringLiteral("The server's answer came slower than %1 bytes a second for %2 seconds")
            .arg(m_limits.floor)
            .arg(seconds(m_limits.window));
    case Verdict::going:
        break;
    }
    return {};
}

} // namespace tolvic
