/*
 * Turns the live conversation query into the rows of the sidebar list. subscribe starts the query,
 * each result goes through onRows into startRun, a worker thread names, filters and diffs the
 * entries, and a coroutine then applies the steps to the model and publishes the state. m_dirty
 * says that newer input is waiting and m_running that a worker is busy, so runs do not overlap.
 * The model's updating flag stays on until no run is left and the latest query has answered.
 */
#include "ui/conversation_list/conversation_list_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/conversation_naming.h"
#include "ui/components/screen_context.h"
#include "ui/conversation_list/conversation_tile_view_model.h"

#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace tolvic {

namespace {

// What a run hands back: all named entries for the state, the filtered ones for the model, and the
// steps between old and new shown rows. With error set the rest may be incomplete and is not used.
struct RunResult {
    std::exception_ptr error;
    int rowCount = 0;
    std::vector<ConversationEntry> entries;
    std::vector<ConversationEntry> shown;
    std::vector<ListDiffStep> steps;
};

} // namespace

QString ConversationEntry::toString() const
{
    // Passing all strings in one arg call fills the placeholders in a single pass, so a name
    // containing "%2" is not expanded again.
    return QStringLiteral("ConversationEntry(conversation: %1, name: %2, otherUserId: %3, otherUserPicture: %4, unreadCount: %5, "
                          "newestMessage: %6)")
        .arg(conversation.toString(), name, otherUserId.value_or(QStringLiteral("null")), otherUserPicture.value_or(QStringLiteral("null")),
             QString::number(unreadCount),
             newestMessage ? QStringLiteral("(isMine: %1, isRead: %2)").arg(newestMessage->isMine).arg(newestMessage->isRead)
                           : QStringLiteral("null"));
}

QString ConversationListState::toString() const
{
    if (isLoading)
        return QStringLiteral("ConversationListState.loading()");
    QStringList items;
    for (const ConversationEntry &entry : entries)
        items.append(entry.toString());
    return QStringLiteral("ConversationListState.data(entries: [%1])").arg(items.join(QStringLiteral(", ")));
}

ConversationListModel::ConversationListModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int ConversationListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    // Also rejects a row outside m_rows, which keeps the access below in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ConversationEntry &entry = m_rows[std::size_t(index.row())];
    switch (role) {
    case ConversationIdRole:
        return entry.conversation.id;
    case NameRole:
    case Qt::DisplayRole:
        return entry.name;
    case TileRole:
        return QVariant::fromValue(ConversationTileViewModel::dataOf(entry));
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    return {{ConversationIdRole, "conversationId"}, {NameRole, "name"}, {TileRole, "tile"}};
}

// The steps' positions are used unchecked, so they must fit the current m_rows. Rows are copied
// out of next, not moved, so the source indexes of later steps still find their entries.
void ConversationListModel::apply(const std::vector<ListDiffStep> &steps, std::vector<ConversationEntry> next)
{
    RowEdits edits;
    edits.remove = [this](int first, int count) { m_rows.erase(m_rows.begin() + first, m_rows.begin() + first + count); };
    edits.insert = [this, &next](int first, int source, int count) {
        m_rows.insert(m_rows.begin() + first, next.begin() + source, next.begin() + source + count);
    };
    // The target counts after the removal: with A, B, C, moving 0 to 2 first leaves B, C and then
    // gives B, C, A.
    edits.move = [this](int from, int to) {
        ConversationEntry row = std::move(m_rows[std::size_t(from)]);
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + to, std::move(row));
    };
    edits.takeNext = [this, &next] { m_rows = next; };
    applySteps(steps, edits);
}

ConversationListViewModel::ConversationListViewModel(QObject *parent)
    : ViewModel(parent)
    , m_model(new ConversationListModel(this))
{
    auto &registry = ServiceRegistry::instance();
    m_reads = ConversationReads::ofSignedInUser();
    const auto conversations = registry.tryFind<ConversationRepository>();
    // m_conversations then stays unset, so a later subscribe from a search also returns at once.
    if (!m_reads || !conversations)
        return;
    m_conversations = conversations->fetchConversations();
    subscribe();
}

void ConversationListViewModel::subscribe()
{
    if (!m_reads || !m_conversations || isClosed())
        return;
    m_windowed = m_searchQuery.isEmpty();
    const MappedSelectQuery<NamedConversation> query =
        m_reads->namedConversations(*m_conversations, signedInUserId(), m_windowed ? std::optional<int>(m_limit) : std::nullopt);
    // Until the new query's first result is shown, the list counts as updating.
    m_awaitingResult = true;
    m_model->setUpdating(true);
    m_subscription = query.watchUnmapped(
        [this](RowBatch<NamedConversation> rows) {
            m_awaitingResult = false;
            onRows(std::move(rows));
        },
        [this](std::exception_ptr error) {
            // The list keeps what it shows.
            logger().e(QStringLiteral("Unable to load the conversations"), describeException(error));
            // A run still going or due clears the updating flag when it ends, so it is cleared
            // here only if there is none.
            m_awaitingResult = false;
            if (!m_running && !m_dirty)
                m_model->setUpdating(false);
        });
}

