#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"
#include "ui/conversation/message_item.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;
class UserRepository;

// What a request bubble shows: the row, whether the signed-in user may answer, its two lines and
// the file name. `unavailable`: the request names a message of another conversation, a message
// that is no attachment, or the requester's own message; it shows no texts and cannot be answered.
struct RequestMessageState {
    std::optional<RequestMessage> request;
    bool canRespond = false;
    std::optional<QString> title;
    std::optional<QString> subtitle;
    std::optional<QString> filename;
    bool unavailable = false;
    bool operator==(const RequestMessageState &) const = default;
};

// What the request row, the message and the rows around it say; the texts follow from it alone.
struct RequestFacts {
    RequestMessage request;
    // Requester's full name, trimmed; none without a user row.
    std::optional<QString> requesterName;
    std::optional<Message> referenced;
    std::optional<AttachmentMessage> attachment;
    // The request's own message: its sender is the requester.
    Message message;
    QString me;
};

// A save request for a protected attachment, or the answer to it: follows the request row and
// lets the attachment's owner accept or decline (one answer at a time).
class RequestMessageViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(tolvic::MessageItem message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool hasRequest READ hasRequest NOTIFY stateChanged)
    Q_PROPERTY(bool canRespond READ canRespond NOTIFY stateChanged)
    Q_PROPERTY(bool showsButtons READ showsButtons NOTIFY stateChanged)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY stateChanged)
    Q_PROPERTY(bool isAnswering READ isAnswering NOTIFY isAnsweringChanged)

public:
    explicit RequestMessageViewModel(QObject *parent = nullptr);
    ~RequestMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    MessageItem message() const { return m_message; }
    // Taken once, before the bubble is complete.
    void setMessage(const MessageItem &message);
    void start();

    const RequestMessageState &state() const { return m_state; }
    bool hasRequest() const { return m_state.request.has_value(); }
    bool canRespond() const { return m_state.canRespond; }
    // Accept and Decline: a request to save that the signed-in user may answer.
    bool showsButtons() const;
    bool unavailable() const { return m_state.unavailable; }
    QString title() const { return m_state.title.value_or(QString()); }
    QString subtitle() const { return m_state.subtitle.value_or(QString()); }
    bool isAnswering() const { return m_answering; }

    // Sends the owner's answer; nothing unless the state allows it and no answer is on its way.
    Q_INVOKABLE void onAccept();
    Q_INVOKABLE void onDecline();

    // The state the facts give.
    static RequestMessageState stateFor(const RequestFacts &facts);

    // Used by the running tasks.
    void takeFacts(int version, std::optional<RequestFacts> facts);
    void finishAnswer();

signals:
    void messageChanged();
    void stateChanged();
    void isAnsweringChanged();

protected:
    void onClose() override;

private:
    void onRow(std::optional<RequestMessage> row);
    void answer(bool accept);

    MessageItem m_message;
    bool m_started = false;
    bool m_answering = false;
    int m_version = 0;
    RequestMessageState m_state;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    std::shared_ptr<UserRepository> m_users;
    QString m_me;
    LiveQuery m_query;
};

} // namespace tolvic
