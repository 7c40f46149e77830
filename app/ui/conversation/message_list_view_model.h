#pragma once

#include "ui/media/media_saver.h"
#include <QUrl>

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/view_model.h"
#include "ui/conversation/message_item.h"
#include "ui/conversation/message_rows_model.h"

#include <QDate>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class MessageReads;
template<typename T>
class RowBatch;
class MessageRepository;

// The message list's own event and state types (the screen's view model has others of the same
// names).
namespace message_list {

// One entry of the list: a message, or the day its following (older) entries belong to.
struct MessageSection {
    enum class Kind { message, date };
    Kind kind = Kind::message;
    Message row;
    // Local midnight of the day (date entries).
    QDateTime date;

    static MessageSection ofMessage(Message row) { return {Kind::message, std::move(row), {}}; }
    static MessageSection ofDay(const QDate &day) { return {Kind::date, {}, QDateTime(day, QTime(0, 0), Qt::LocalTime)}; }
    // "m:" + the message id, or "d:" + the day.
    QString key() const;
    bool operator==(const MessageSection &) const = default;
};

struct MessagesState {
    std::vector<MessageSection> sections;
    bool operator==(const MessagesState &) const = default;
};

struct MessagesEvent {
    enum Kind { loadConversation, messagesUpdated, markAsRead, deleteMessage, requestToSaveMessage, saveMediaMessage };
    Kind kind = loadConversation;
    QString id; // conversation id (load) or message id
    std::vector<Message> messages;

    static MessagesEvent load(QString conversationId) { return {loadConversation, std::move(conversationId), {}}; }
    static MessagesEvent updated(std::vector<Message> messages) { return {messagesUpdated, {}, std::move(messages)}; }
    static MessagesEvent read(QString messageId) { return {markAsRead, std::move(messageId), {}}; }
    static MessagesEvent remove(QString messageId) { return {deleteMessage, std::move(messageId), {}}; }
    static MessagesEvent requestToSave(QString messageId) { return {requestToSaveMessage, std::move(messageId), {}}; }
    static MessagesEvent saveMedia(QString messageId) { return {saveMediaMessage, std::move(messageId), {}}; }
    bool operator==(const MessagesEvent &) const = default;
};

// Day sections of messages given newest first: the days in the order first met; per day its
// messages newest first, then the day's entry.
std::vector<MessageSection> buildSections(const std::vector<Message> &newestFirst);

} // namespace message_list

// The entries of the message list as rows, newest first.
class MessageSectionsModel : public tolvic::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by MessageListViewModel")

public:
    enum Role {
        KindRole = Qt::UserRole + 1, /**< "message" or "date". */
        KeyRole,                     /**< Stable key of the entry. */
        MessageRole,                 /**< The message (a MessageItem) of a message entry. */
        DateTextRole,                /**< The day header of a date entry ("05 January 2026"). */
    };

    explicit MessageSectionsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<message_list::MessageSection> &sections() const { return m_rows; }
    void apply(const std::vector<ListDiffStep> &steps, std::vector<message_list::MessageSection> next);

private:
    std::vector<message_list::MessageSection> m_rows;
};

// The view model of one conversation's message list: the conversation's messages, watched live
// from the newest back to a window that grows as the reader scrolls back (loadOlder), turned
// into day sections off the UI thread and shown through `model`; and the actions the rows ask
// for (read receipts, deletion, asking the sender to allow saving).
class MessageListViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the message list")
    Q_PROPERTY(tolvic::MessageSectionsModel *model READ model CONSTANT)
    // The rows the list shows: the sections, a long text's as a row for each piece of it.
    Q_PROPERTY(tolvic::MessageRowsModel *rows READ rows CONSTANT)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY stateChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded NOTIFY stateChanged)
    Q_PROPERTY(bool canLoadOlder READ canLoadOlder NOTIFY stateChanged)

