#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;

// The GIF row of a message; absent at first and when none exists.
struct GiphyMessageState {
    std::optional<GiphyMessage> giphy;
    bool operator==(const GiphyMessageState &) const = default;
};

// The location row of a message; absent at first and when none exists.
struct LocationMessageState {
    std::optional<MyLocationMessage> location;
    bool operator==(const LocationMessageState &) const = default;
};

// The GIF bubble's view model: follows the message's GIF row live and gives the GIF's media
// address under the configured media base (none for an id that is not a GIF id); the bubble
// burns the message when its countdown ends.
class GiphyMessageViewModel : public ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool hasRow READ hasRow NOTIFY stateChanged)
    Q_PROPERTY(QString giphyId READ giphyId NOTIFY stateChanged)
    // Empty when the row is missing or its id cannot name a GIF.
    Q_PROPERTY(QUrl mediaUrl READ mediaUrl NOTIFY stateChanged)

public:
    explicit GiphyMessageViewModel(QObject *parent = nullptr);
    ~GiphyMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    QString messageId() const { return m_messageId; }
    // Taken once, before the view model starts.
    void setMessageId(const QString &id);
    void start();

    const GiphyMessageState &state() const { return m_state; }
    bool hasRow() const { return m_state.giphy.has_value(); }
    QString giphyId() const { return m_state.giphy ? m_state.giphy->giphy : QString(); }
    QUrl mediaUrl() const;

    Q_INVOKABLE void onExpired();

signals:
    void messageIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    QString m_messageId;
    bool m_started = false;
    GiphyMessageState m_state;
    QString m_mediaBase;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    LiveQuery m_query;
};

// The location bubble's view model: follows the message's location row live. A point that is
// not finite or out of range is not shown (`isValid` false) and causes no tile request.
class LocationMessageViewModel : public ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool hasRow READ hasRow NOTIFY stateChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY stateChanged)
    Q_PROPERTY(double latitude READ latitude NOTIFY stateChanged)
    Q_PROPERTY(double longitude READ longitude NOTIFY stateChanged)

public:
    explicit LocationMessageViewModel(QObject *parent = nullptr);
    ~LocationMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override { start(); }

    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id);
    void start();

    const LocationMessageState &state() const { return m_state; }
    bool hasRow() const { return m_state.location.has_value(); }
    bool isValid() const;
    double latitude() const { return isValid() ? m_state.location->lat : 0; }
    double longitude() const { return isValid() ? m_state.location->lon : 0; }

    Q_INVOKABLE void onExpired();

signals:
    void messageIdChanged();
    void stateChanged();

protected:
    void onClose() override;

private:
    QString m_messageId;
    bool m_started = false;
    LocationMessageState m_state;
    std::shared_ptr<MessageReads> m_reads;
    std::shared_ptr<MessageRepository> m_messages;
    LiveQuery m_query;
};

} // namespace tolvic
