/*
 * Decides whether this process becomes the running instance or passes its arguments to the one
 * that already is. The lock file beside the socket path settles it: its holder listens on the
 * socket and may remove a leftover socket file. A start that finds the lock held connects, sends
 * its arguments as one line of JSON and waits for "ok". It tries again while nobody listens,
 * because the holder may still be starting or about to end. On the listening side, onNewConnection
 * decodes the line, answers and emits argumentsReceived.
 */
#include "backend/platform/single_instance.h"

#include "backend/box/platform_file.h"
#include "backend/logger.h"
#include "backend/platform/private_files.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

namespace tolvic {

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_lock(m_socketPath + QStringLiteral(".lock"))
{
}

SingleInstance::~SingleInstance()
{
    // The server goes (and with it the socket file) before the lock that guards it.
    delete m_server;
    m_server = nullptr;
    m_lock.close();
}

QByteArray SingleInstance::encodeMessage(const QStringList &arguments)
{
    // Compact JSON escapes line breaks inside strings, so the one raw newline marks the end of the
    // message: the arguments a and b become ["a","b"] and a newline.
    return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QStringList> SingleInstance::decodeMessage(const QByteArray &line)
{
    // The newline counts here as it does for the sender, so a message of exactly kMaxMessageBytes
    // passes on both sides.
    if (line.size() > kMaxMessageBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const auto &value : document.array()) {
        // One element of another type rejects the whole list, so no argument is dropped silently.
        if (!value.isString())
            return std::nullopt;
        arguments.append(value.toString());
    }
    return arguments;
}

bool SingleInstance::claimOrHandOver(const QStringList &arguments, int timeoutMs)
{
    const QByteArray message = encodeMessage(arguments);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Tried again on every round: if the holder has ended meanwhile, this start takes its
        // place.
        const Lock lock = takeLock();
        if (lock == Lock::taken) {
            if (!listen())
                logger().w(QStringLiteral("Could not listen for later starts; starting on its own"));
            return true;
        }
        if (lock == Lock::unavailable) {
            // Without a lock file a live program cannot be told from a dead one: hand over when one
            // answers, else run alone and leave any socket file as it is.
            logger().w(QStringLiteral("Could not open the instance lock; starting on its own unless a running instance answers"));
            // Both notListening and noAnswer lead to running alone here; only an accepted message
            // ends this start.
            return message.size() > kMaxMessageBytes || handOver(message, timeoutMs) != HandOver::taken;
        }
        // A live program holds the lock: it is the running one.
        if (message.size() > kMaxMessageBytes) {
            throw SingleInstanceError(
                QStringLiteral("The arguments are too long to hand to the running Tolvic Desktop (%1 bytes, at most %2)")
                    .arg(message.size())
                    .arg(kMaxMessageBytes));
        }
        // The time limit covers all rounds together, so each hand-over gets only what is left of
        // it.
        const int left = std::max(1, timeoutMs - int(timer.elapsed()));
        switch (handOver(message, left)) {
        case HandOver::taken:
            return false;
        case HandOver::noAnswer:
            // Not tried again, because the running program may have read the message already and
            // would then get the arguments twice. The seconds are rounded up: 1500 ms reads as 2
            // s.
            throw SingleInstanceError(
                QStringLiteral("Tolvic Desktop is running but did not answer within %1 s; try again").arg((timeoutMs + 999) / 1000));
        case HandOver::notListening:
            break;
        }
        // It is starting (the lock taken, not listening yet) or ending: look again shortly.
        if (timer.elapsed() >= timeoutMs)
            throw SingleInstanceError(
                QStringLiteral("Tolvic Desktop is running but could not be reached within %1 s; try again").arg((timeoutMs + 999) / 1000));
        QThread::msleep(50);
    }
}

SingleInstance::Lock SingleInstance::takeLock()
{
    // Between calls m_lock is open only while this process holds the lock, which is why a failed
    // attempt closes it again below.
    if (m_lock.isOpen())
        return Lock::taken;
    if (!PrivateFiles::open(m_lock, QIODevice::ReadWrite))
        return Lock::unavailable;
    if (PlatformFile::tryLockExclusive(m_lock))
        return Lock::taken;
    m_lock.close();
    return Lock::heldElsewhere;
}

SingleInstance::HandOver SingleInstance::handOver(const QByteArray &message, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Never below 1 ms, because Qt's wait functions take -1 as no limit: with 200 ms allowed and
    // 201 gone, the result is 1, not -1.
    const auto left = [&] { return std::max(1, timeoutMs - int(timer.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(left()))
        return HandOver::notListening;
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        // One wait may cover only part of the message, hence the loop.
        if (!socket.waitForBytesWritten(left()))
            return HandOver::noAnswer;
    }
    // The running program answers once it has taken the arguments.
    while (!socket.canReadLine()) {
        // The elapsed time is tested separately because left() never reaches zero: bytes trickling
        // in without a newline could otherwise keep the loop going past the limit.
        if (timer.elapsed() >= timeoutMs || !socket.waitForReadyRead(left()))
            return HandOver::noAnswer;
    }
    return socket.readLine().trimmed() == "ok" ? HandOver::taken : HandOver::noAnswer;
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        // This process holds the lock, so no live program listens there: the socket file was
        // left by one that ended without removing it.
        if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
            QLocalServer::removeServer(m_socketPath);
            if (!m_server->listen(m_socketPath)) {
                delete m_server;
                m_server = nullptr;
                return false;
            }
        } else {
            delete m_server;
            m_server = nullptr;
            return false;
        }
    }
    QFile::setPermissions(m_socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line may arrive in pieces, and readyRead comes again for the rest. The size check
            // bounds what a peer can pile up without ever sending a newline.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageBytes)
                    socket->abort();
                return;
            }
            // Reads up to one byte past the limit, so that an oversized line is still too long for
            // decodeMessage and is refused, not parsed cut short.
            const auto arguments = decodeMessage(socket->readLine(kMaxMessageBytes + 1));
            if (!arguments) {
                logger().w(QStringLiteral("Ignored a malformed hand-over from another start"));
                socket->abort();
                return;
            }
            // Answered and flushed before the signal is emitted, so that slow receivers do not
            // make the other start run out of time.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT argumentsReceived(*arguments);
        });
    }
}

} // namespace tolvic
