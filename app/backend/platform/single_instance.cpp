#include "backend/platform/single_instance.h"

#include "backend/logger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <optional>

namespace tolvic {

namespace {

QByteArray encode(const QStringList &arguments)
{
    return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
}

// The arguments of a message, or nothing when it is not a JSON array of texts.
std::optional<QStringList> decode(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const auto &value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        arguments.append(value.toString());
    }
    return arguments;
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claimOrHandOver(const QStringList &arguments, int timeoutMs)
{
    if (handOver(arguments, timeoutMs))
        return false;
    if (listen())
        return true;
    // Another start won the race for the socket meanwhile: it is the first one.
    if (handOver(arguments, timeoutMs))
        return false;
    logger().w(QStringLiteral("Could not claim or reach the running instance; starting on its own"));
    return true;
}

bool SingleInstance::handOver(const QStringList &arguments, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(encode(arguments));
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The first instance answers once it has taken the arguments.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        // A socket file left by a crashed instance: nobody answered on it, so it can go.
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
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageBytes)
                    socket->abort();
                return;
            }
            const auto arguments = decode(socket->readLine(kMaxMessageBytes));
            if (!arguments) {
                logger().w(QStringLiteral("Ignored a malformed hand-over from another start"));
                socket->abort();
                return;
            }
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT argumentsReceived(*arguments);
        });
    }
}

} // namespace tolvic
