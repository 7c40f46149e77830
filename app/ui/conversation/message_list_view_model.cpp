/*
 * Turns a live window of a conversation's newest messages into list sections, each day's messages
 * followed by an entry for the day. Each result goes to a worker thread, which maps the rows,
 * builds the sections and works out the steps from the shown list to the new one; the view model
 * then applies them and announces the state. One run goes at a time, and of the results arriving
 * meanwhile only the latest is kept. Reaching a quoted message widens the window until it should
 * fit. Read marks, deletions and saves run for the application, so they outlive the list.
 */
#include "ui/conversation/message_list_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/platform/user_folders.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_registry.h"
#include "ui/conversation/message_format.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <limits>

namespace tolvic {

namespace message_list {

// The prefixes keep message ids and days apart, so that one key never stands for both kinds in the
// diff.
QString MessageSection::key() const
{
    return kind == Kind::message ? QStringLiteral("m:") + row.id : QStringLiteral("d:") + date.date().toString(Qt::ISODate);
}

// The day entry comes after its messages because the list runs backwards in time. With C and B
// from today and A from yesterday, the result is C, B, today, A, yesterday. Days keep the order in
// which they first appear and are not sorted, so the input has to be newest first.
std::vector<MessageSection> buildSections(const std::vector<Message> &newestFirst)
{
    std::vector<QDate> days;
    // The pointers lead into `newestFirst`, which stays untouched for the whole call.
    QHash<QDate, std::vector<const Message *>> byDay;
    for (const Message &message : newestFirst) {
        const QDate day = message_format::localDay(message.createdAt.toDateTime());
        auto it = byDay.find(day);
        if (it == byDay.end()) {
            days.push_back(day);
            it = byDay.insert(day, {});
        }
        it->push_back(&message);
    }
    std::vector<MessageSection> sections;
    sections.reserve(newestFirst.size() + days.size());
    for (const QDate &day : days) {
        std::vector<const Message *> &messages = byDay[day];
        // Stable, so messages with the same creation time keep their input order and do not swap
        // places between results.
        std::stable_sort(messages.begin(), messages.end(),
                         [](const Message *a, const Message *b) { return a->createdAt.isAfter(b->createdAt); });
        for (const Message *message : messages)
            sections.push_back(MessageSection::ofMessage(*message));
        sections.push_back(MessageSection::ofDay(day));
    }
    return sections;
}

} // namespace message_list

using namespace message_list;

namespace {

// What one run hands back from the worker thread. `rowCount` includes the rows that were dropped:
// 50 rows with 2 unreadable ones give a count of 50 and 48 messages.
struct RunResult {
    int rowCount = 0;
    std::vector<MessageSection> sections;
    std::vector<ListDiffStep> steps;
    int dropped = 0;
};

} // namespace

MessageSectionsModel::MessageSectionsModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int MessageSectionsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageSectionsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MessageSection &section = m_rows[std::size_t(index.row())];
    switch (role) {
    case KindRole:
        return section.kind == MessageSection::Kind::message ? QStringLiteral("message") : QStringLiteral("date");
    case KeyRole:
        return section.key();
    case MessageRole:
        // Day entries give an item whose `isValid` is false, so the role has the same type for
        // every row.
        return section.kind == MessageSection::Kind::message ? QVariant::fromValue(MessageItem(section.row))
                                                             : QVariant::fromValue(MessageItem());
    case DateTextRole:
        return section.kind == MessageSection::Kind::date ? message_format::dayHeader(section.date.date()) : QString();
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageSectionsModel::roleNames() const
{
    return {{KindRole, "kind"}, {KeyRole, "key"}, {MessageRole, "message"}, {DateTextRole, "dateText"}};
}

// Carries out the diff's steps on `m_rows`. The steps are only right for the rows they were worked
// out from, so nothing else may change the rows between the diff and this call.
void MessageSectionsModel::apply(const std::vector<ListDiffStep> &steps, std::vector<MessageSection> next)
{
    RowEdits edits;
    edits.remove = [this](int first, int count) { m_rows.erase(m_rows.begin() + first, m_rows.begin() + first + count); };
    edits.insert = [this, &next](int first, int source, int count) {
        // Copied, not moved: `takeNext` still needs the whole of `next`.
        m_rows.insert(m_rows.begin() + first, next.begin() + source, next.begin() + source + count);
    };
    edits.move = [this](int from, int to) {
        // The row is taken out before it is put back, so `to` counts positions without it: moving
        // 0 to 2 in A, B, C, D gives B, C, A, D.
        MessageSection row = std::move(m_rows[std::size_t(from)]);
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + to, std::move(row));
    };
    edits.takeNext = [this, &next] { m_rows = std::move(next); };
    applySteps(steps, edits);
}

MessageListViewModel::MessageListViewModel(QString conversationId, QObject *parent)
    : ViewModel(parent)
    , m_conversationId(std::move(conversationId))
    , m_model(new MessageSectionsModel(this))
    , m_rows(new MessageRowsModel(m_model, this))
{
    auto &registry = ServiceRegistry::instance();
    m_repository = registry.tryFind<MessageRepository>();
    m_reads = MessageReads::ofSignedInUser();
    // Comes last, since loading needs `m_reads`; without it no query starts and the list stays
    // empty.
    add(MessagesEvent::load(m_conversationId));
}

MessageListViewModel::~MessageListViewModel() = default;

void MessageListViewModel::onClose()
{
    m_subscription.cancel();
    // Save dialogs and replace questions still open answer "cancelled".
    emit saveLocationAnswered(0, QString());
    emit replaceAnswered(0, false);
}

void MessageListViewModel::add(MessagesEvent event)
{
    if (isClosed())
        return;
    switch (event.kind) {
    case MessagesEvent::loadConversation:
        _onLoadConversation(event.id);
        break;
    case MessagesEvent::messagesUpdated:
        // Ready messages go in the first argument and unmapped rows from the live query in the
        // second; the other one is null, and a run uses the rows when they are there.
        _onMessagesUpdated(std::make_shared<const std::vector<Message>>(std::move(event.messages)), nullptr);
        break;
    case MessagesEvent::markAsRead:
        _onMarkAsRead(event.id);
        break;
    case MessagesEvent::deleteMessage:
        _onDeleteMessage(event.id);
        break;
    case MessagesEvent::requestToSaveMessage:
        _onRequestToSaveMessage(event.id);
        break;
    case MessagesEvent::saveMediaMessage:
        _onSaveMediaMessage(event.id);
        break;
    }
}

void MessageListViewModel::_onLoadConversation(const QString &conversationId)
{
    // A search still under way belongs to the conversation being left.
    stopReaching();
    m_subscription.cancel();
    m_conversationId = conversationId;
    subscribe();
}

void MessageListViewModel::subscribe()
{
    if (!m_reads)
        return;
    // Until the (new) window's first result is shown, the list counts as updating.
    m_awaitingWindow = true;
    m_model->setUpdating(true);
    // The live query holds only the window: its cost does not grow with the history.
    m_subscription = m_reads->newestOfConversation(m_conversationId, m_limit)
                         .watchUnmapped(
                             [this](RowBatch<std::optional<Message>> rows) {
                                 // Cleared before the run starts, so that the end of the run may
                                 // switch the updating mark off.
                                 m_awaitingWindow = false;
                                 _onMessagesUpdated(nullptr, std::make_shared<const RowBatch<std::optional<Message>>>(std::move(rows)));
                             },
                             [this](std::exception_ptr error) {
                                 // The list keeps its last sections.
                                 logger().e(QStringLiteral("Unable to load the messages"), describeException(error));
                                 m_awaitingWindow = false;
                                 // A run under way or waiting switches the mark off itself when it
                                 // ends.
                                 if (!m_running && !m_dirty)
                                     m_model->setUpdating(false);
                                 // With no window left to wait for, a pending target is given up
                                 // here.
                                 checkReached();
                             });
}

// Older messages come from a larger window, not a separate page: the limit grows and a new query
// replaces the old one, again starting from the newest message.
void MessageListViewModel::loadOlder()
{
    if (isClosed() || !canLoadOlder())
        return;
    m_limit += kPageSize;
    subscribe();
}

void MessageListViewModel::reachMessage(const QString &messageId)
{
    startDetached(
        this, [this, messageId]() -> GuardedTask { co_await reach(messageId); }, QStringLiteral("Unable to find the quoted message"));
}

// The raised number tells a `reach` still waiting for its position that it has been replaced, and
// clearing the target stops later results from announcing it.
void MessageListViewModel::stopReaching()
{
    ++m_reachRequests;
    m_reachTarget.clear();
}

// True means the message has been announced or is still expected; false means it cannot be reached
// or another request took over. The announcement itself comes through `messageReached`.
QCoro::Task<bool> MessageListViewModel::reach(QString messageId)
{
    if (isClosed())
        co_return false;
    stopReaching();
    if (indexOfMessage(messageId) >= 0) {
        emit messageReached(messageId);
        co_return true;
    }
    if (!m_reads || messageId.isEmpty())
        co_return false;
    // Kept to compare after the wait, when another quote may have been asked for or the
    // conversation switched.
    const int request = m_reachRequests;
    const QString conversationId = m_conversationId;
    const std::shared_ptr<MessageReads> reads = m_reads;
    QCoro::Task<std::int64_t> reading = reads->positionInConversation(conversationId, messageId);
    // Stops with OwnerGoneException when the list went meanwhile.
    const std::int64_t position = co_await guard(this, std::move(reading));
    if (isClosed() || request != m_reachRequests || conversationId != m_conversationId)
        co_return false;
    // Positions count from 1 at the newest message, so anything lower means there is nothing to
    // scroll to.
    if (position <= 0)
        co_return false;
    m_reachTarget = messageId;
    // Messages arriving meanwhile move it back by as many: the margin leaves room for them.
    const std::int64_t wanted = position + kReachMargin;
    // At position 120 with a limit of 100, the limit becomes 120 plus the margin. The sum is made
    // in 64 bits and capped, because the limit is an int.
    if (wanted > m_limit) {
        m_limit = int(std::min<std::int64_t>(wanted, std::numeric_limits<int>::max()));
        subscribe();
        // The message is not in the list yet; `checkReached` announces it once the wider window is
        // shown.
        co_return true;
    }
    // The window is already large enough, so no new query will prompt this check.
    const bool reachable = checkReached();
    co_return reachable;
}

bool MessageListViewModel::checkReached()
{
    if (m_reachTarget.isEmpty() || isClosed())
        return false;
    if (indexOfMessage(m_reachTarget) >= 0) {
        // The target is emptied before the signal, so a slot that starts another search keeps its
        // own target and this one is announced once.
        const QString reached = std::exchange(m_reachTarget, QString());
        emit messageReached(reached);
        return true;
    }
    if (!m_awaitingWindow && !m_running && !m_dirty) {
        // The window asked for is shown without it: it has left the conversation meanwhile.
        m_reachTarget.clear();
        return false;
    }
    // A window or a run is still outstanding, so the search stays open.
    return true;
}

// Looks in the rows now shown, not in a result still being worked out, and turns the section's
// index into the matching row of `m_rows`; -1 when the message is absent.
int MessageListViewModel::indexOfMessage(const QString &messageId) const
{
    const auto &rows = m_model->sections();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].kind == MessageSection::Kind::message && rows[i].row.id == messageId)
            return m_rows->rowOfSection(int(i));
    }
    return -1;
}

