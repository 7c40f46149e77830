#pragma once

#include "ui/call/web_view_window.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

// A web-view window run by the call-window helper program ("tolvic_call_window", beside this
// program): Qt WebEngine stays out of this process. The two speak one JSON object per line
// over the helper's standard input and output. The window lives as long as the helper; the
// helper ends when the window closes or when its input ends.
class CallWindowProcess final : public WebViewWindow {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kStartTimeout{30};
    static constexpr std::chrono::seconds kCloseTimeout{5};
    // A longer line from the helper is dropped unread (a page message is far shorter).
    static constexpr qsizetype kMaxLineLength = 1024 * 1024;

    CallWindowProcess();
    ~CallWindowProcess() override;

    // Starts the helper and opens its window; fails when either does not happen.
    QCoro::Task<> start(QString program, WebViewWindowConfiguration configuration);

    QCoro::Task<> addScriptToExecuteOnDocumentCreated(QString script) override;
    QCoro::Task<> launch(QString url) override;
    QCoro::Task<> show() override;
    QCoro::Task<> evaluateJavaScript(QString script) override;
    QCoro::Task<> close() override;

    // The helper's process id (0 when it does not run).
    qint64 processId() const;

private:
    struct Reply;
    struct ReplyAwaiter;

    QCoro::Task<> request(QJsonObject message);
    void send(const QJsonObject &message);
    void onOutput();
    void onLine(const QByteArray &line);
    void onFinished();
    void failAll(const QString &reason);

    QProcess m_process;
    QByteArray m_buffer;
    bool m_skippingLine = false;
    int m_nextId = 1;
    std::map<int, std::shared_ptr<Reply>> m_replies;
    // close() calls waiting for the helper to end.
    std::vector<std::shared_ptr<Reply>> m_exitWaiters;
    bool m_closedEmitted = false;
};

// Makes CallWindowProcess windows from the helper program beside this program, or the one given
// (test programs point at their build).
class CallWindowProcessService final : public WebViewWindowService {
public:
    CallWindowProcessService();
    explicit CallWindowProcessService(QString program);

    // The helper program its windows run.
    QString program() const { return m_program; }

    bool isRuntimeAvailable() const override;
    QCoro::Task<std::shared_ptr<WebViewWindow>> createWindow(WebViewWindowConfiguration configuration) override;

private:
    QString m_program;
};

} // namespace tolvic