public:
    static constexpr int kPageSize = 100;
    // Messages loaded past a message the list is taken back to, so that it is not the oldest row.
    static constexpr int kReachMargin = kPageSize / 4;

    explicit MessageListViewModel(QString conversationId, QObject *parent = nullptr);
    ~MessageListViewModel() override;

    void add(message_list::MessagesEvent event);
    const message_list::MessagesState &state() const { return m_state; }
    MessageSectionsModel *model() const { return m_model; }
    MessageRowsModel *rows() const { return m_rows; }
    bool isEmpty() const { return m_state.sections.empty(); }
    bool hasLoaded() const { return m_loaded; }
    // The window holds as many messages as it may: older ones may exist.
    bool canLoadOlder() const { return m_rowCount >= m_limit; }
    int windowLimit() const { return m_limit; }

    // Widens the window by one page.
    Q_INVOKABLE void loadOlder();
    // Brings message `messageId` into the list: when the window does not hold it but it is a
    // message of this conversation that is not deleted, the window widens back to it and a few
    // messages past it. `messageReached` follows once the list holds its entry (at once when it
    // already does); nothing follows otherwise. A later call, or stopReaching, drops an earlier one.
    Q_INVOKABLE void reachMessage(const QString &messageId);
    // As reachMessage; answers whether `messageReached` has followed or will follow.
    QCoro::Task<bool> reach(QString messageId);
    // Drops the message being reached (the window stays as wide as it has become).
    Q_INVOKABLE void stopReaching();
    Q_INVOKABLE void markAsRead(const QString &messageId) { add(message_list::MessagesEvent::read(messageId)); }
    Q_INVOKABLE void deleteMessage(const QString &messageId) { add(message_list::MessagesEvent::remove(messageId)); }
    Q_INVOKABLE void requestToSaveMessage(const QString &messageId) { add(message_list::MessagesEvent::requestToSave(messageId)); }
    Q_INVOKABLE void saveMediaMessage(const QString &messageId) { add(message_list::MessagesEvent::saveMedia(messageId)); }
    // Where saved media go: by default the list's save dialog (`saveLocationRequested`).
    void setSaveLocationChooser(SaveLocationChooser chooser) { m_saveLocationChooser = std::move(chooser); }
    // The save dialog's answer to request `request`: the chosen file, or an empty address when cancelled.
    Q_INVOKABLE void saveLocationChosen(int request, const QUrl &file);
    // The answer to `replaceRequested` of request `request`: whether the file may be replaced.
    Q_INVOKABLE void replaceChosen(int request, bool replace);
    // The row of the message's entry in `rows` (its top piece's), -1 when the list does not hold it.
    Q_INVOKABLE int indexOfMessage(const QString &messageId) const;

signals:
    void stateChanged();
    // The list shows a save dialog starting in `folder` (the user's downloads folder, else home)
    // and suggesting `suggestedFile` (`suggestedName` in it); it answers with saveLocationChosen.
    void saveLocationRequested(int request, const QString &suggestedName, const QUrl &folder, const QUrl &suggestedFile);
    // Request 0 answers every open request (the list closed).
    void saveLocationAnswered(int request, const QString &path);
    // The file chosen for request `request` exists already: the list asks whether to replace it
    // (`fileName` is its name) and answers with replaceChosen; nothing is written before.
    void replaceRequested(int request, const QString &fileName);
    // Request 0 answers every open question with "no" (the list closed).
    void replaceAnswered(int request, bool replace);
    // The list holds the entry of the message asked for by reachMessage.
    void messageReached(const QString &messageId);

protected:
    void onClose() override;

private:
    void _onLoadConversation(const QString &conversationId);
    void _onMessagesUpdated(std::shared_ptr<const std::vector<Message>> messages,
                            std::shared_ptr<const RowBatch<std::optional<Message>>> rows);
    void _onMarkAsRead(const QString &messageId);
    void _onDeleteMessage(const QString &messageId);
    void _onRequestToSaveMessage(const QString &messageId);
    void _onSaveMediaMessage(const QString &messageId);
    QCoro::Task<std::optional<QString>> askSaveLocation(QString suggestedName);
    void subscribe();
    void startRun();
    // After a shown list: emits messageReached for the message being reached once the list holds
    // it, and drops it once the window asked for is shown without it. False when none is left.
    bool checkReached();

    QString m_conversationId;
    SaveLocationChooser m_saveLocationChooser;
    int m_saveRequests = 0;
    std::shared_ptr<MessageRepository> m_repository;
    std::shared_ptr<MessageReads> m_reads;
    // Messages whose read receipt is being sent: the rows of one long text each ask for it.
    std::shared_ptr<QSet<QString>> m_markingRead = std::make_shared<QSet<QString>>();
    MessageSectionsModel *m_model;
    MessageRowsModel *m_rows;
    message_list::MessagesState m_state;
    LiveQuery m_subscription;
    int m_limit = kPageSize;
    int m_rowCount = 0;
    bool m_loaded = false;
    // The latest input not yet shown, and whether a run is under way.
    std::shared_ptr<const std::vector<Message>> m_pendingMessages;
    std::shared_ptr<const RowBatch<std::optional<Message>>> m_pendingRows;
    bool m_dirty = false;
    bool m_running = false;
    bool m_awaitingWindow = false;
    // The message reachMessage widens the window to (empty: none), and the number of its latest call.
    QString m_reachTarget;
    int m_reachRequests = 0;
};

} // namespace tolvic
