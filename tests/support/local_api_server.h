#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace tolvic::test {

// Runs the local API server (testing/server/server.js) as a child process on a free loopback
// port with its control interface enabled, and wraps the control calls. The process stops when
// the object is destroyed. Control calls block in a nested event loop and throw
// std::runtime_error when the server refuses them.
class LocalApiServer {
public:
    struct Options {
        int accessTokenLifetimeSec = 0; // 0: the server's default
        bool demo = false;
        int port = 0; // 0: a free port
    };

    LocalApiServer();
    explicit LocalApiServer(Options options);
    ~LocalApiServer();

    LocalApiServer(const LocalApiServer &) = delete;
    LocalApiServer &operator=(const LocalApiServer &) = delete;

    // Starts node and waits until the server listens. Answers false, with the reason in
    // `errorText()`, when node, the server script or its npm packages are missing.
    bool start(int timeoutMs = 15000);
    // Uses a server started elsewhere (the end-to-end tests' fixture) on 127.0.0.1:`port`;
    // stop() then only lets go of it.
    void attach(int port);
    void stop();
    bool isRunning() const;
    QString errorText() const { return m_error; }

    QUrl baseUrl() const;     // http://127.0.0.1:<port>
    QUrl graphqlUrl() const;  // <base>/graphql
    QUrl realtimeUrl() const; // ws://127.0.0.1:<port>/realtime

    // The directory of the server (server.js).
    static QString serverDir();

    // Control interface.
    QJsonObject seed(const QJsonObject &data);
    // Queues one event of `type` for a device; `payload` is sent as its JSON text.
    QJsonObject injectEvent(const QString &deviceId, const QString &type, const QJsonObject &payload);
    // The next `count` calls of `operation` ("*" for any) answer a server error with this
    // extensions message and, when not empty, reason.
    void failNext(const QString &operation, int count, const QString &message, const QString &reason = {});
    // The next `count` requests of `operation` lose their connection without an answer. Qt
    // resends a request once when that happens, so one failing call needs a count of 2.
    void dropNext(const QString &operation, int count = 1);
    // The next `count` requests of `operation` get {"data": data} as their answer, for the
    // operations the server does not serve itself; requests are still validated first.
    void respondNext(const QString &operation, int count, const QJsonObject &data);
    // Any rule the control interface accepts (status, delayMs, errors, …).
    void armRule(const QJsonObject &rule);
    QJsonArray requestLog();
    void clearRequestLog();
    void reset();
    QJsonObject state();
    // Ends the device's realtime sockets: abruptly (code 0, as a lost network) or with a close code.
    int dropSockets(const QString &deviceId, int closeCode = 0, const QString &reason = {});
    // Sends one text frame, exactly as given, on the device's realtime sockets; answers how many.
    int sendFrame(const QString &deviceId, const QString &text);
    // The next `count` realtime handshakes are answered with `status` instead of an upgrade.
    void refuseSockets(int count, int status = 503);
    // Every realtime handshake is refused from now until acceptSockets(), which answers how many
    // were refused meanwhile.
    void holdSocketsDown();
    int acceptSockets();
    // How many realtime sockets of the device are open.
    int connectedSockets(const QString &deviceId);
    // A token pair for a seeded user (and device), with optional lifetimes in seconds (0: the
    // server's; negative: already expired).
    QJsonObject mintTokens(const QString &userId, const QString &deviceId = {}, int accessLifetimeSec = 0, int refreshLifetimeSec = 0);
    // The user's (device's) access tokens issued so far, and with `refresh` the refresh tokens,
    // count as expired on the server from now on.
    void expireTokens(const QString &userId, const QString &deviceId = {}, bool refresh = false);

    // One control call: method "GET", "POST" or "DELETE", route below /__control/.
    QJsonObject control(const QByteArray &method, const QString &route, const QJsonObject &body = {});

private:
    Options m_options;
    std::unique_ptr<QProcess> m_process;
    QTemporaryDir m_dir;
    QNetworkAccessManager m_network;
    int m_port = 0;
    bool m_attached = false;
    QString m_error;
};

} // namespace tolvic::test
