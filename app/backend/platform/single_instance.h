#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QLocalServer;

namespace tolvic {

// A later start could not reach the running program: it is alive (it holds the instance lock) but
// did not take the arguments in time, or they are too long to hand over. Nothing of the running
// program was touched.
class SingleInstanceError : public TextException {
public:
    using TextException::TextException;
};

// One running program per user session: the running one holds an exclusive lock on
// "<socket path>.lock" for as long as it lives and listens on a local socket in the
// application-support directory (mode 0600); a later start hands its arguments over that socket
// and ends. A socket file is removed only by a start that holds the lock, so a live program's
// socket is never taken away, however busy that program is.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first one and now listens; false when the running instance
    // took `arguments`. Throws SingleInstanceError when a running instance holds the lock but did
    // not answer within `timeoutMs` (busy, stopped, or still starting), or when the hand-over
    // message would be longer than kMaxMessageBytes.
    bool claimOrHandOver(const QStringList &arguments, int timeoutMs = kHandOverTimeoutMs);

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    static constexpr int kHandOverTimeoutMs = 10000;

    // The hand-over message: one line of JSON, an array of texts.
    static QByteArray encodeMessage(const QStringList &arguments);
    // The arguments of one message line (with or without its line break), or nothing when it is
    // not a JSON array of texts or is longer than kMaxMessageBytes.
    static std::optional<QStringList> decodeMessage(const QByteArray &line);

Q_SIGNALS:
    // Arguments of a later start, in UTF-8 as it was given them.
    void argumentsReceived(const QStringList &arguments);

private:
    enum class HandOver { taken, notListening, noAnswer };
    enum class Lock { taken, heldElsewhere, unavailable };

    Lock takeLock();
    HandOver handOver(const QByteArray &message, int timeoutMs);
    bool listen();
    void onNewConnection();

    QString m_socketPath;
    QFile m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace tolvic