// A newer result replaces one still waiting. If three arrive during a run, the next run handles
// only the third, which is enough since each holds the whole window.
void MessageListViewModel::_onMessagesUpdated(std::shared_ptr<const std::vector<Message>> messages,
                                              std::shared_ptr<const RowBatch<std::optional<Message>>> rows)
{
    m_pendingMessages = std::move(messages);
    m_pendingRows = std::move(rows);
    m_dirty = true;
    startRun();
}

// Runs must not overlap: the steps are worked out against the rows shown at the start, and a
// second run applying its own in between would make them wrong.
void MessageListViewModel::startRun()
{
    if (m_running || !m_dirty || isClosed())
        return;
    m_running = true;
    m_dirty = false;
    m_model->setUpdating(true);
    // The work owns all it reads, including a copy of the shown sections, so the worker thread
    // never touches the view model.
    std::function<RunResult()> work = [messages = std::exchange(m_pendingMessages, nullptr), rows = std::exchange(m_pendingRows, nullptr),
                                       shown = m_model->sections()]() {
        RunResult result;
        std::vector<Message> mapped;
        if (rows) {
            mapped.reserve(rows->size());
            for (std::size_t i = 0; i < rows->size(); ++i) {
                // A row that cannot be mapped is counted and left out, so one bad row does not
                // cost the whole list.
                if (std::optional<Message> message = rows->at(i))
                    mapped.push_back(std::move(*message));
                else
                    ++result.dropped;
            }
            result.rowCount = int(rows->size());
        }
        const std::vector<Message> &input = rows ? mapped : *messages;
        if (!rows)
            result.rowCount = int(input.size());
        result.sections = buildSections(input);
        std::vector<QString> before;
        before.reserve(shown.size());
        for (const MessageSection &section : shown)
            before.push_back(section.key());
        std::vector<QString> after;
        after.reserve(result.sections.size());
        for (const MessageSection &section : result.sections)
            after.push_back(section.key());
        // Keys pair up old and new entries; the comparison then finds those whose key stayed but
        // whose content changed.
        result.steps =
            diffKeyedLists(before, after, [&](int b, int a) { return shown[std::size_t(b)] == result.sections[std::size_t(a)]; });
        return result;
    };
    startDetached(
        this,
        [this, work = std::move(work)]() -> GuardedTask {
            RunResult result = co_await QtConcurrent::run(work);
            // Cleared first, or `startRun` below would return at once.
            m_running = false;
            if (result.dropped > 0)
                logger().w(QStringLiteral("Messages that could not be read are left out: ") + QString::number(result.dropped));
            if (!isClosed()) {
                m_rowCount = result.rowCount;
                // The first result is announced even when it equals the initial state, so that an
                // empty conversation also counts as loaded.
                const bool firstLoad = !m_loaded;
                m_loaded = true;
                // The rows change before `stateChanged` goes out, so its listeners find the new
                // rows in place. The sections are copied here because the state takes them next.
                if (!result.steps.empty())
                    m_model->apply(result.steps, result.sections);
                MessagesState next{std::move(result.sections)};
                if (next != m_state || firstLoad) {
                    m_state = std::move(next);
                    emit stateChanged();
                }
            }
            // A result that came in during the run is handled straight away, and the updating mark
            // stays on until none is left.
            if (m_dirty && !isClosed())
                startRun();
            else if (!m_awaitingWindow)
                m_model->setUpdating(false);
            // Comes after the rows are applied, because it searches the shown list.
            checkReached();
        },
        QStringLiteral("Unable to read the messages"));
}

