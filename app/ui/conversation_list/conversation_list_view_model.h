#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "backend/repository/conversations/conversation_reads.h"
#include "ui/components/keyed_list_model.h"
#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tolvic {

// One row of the conversation list: the conversation, the display name it is filtered by, and
// what its tile shows of its other member, its unread messages and its newest message.
struct ConversationEntry {
    Conversation conversation;
    QString name;
    std::optional<QString> otherUserId;
    std::optional<QString> otherUserPicture;
    std::int64_t unreadCount = 0;
    std::optional<NewestMessageSummary> newestMessage;
    bool operator==(const ConversationEntry &) const = default;
    QString toString() const;
};

// loading(), or data(entries) in query order.
struct ConversationListState {
    bool isLoading = true;
    std::vector<ConversationEntry> entries;

    static ConversationListState loading() { return {}; }
    static ConversationListState data(std::vector<ConversationEntry> entries) { return {false, std::move(entries)}; }
    bool operator==(const ConversationListState &) const = default;
    QString toString() const;
};

// The entries the list shows (those matching the search), as rows; fed by the view model.
class ConversationListModel : public tolvic::KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by ConversationListViewModel")

public:
    enum Role {
        ConversationIdRole = Qt::UserRole + 1, /**< The conversation's id. */
        NameRole,                              /**< The display name the search matches. */
        TileRole,                              /**< What the row's tile shows (ConversationTileData). */
    };

    explicit ConversationListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<ConversationEntry> &entries() const { return m_rows; }
    // The shown rows become `next` through the given steps (worked out against the shown rows).
    void apply(const std::vector<ListDiffStep> &steps, std::vector<ConversationEntry> next);

private:
    std::vector<ConversationEntry> m_rows;
};

// The sidebar's list of conversations: watches the conversation list of the signed-in user's
// database with all its tiles show (so a tile reads nothing of its own), names each conversation (the other member's full name, or the
// group's title) and keeps the entries whose name contains the search text, ignoring case. Names, filtering and the comparison with the
// shown rows run off the UI thread; one run at a time, the latest input wins. Without a search the query holds the newest conversations up
// to a window that grows as the list scrolls (loadMore), so a new message costs the same however many conversations there are; a search
// looks at every conversation.
class ConversationListViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
    Q_PROPERTY(tolvic::ConversationListModel *model READ model CONSTANT)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY stateChanged)

public:
    static constexpr int kPageSize = 60;

    // Takes the database and the conversation repository from the service registry; without a
    // signed-in user it stays loading.
    explicit ConversationListViewModel(QObject *parent = nullptr);
    ~ConversationListViewModel() override;

    const ConversationListState &state() const { return m_state; }
    bool isLoading() const { return m_state.isLoading; }
    QString searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString &query);
    ConversationListModel *model() const { return m_model; }
    // The window is full: more (older) conversations may exist.
    bool canLoadMore() const { return m_searchQuery.isEmpty() && m_rowCount >= m_limit; }
    // Widens the window by one page.
    Q_INVOKABLE void loadMore();

    // The entries matching `query`: name lower-cased contains query lower-cased; all for "".
    static std::vector<ConversationEntry> filterEntries(const std::vector<ConversationEntry> &entries, const QString &query);

signals:
    void stateChanged();
    void searchQueryChanged();

protected:
    void onClose() override;

private:
    void onRows(RowBatch<NamedConversation> rows);
    void startRun();
    void subscribe();

    std::shared_ptr<ConversationReads> m_reads;
    std::optional<SelectQuery<Conversation>> m_conversations;
    ConversationListModel *m_model;
    ConversationListState m_state;
    QString m_searchQuery;
    LiveQuery m_subscription;
    int m_limit = kPageSize;
    int m_rowCount = 0;
    bool m_windowed = true;
    bool m_awaitingResult = false;
    // The latest rows of the query, and whether they or the search changed since the last run.
    std::shared_ptr<const RowBatch<NamedConversation>> m_rows;
    bool m_dirty = false;
    bool m_running = false;
};

} // namespace tolvic
