#pragma once

#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

struct ConversationEntry;

// What one tile of the conversation list shows.
struct ConversationTileData {
    QString conversationId;
    QString title;
    std::int64_t unreadCount = 0;
    ConversationType conversationType = ConversationType::oneToOne;
    std::optional<QString> logoId;
    std::optional<QString> otherUserId;
    std::optional<bool> lastMessageIsSent;
    std::optional<bool> lastMessageIsRead;
    std::optional<Timestamp> lastMessageTime;

    bool operator==(const ConversationTileData &) const = default;
    QString toString() const;
};

// load(conversationId), updated(data) or errorOccurred(error).
struct ConversationTileEvent {
    enum Kind { load, updated, errorOccurred };
    Kind kind = load;
    QString conversationId;
    ConversationTileData data;
    QString error;

    static ConversationTileEvent loadEvent(QString conversationId) { return {load, std::move(conversationId), {}, {}}; }
    static ConversationTileEvent updatedEvent(ConversationTileData data) { return {updated, {}, std::move(data), {}}; }
    static ConversationTileEvent errorEvent(QString error) { return {errorOccurred, {}, {}, std::move(error)}; }
    bool operator==(const ConversationTileEvent &) const = default;
    QString toString() const;
};

// initial(), loading(), loaded(data) or error(message).
struct ConversationTileState {
    enum Kind { initial, loading, loaded, error };
    Kind kind = initial;
    ConversationTileData data;
    QString message;

    bool operator==(const ConversationTileState &) const = default;
    QString toString() const;
};

// The status icon of a tile: none, sent or read.
enum class MessageStatus { none, sent, read };

// The view model of one conversation tile: it shows the list's row of its conversation (`row`,
// handed in again whenever the list reads a change of it) and reads nothing of its own. Without
// a row it stays loading.
class ConversationTileViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationIdChanged)
    Q_PROPERTY(QVariant row READ row WRITE setRow NOTIFY rowChanged)
    Q_PROPERTY(int stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY stateChanged)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY stateChanged)
    Q_PROPERTY(bool isGroup READ isGroup NOTIFY stateChanged)
    Q_PROPERTY(QString logoId READ logoId NOTIFY stateChanged)
    Q_PROPERTY(bool hasLogo READ hasLogo NOTIFY stateChanged)
    Q_PROPERTY(QString otherUserId READ otherUserId NOTIFY stateChanged)
    Q_PROPERTY(int messageStatus READ messageStatusValue NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)

public:
    explicit ConversationTileViewModel(QObject *parent = nullptr);
    ~ConversationTileViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    // Taken once; the tile belongs to its conversation for its whole life.
    void setConversationId(const QString &id);
    QVariant row() const { return m_row ? QVariant::fromValue(*m_row) : QVariant(); }
    // The list's row of the conversation (a ConversationTileData); anything else is ignored.
    void setRow(const QVariant &row);
    void setRowData(const ConversationTileData &row);
    // Starts the tile (the load event); QML does this when the tile is complete.
    void start();
    void add(const ConversationTileEvent &event);

    const ConversationTileState &state() const { return m_state; }
    int stateKind() const { return int(m_state.kind); }
    QString title() const { return m_state.data.title; }
    int unreadCount() const { return int(m_state.data.unreadCount); }
    QString badgeText() const;
    bool isGroup() const { return m_state.data.conversationType == ConversationType::group; }
    QString logoId() const { return m_state.data.logoId.value_or(QString()); }
    bool hasLogo() const { return m_state.data.logoId.has_value(); }
    QString otherUserId() const { return m_state.data.otherUserId.value_or(QString()); }
    MessageStatus messageStatus() const;
    int messageStatusValue() const { return int(messageStatus()); }
    QString errorMessage() const { return m_state.message; }

    // What a tile shows of the list's row.
    static ConversationTileData dataOf(const ConversationEntry &entry);
    // The status icon for the newest message's flags.
    static MessageStatus statusFor(const std::optional<bool> &lastMessageIsSent, const std::optional<bool> &lastMessageIsRead);

signals:
    void conversationIdChanged();
    void rowChanged();
    void stateChanged();

private:
    void emitState(ConversationTileState next);
    void onLoad(const QString &conversationId);
    void publish();

    QString m_conversationId;
    bool m_started = false;
    ConversationTileState m_state;
    std::optional<ConversationTileData> m_row;
};

} // namespace tolvic

Q_DECLARE_METATYPE(tolvic::ConversationTileData)