void ConversationListViewModel::loadMore()
{
    // With 60 rows at the limit of 60, the limit becomes 120; canLoadMore is then false until a
    // run reports at least 120 rows, so repeated calls while scrolling do not widen it further.
    if (isClosed() || !canLoadMore())
        return;
    m_limit += kPageSize;
    subscribe();
}

ConversationListViewModel::~ConversationListViewModel() = default;

void ConversationListViewModel::onClose()
{
    // A worker already running is not stopped; the isClosed check after it drops its result.
    m_subscription.cancel();
}

void ConversationListViewModel::setSearchQuery(const QString &query)
{
    if (query == m_searchQuery)
        return;
    m_searchQuery = query;
    emit searchQueryChanged();
    // A search looks at every conversation; without one the window is enough.
    if (m_windowed != m_searchQuery.isEmpty()) {
        // Going from "" to "an" or back needs another query; from "an" to "ann" the rows at hand
        // are filtered again below.
        subscribe();
        return;
    }
    // Before the first result there is nothing to filter, and the run that result starts reads the
    // new search text.
    if (m_rows) {
        m_dirty = true;
        startRun();
    }
}

std::vector<ConversationEntry> ConversationListViewModel::filterEntries(const std::vector<ConversationEntry> &entries, const QString &query)
{
    if (query.isEmpty())
        return entries;
    const QString needle = query.toLower();
    std::vector<ConversationEntry> kept;
    for (const ConversationEntry &entry : entries) {
        if (entry.name.toLower().contains(needle))
            kept.push_back(entry);
    }
    return kept;
}

void ConversationListViewModel::onRows(RowBatch<NamedConversation> rows)
{
    if (isClosed())
        return;
    // A new batch replaces the pointer and leaves the old batch untouched, since a worker may
    // still be reading it.
    m_rows = std::make_shared<const RowBatch<NamedConversation>>(std::move(rows));
    m_dirty = true;
    startRun();
}

void ConversationListViewModel::startRun()
{
    // A call during a run leaves m_dirty set, and the end of that run starts the next.
    if (m_running || !m_dirty || isClosed())
        return;
    m_running = true;
    m_dirty = false;
    m_model->setUpdating(true);
    // The worker gets copies and a shared const batch, so it touches no member off the UI thread.
    // The copied rows still match the model when the steps are applied, because only the end of a
    // run changes the model.
    std::function<RunResult()> work = [rows = m_rows, query = m_searchQuery, shown = m_model->entries()]() {
        RunResult result;
        // Counted before filtering, because canLoadMore compares it with the query's limit.
        result.rowCount = int(rows->size());
        try {
            result.entries.reserve(rows->size());
            for (std::size_t i = 0; i < rows->size(); ++i) {
                NamedConversation named = rows->at(i);
                ConversationEntry entry;
                entry.conversation = std::move(named.conversation);
                // named.conversation has been moved from by now, so the name is made from
                // entry.conversation.
                entry.name = conversationDisplayName(entry.conversation, named.otherUserName);
                entry.otherUserId = std::move(named.otherUserId);
                entry.otherUserPicture = std::move(named.otherUserPicture);
                entry.unreadCount = named.unreadCount;
                entry.newestMessage = named.newestMessage;
                result.entries.push_back(std::move(entry));
            }
        } catch (...) {
            result.error = std::current_exception();
            return result;
        }
        result.shown = filterEntries(result.entries, query);
        std::vector<QString> before;
        before.reserve(shown.size());
        for (const ConversationEntry &entry : shown)
            before.push_back(entry.conversation.id);
        std::vector<QString> after;
        after.reserve(result.shown.size());
        for (const ConversationEntry &entry : result.shown)
            after.push_back(entry.conversation.id);
        // Ids pair the rows of both lists; comparing whole entries shows which kept rows changed,
        // say in unreadCount.
        result.steps = diffKeyedLists(before, after, [&](int b, int a) { return shown[std::size_t(b)] == result.shown[std::size_t(a)]; });
        return result;
    };
    startDetached(
        this,
        [this, work = std::move(work)]() -> GuardedTask {
            RunResult result = co_await QtConcurrent::run(work);
            // Cleared first, also after an error, because startRun returns at once while it is
            // set.
            m_running = false;
            if (result.error)
                logger().e(QStringLiteral("Unable to name the conversations"), describeException(result.error));
            if (!isClosed() && !result.error) {
                // Set before stateChanged goes out, since canLoadMore notifies through that
                // signal; the model is updated before it too.
                m_rowCount = result.rowCount;
                m_model->apply(result.steps, std::move(result.shown));
                emitState(this, m_state, ConversationListState::data(std::move(result.entries)), &ConversationListViewModel::stateChanged);
            }
            // Changes during a run collapse into one more: typing on from "an" to "ann" and "anna"
            // leads to a single run for "anna".
            if (m_dirty && !isClosed()) {
                startRun();
                co_return;
            }
            // A new query that has not answered yet keeps the flag on.
            if (!m_awaitingResult)
                m_model->setUpdating(false);
        },
        QStringLiteral("Unable to name the conversations"));
}

} // namespace tolvic