void MessageListViewModel::_onMarkAsRead(const QString &messageId)
{
    // An id stays in the set while its request is under way, so repeated events for one message do
    // not send it again.
    if (!m_repository || m_markingRead->contains(messageId))
        return;
    m_markingRead->insert(messageId);
    // Data work: it runs to its end when the list goes, on behalf of the application.
    startDetached(
        QCoreApplication::instance(),
        [repository = m_repository, marking = m_markingRead, messageId]() -> GuardedTask {
            // Runs on failure too, so that a later event can try again. The set is shared with the
            // task because the view model may be gone by then.
            const auto asked = qScopeGuard([&marking, &messageId] { marking->remove(messageId); });
            co_await repository->markAsRead(messageId);
        },
        QStringLiteral("Error while marking the message read"));
}

void MessageListViewModel::_onDeleteMessage(const QString &messageId)
{
    if (!m_repository)
        return;
    startDetached(
        QCoreApplication::instance(),
        [repository = m_repository, messageId]() -> GuardedTask { co_await repository->deleteMessage(messageId); },
        QStringLiteral("Error while deleting the message"));
}

void MessageListViewModel::_onRequestToSaveMessage(const QString &messageId)
{
    const auto repository = m_repository;
    const auto reads = m_reads;
    if (!repository || !reads)
        return;
    // Captures nothing and takes its arguments by value: they live in the coroutine itself and
    // stay valid across the waits, whatever happens to the lambda.
    auto request = [](std::shared_ptr<MessageRepository> messages, std::shared_ptr<MessageReads> reads, QString id) -> QCoro::Task<> {
        QCoro::Task<std::optional<Message>> reading = messages->getMessageById(id).getSingleOrNull();
        const std::optional<Message> message = co_await std::move(reading);
        // A deleted or timed-out attachment is gone for good: nothing to ask for.
        if (!message || message->deletedAt || message->timedOutAt)
            co_return;
        QCoro::Task<std::optional<AttachmentMessage>> attachmentReading = reads->attachmentOf(id).getSingleOrNull();
        const std::optional<AttachmentMessage> attachment = co_await std::move(attachmentReading);
        // A message without an attachment row sends no request.
        if (!attachment)
            co_return;
        RequestPayload payload;
        payload.requestType = RequestPayloadType::requestToSave;
        payload.filename = attachment->filename;
        payload.messageId = id;
        QCoro::Task<> sending = messages->sendRequestMessage(message->conversationId, payload);
        co_await std::move(sending);
    };
    startDetached(
        QCoreApplication::instance(),
        [request, repository, reads, messageId]() -> GuardedTask { co_await request(repository, reads, messageId); },
        QStringLiteral("Error while requesting to save the message"));
}

