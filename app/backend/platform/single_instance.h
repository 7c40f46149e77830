#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace tolvic {

// One running program per user session: a later start hands its arguments to the first over a
// local socket in the application-support directory (mode 0600) and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first one and now listens; false when a running instance
    // took `arguments`.
    bool claimOrHandOver(const QStringList &arguments, int timeoutMs = 2000);

    static constexpr qint64 kMaxMessageBytes = 64 * 1024;

Q_SIGNALS:
    // Arguments of a later start, in UTF-8 as it was given them.
    void argumentsReceived(const QStringList &arguments);

private:
    bool handOver(const QStringList &arguments, int timeoutMs);
    bool listen();
    void onNewConnection();

    QString m_socketPath;
    QLocalServer *m_server = nullptr;
};

} // namespace tolvic
