#pragma once

#include "backend/database/live_query.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tolvic {

class MessageReads;
class MessageRepository;

// Burns a message in the background. The burn runs to its end when the message leaves the
// screen: it belongs to the application, not to the bubble that asked for it.
void burnMessageInBackground(const std::shared_ptr<MessageRepository> &messages, const QString &messageId);

// Base of the view models of a bubble that follows one row of its message: the message id is
// taken once, before the bubble is complete; the row's live query starts then and stops on close;
// the bubble's countdown burns the message.
class MessageRowViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ANONYMOUS
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)

public:
    ~MessageRowViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    QString messageId() const { return m_messageId; }
    // Taken once, before the view model starts.
    void setMessageId(const QString &id);
    // Starts the live query (QML does this when the bubble is complete); nothing without an id.
    void start();

    // The burn countdown reached zero: the message burns.
    Q_INVOKABLE void onExpired();

signals:
    void messageIdChanged();

protected:
    explicit MessageRowViewModel(QObject *parent);

    // Follows the message's row; called once, by start().
    virtual LiveQuery watch(MessageReads &reads) = 0;
    // Nobody is signed in, so there is no row to follow.
    virtual void onUnreadable() {}
    void onClose() override;

private:
    QString m_messageId;
    bool m_started = false;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    LiveQuery m_query;
};

} // namespace tolvic