void MessageListViewModel::_onSaveMediaMessage(const QString &messageId)
{
    if (!m_repository || !m_reads) {
        showErrorToast(QStringLiteral("Failed to save media"));
        return;
    }
    // A chooser set from outside takes the place of asking through this view model's signals.
    SaveLocationChooser chooser = m_saveLocationChooser;
    if (!chooser) {
        // The save runs for the application: a view model gone meanwhile means no location.
        QPointer<MessageListViewModel> self(this);
        chooser = [self](QString suggestedName) -> QCoro::Task<std::optional<QString>> {
            if (!self)
                co_return std::nullopt;
            QCoro::Task<std::optional<QString>> asking = self->askSaveLocation(suggestedName);
            std::optional<QString> path = co_await std::move(asking);
            co_return path;
        };
    }
    // The user's id is read now, so the save keeps the user who asked for it.
    startDetached(
        QCoreApplication::instance(),
        [repository = m_repository, reads = m_reads, me = signedInUserId(), messageId, chooser]() -> GuardedTask {
            co_await ::tolvic::saveMediaMessage(repository, reads, me, messageId, chooser);
        },
        QStringLiteral("Error while saving media"));
}

// One signal carries the answers to all requests, so each waits for its own number. Request 2
// ignores an answer to 1, takes an empty path as cancelled, and ends without a location on 0,
// which `onClose` sends.
QCoro::Task<std::optional<QString>> MessageListViewModel::askSaveLocation(QString suggestedName)
{
    const int request = ++m_saveRequests;
    // Not guard(): the save this answers runs on, so a view model that goes answers "none".
    QPointer<MessageListViewModel> self(this);
    const QString folder = userFolder(UserFolder::downloads);
    emit saveLocationRequested(request, suggestedName, QUrl::fromLocalFile(folder),
                               QUrl::fromLocalFile(QDir(folder).filePath(suggestedName)));
    // The view model can be deleted during any wait, so `self` is checked again before each use.
    while (self && !self->isClosed()) {
        auto waiting = qCoro(self.data(), &MessageListViewModel::saveLocationAnswered);
        auto answer = co_await std::move(waiting);
        const auto [answered, path] = answer;
        if (answered == 0)
            break;
        if (answered == request) {
            std::optional<QString> chosen;
            if (path.isEmpty())
                co_return chosen;
            chosen = path;
            // A path that does not exist yet needs no question.
            if (!QFileInfo::exists(path))
                co_return chosen;
            // An existing file is replaced only when the user says so.
            emit self->replaceRequested(request, QFileInfo(path).fileName());
            while (self && !self->isClosed()) {
                auto asking = qCoro(self.data(), &MessageListViewModel::replaceAnswered);
                auto reply = co_await std::move(asking);
                const auto [to, replace] = reply;
                if (to == 0)
                    break;
                if (to == request) {
                    // Refusing to replace the file ends the request without a location; the user
                    // is not asked for another one.
                    if (!replace)
                        chosen.reset();
                    co_return chosen;
                }
            }
            // Reached only when the view model closed or went during the replace question, so no
            // location is given.
            break;
        }
    }
    co_return std::nullopt;
}

void MessageListViewModel::saveLocationChosen(int request, const QUrl &file)
{
    // Only `onClose` may send 0, since it ends all waits at once.
    if (request <= 0)
        return;
    // A URL that is not a local file becomes an empty path, which the waiting request reads as
    // cancelled.
    emit saveLocationAnswered(request, file.isLocalFile() ? file.toLocalFile() : QString());
}

void MessageListViewModel::replaceChosen(int request, bool replace)
{
    // The same rule as for locations: 0 would end the other questions too.
    if (request <= 0)
        return;
    emit replaceAnswered(request, replace);
}

} // namespace tolvic
