#include "backend/repository/sync/sync_repository.h"

#include "backend/async/clock.h"
#include "backend/async/resume.h"
#include "backend/async/task_scope.h"
#include "backend/async/wake_counter.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/type_failure.h"
#include "backend/logger.h"
#include "backend/repository/sync/batched_acknowledgement.h"
#include "backend/repository/sync/cut_sync_answer.h"
#include "backend/repository/sync/incoming_event_handler.h"
#include "backend/repository/sync/local_failure.h"
#include "backend/repository/session/sign_out_request.h"
#include "backend/repository/sync/sync_event_handlers.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <vector>

namespace tolvic {

using Event = Query$SyncEventsQuery$syncEvents;

struct SyncRepositoryImpl::State {
    Clock *clock = nullptr;
    std::shared_ptr<IncomingEventHandler> incoming;
    std::shared_ptr<Run> run;
};

// One start() to its stop(): the sign-in's session, its wakes and its handlers.
struct SyncRepositoryImpl::Run {
    UserSession session;
    WakeCounter wakes;
    std::unique_ptr<SyncEventHandlers> handlers;
    bool running = true;
    bool ended = false;
    std::vector<std::coroutine_handle<>> endWaiters;
    // Acknowledgements on their way while the next events are handled, oldest first.
    std::deque<QCoro::Task<>> pendingAcks;
    // An acknowledgement of this fetch failed: the event is still on the server.
    bool unsettled = false;
    // The server did not take a request that acknowledged several events: from then on each event
    // of this sign-in is acknowledged alone.
    bool singleAcknowledgements = false;
    // Failed fetches in a row, and the wake that retries the last one.
    int failedFetches = 0;
    std::unique_ptr<TimerHandle> retryTimer;
    // Events of the current fetch the server no longer holds (acknowledged, or unknown to it).
    std::size_t consumedInFetch = 0;
    // Events set aside after look-ups that kept failing: skipped (left on the server) until their
    // time on the clock's monotonic time, and how often each was set aside; the look-ups that
    // failed for each event in a row; the wake that tries the first of them again.
    struct SetAside {
        std::chrono::milliseconds due{0};
        int times = 0;
    };
    Clock *clock = nullptr;
    std::map<QString, SetAside> setAside;
    std::map<QString, int> failedLookups;
    std::unique_ptr<TimerHandle> setAsideTimer;

    bool active() const { return running && !session.scope->isClosed(); }

    void end()
    {
        ended = true;
        running = false;
        retryTimer.reset();
        setAsideTimer.reset();
        auto waiting = std::move(endWaiters);
        endWaiters.clear();
        for (auto handle : waiting)
            resumeFromEventLoop(handle);
    }
};

namespace {

// Debug lines that are built per event are only built when they would be written.
bool debugLogged()
{
    return static_cast<int>(Logger::level()) <= static_cast<int>(LogLevel::debug);
}

using Run = SyncRepositoryImpl::Run;
using State = SyncRepositoryImpl::State;

// The payload of an event cannot be read; no later attempt will read it either.
class MalformedSyncEventException : public TextException {
public:
    using TextException::TextException;
};

struct RunEndAwaiter {
    explicit RunEndAwaiter(std::shared_ptr<Run> r)
        : run(std::move(r))
    {
    }
    std::shared_ptr<Run> run;
    bool await_ready() const noexcept { return run->ended; }
    void await_suspend(std::coroutine_handle<> handle) { run->endWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

enum class Outcome { acknowledge, leaveOnServer };

QString typeText(Enum$SyncEventType type)
{
    return toString(type);
}

QString describe(const Event &event)
{
    return QStringLiteral("%1 (%2)").arg(event.id(), typeText(event.type()));
}

// Events whose effect is nothing: their payload is not read.
bool changesNothing(Enum$SyncEventType type)
{
    switch (type) {
    case Enum$SyncEventType::CONTACT_requestRead:
    case Enum$SyncEventType::CONTACT_requestReceivedAdded:
    case Enum$SyncEventType::CONTACT_requestReceivedDeleted:
    case Enum$SyncEventType::CONTACT_requestSentAdded:
    case Enum$SyncEventType::CONTACT_requestSentDeleted:
    case Enum$SyncEventType::CONTACT_requestUpdated:
    case Enum$SyncEventType::CONVERSATION_signal:
    case Enum$SyncEventType::DEVICE_history:
    case Enum$SyncEventType::$unknown:
        return true;
    default:
        return false;
    }
}

bool isMessageEvent(Enum$SyncEventType type)
{
    switch (type) {
    case Enum$SyncEventType::MESSAGE_added:
    case Enum$SyncEventType::MESSAGE_delivered:
    case Enum$SyncEventType::MESSAGE_read:
    case Enum$SyncEventType::MESSAGE_attachmentUploaded:
        return true;
    default:
        return false;
    }
}

graphql::Json payloadJson(const Event &event)
{
    try {
        return graphql::Json::parse(event.payload().toStdString());
    } catch (const graphql::Json::exception &) {
        throw MalformedSyncEventException(QStringLiteral("The payload of sync event %1 is not JSON").arg(event.id()));
    }
}

bool isMalformed(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MalformedSyncEventException &) {
        return true;
    } catch (const TypeFailure &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString joined(const QStringList &ids, const char *open, const char *close)
{
    return QString::fromLatin1(open) + ids.join(QStringLiteral(", ")) + QString::fromLatin1(close);
}

void boundProcessMemory()
{
    if (SyncRepositoryImpl::eventIds().size() > SyncRepositoryImpl::kMaxRememberedEventIds)
        SyncRepositoryImpl::eventIds().clear();
    if (SyncRepositoryImpl::failedAttempts().size() > std::size_t(SyncRepositoryImpl::kMaxRememberedEventIds))
        SyncRepositoryImpl::failedAttempts().clear();
}

QCoro::Task<Outcome> dispatch(std::shared_ptr<State> state, std::shared_ptr<Run> run, Event event)
{
    const Enum$SyncEventType type = event.type();
    if (changesNothing(type)) {
        if (type == Enum$SyncEventType::$unknown)
            logger().d(QStringLiteral("Unknown event: ") + describe(event));
        co_return Outcome::acknowledge;
    }
    const graphql::Json payload = payloadJson(event);
    if (isMessageEvent(type)) {
        if (type == Enum$SyncEventType::MESSAGE_added) {
            const auto message = Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(payload);
            // This device's own messages are never taken from the queue.
            if (message.senderDeviceId() == run->session.deviceId)
                co_return Outcome::acknowledge;
        }
        std::shared_ptr<IncomingEventHandler> incoming = state->incoming;
        if (!incoming) {
            logger().d(QStringLiteral("No handler for message events yet; leaving sync event %1 on the server").arg(describe(event)));
            co_return Outcome::leaveOnServer;
        }
        QCoro::Task<> handling = incoming->handle(run->session, event);
        co_await std::move(handling);
        co_return Outcome::acknowledge;
    }
    QCoro::Task<> handling = run->handlers->handle(event);
    co_await std::move(handling);
    co_return Outcome::acknowledge;
}

enum class Acknowledged { consumed, unknownToServer, failed };

// The server took the acknowledgement of this event.
void rememberConsumed(const QString &eventId)
{
    if (debugLogged())
        logger().d(QStringLiteral("Consumed sync event with id: ") + eventId);
    SyncRepositoryImpl::eventIds().insert(eventId);
    SyncRepositoryImpl::failedAttempts().erase(eventId);
}

QCoro::Task<Acknowledged> acknowledgeAlone(std::shared_ptr<Run> run, QString eventId)
{
    std::exception_ptr failure;
    try {
        const auto options = Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(eventId));
        QCoro::Task<QueryResult<Mutation$ConsumeSyncEventMutation>> sending = mutate$ConsumeSyncEventMutation(run->session.client, options);
        QueryResult<Mutation$ConsumeSyncEventMutation> result = co_await std::move(sending);
        run->session.scope->throwIfClosed();
        dataOrThrow(std::move(result));
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        rememberConsumed(eventId);
        ++run->consumedInFetch;
        co_return Acknowledged::consumed;
    }
    const QString error = describeException(failure);
    const bool unknown = error.contains(QStringLiteral("Could not find event"));
    if (unknown) {
        ++run->consumedInFetch;
        SyncRepositoryImpl::eventIds().insert(eventId);
        SyncRepositoryImpl::failedAttempts().erase(eventId);
    } else {
        run->unsettled = true;
    }
    const QStringList remembered(SyncRepositoryImpl::eventIds().begin(), SyncRepositoryImpl::eventIds().end());
    logger().e(QStringLiteral("Error while consuming sync event with id: %1 (%2)!").arg(eventId, joined(remembered, "{", "}")), error);
    co_return unknown ? Acknowledged::unknownToServer : Acknowledged::failed;
}

QCoro::Task<> acknowledge(std::shared_ptr<Run> run, QString eventId)
{
    QCoro::Task<Acknowledged> acknowledging = acknowledgeAlone(std::move(run), std::move(eventId));
    co_await std::move(acknowledging);
}

// Several events in one request. Should it fail in any way, each of them is acknowledged alone, so
// that each ends as its own acknowledgement would have ended it (one the request did consume then
// answers that it is not found, which counts as acknowledged).
QCoro::Task<> acknowledgeTogether(std::shared_ptr<Run> run, QStringList eventIds)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<> sending = batched_acknowledgement::consume(run->session.client, eventIds);
        co_await std::move(sending);
        run->session.scope->throwIfClosed();
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        for (const QString &eventId : eventIds)
            rememberConsumed(eventId);
        run->consumedInFetch += std::size_t(eventIds.size());
        co_return;
    }
    if (debugLogged())
        logger().d(
            QStringLiteral("Acknowledging sync events %1 one by one: %2").arg(joined(eventIds, "[", "]"), describeException(failure)));
    bool noneConsumed = true;
    for (const QString &eventId : eventIds) {
        QCoro::Task<Acknowledged> acknowledging = acknowledgeAlone(run, eventId);
        if (co_await std::move(acknowledging) != Acknowledged::consumed)
            noneConsumed = false;
    }
    // Each event was still there and the server took it alone: it did not run the request of
    // several at all (a server may bound the fields of one request).
    if (noneConsumed)
        run->singleAcknowledgements = true;
}

// Sends the acknowledgements of received messages that are stored, in order, several to a request,
// while the next events are handled; a few requests at most are on their way, and the fetch ends
// only once all of them have come back.
QCoro::Task<> queueAcknowledgements(std::shared_ptr<Run> run, QStringList eventIds)
{
    qsizetype first = 0;
    while (first < eventIds.size()) {
        const qsizetype left = eventIds.size() - first;
        const qsizetype maxEvents = qsizetype(batched_acknowledgement::kMaxEvents);
        // The requests for what is left, of about equal size.
        const qsizetype requests = (left + maxEvents - 1) / maxEvents;
        const qsizetype count = run->singleAcknowledgements ? 1 : (left + requests - 1) / requests;
        if (count == 1)
            run->pendingAcks.push_back(acknowledge(run, eventIds[first]));
        else
            run->pendingAcks.push_back(acknowledgeTogether(run, eventIds.mid(first, count)));
        first += count;
        while (run->pendingAcks.size() > SyncRepositoryImpl::kAcknowledgementsInFlight) {
            QCoro::Task<> oldest = std::move(run->pendingAcks.front());
            run->pendingAcks.pop_front();
            co_await std::move(oldest);
        }
    }
}

// A look-up for the event failed once more. After the last of its tries in a row (at once, for an
// event tried again after being set aside) the event is set aside: it stays on the server and the
// fetch goes on with the events behind it. Answers whether it was set aside.
bool setAsideAfterFailedLookup(Run &run, const Event &event, const std::exception_ptr &failure)
{
    const int failures = ++run.failedLookups[event.id()];
    const auto found = run.setAside.find(event.id());
    const int times = found == run.setAside.end() ? 0 : found->second.times;
    if (times == 0 && failures < SyncRepositoryImpl::kMaxHandlerAttempts)
        return false;
    const std::chrono::milliseconds delay = SyncRepositoryImpl::setAsideDelay(times + 1);
    run.setAside[event.id()] = Run::SetAside{run.clock->monotonic() + delay, times + 1};
    logger().w(QStringLiteral("Setting aside sync event %1 after %2 failed look-ups; it stays on the server and is tried again in %3 ms")
                   .arg(describe(event))
                   .arg(failures)
                   .arg(delay.count()),
               describeException(failure));
    return true;
}

// Whether the event is set aside and not yet due to be tried again.
bool isSetAside(const Run &run, const Event &event)
{
    const auto found = run.setAside.find(event.id());
    return found != run.setAside.end() && run.clock->monotonic() < found->second.due;
}

// After a fetch: the first event set aside is tried again when its time comes, whatever else wakes
// the loop. An entry whose time has passed was looked at in the fetch (or its event is gone): it is
// forgotten, its failed look-ups are not.
void wakeForSetAside(const std::shared_ptr<Run> &run)
{
    run->setAsideTimer.reset();
    const std::chrono::milliseconds now = run->clock->monotonic();
    std::erase_if(run->setAside, [now](const auto &entry) { return entry.second.due <= now; });
    if (run->setAside.empty())
        return;
    std::chrono::milliseconds first = run->setAside.begin()->second.due;
    for (const auto &[id, entry] : run->setAside)
        first = std::min(first, entry.due);
    std::weak_ptr<Run> weak = run;
    run->setAsideTimer = run->clock->startTimer(first - now, false, [weak] {
        const std::shared_ptr<Run> woken = weak.lock();
        if (woken && woken->active())
            woken->wakes.wake();
    });
}

// What follows the handler of one event: its failure is dealt with, then the answer says whether it
// is to be acknowledged. Fails (ending the fetch) when its handler failed and the event has
// attempts left.
QCoro::Task<bool> settleEvent(std::shared_ptr<Run> run, Event event, Outcome outcome, std::exception_ptr failure)
{
    run->session.scope->throwIfClosed();
    if (failure) {
        if (isMalformed(failure)) {
            logger().e(QStringLiteral("Skipping unreadable sync event with id: ") + describe(event), describeException(failure));
        } else if (isNoAttemptOfTheEvent(failure)) {
            // Says nothing about the event: it stays on the server, however often this happens; but
            // a look-up that keeps failing sets it aside, so that it holds back no other event.
            if (isLocalFailure(failure) || !setAsideAfterFailedLookup(*run, event, failure))
                std::rethrow_exception(failure);
            co_return false;
        } else {
            const int attempts = ++SyncRepositoryImpl::failedAttempts()[event.id()];
            if (attempts < SyncRepositoryImpl::kMaxHandlerAttempts)
                std::rethrow_exception(failure);
            logger().e(QStringLiteral("Giving up on sync event with id: %1 after %2 failed attempts").arg(describe(event)).arg(attempts),
                       describeException(failure));
        }
        outcome = Outcome::acknowledge;
    }
    run->failedLookups.erase(event.id());
    run->setAside.erase(event.id());
    if (outcome == Outcome::leaveOnServer)
        co_return false;
    // A sign-out that began during the handler (the server disconnected this device) leaves the
    // event on the server: this sign-in may no longer speak for the device.
    co_return run->running;
}

// Handles one event up to its acknowledgement.
QCoro::Task<> processEvent(std::shared_ptr<State> state, std::shared_ptr<Run> run, Event event)
{
    if (debugLogged())
        logger().d(QStringLiteral("Processing event with id: %1: (%2)").arg(event.id(), typeText(event.type())));
    Outcome outcome = Outcome::leaveOnServer;
    std::exception_ptr failure;
    try {
        QCoro::Task<Outcome> dispatching = dispatch(state, run, event);
        outcome = co_await std::move(dispatching);
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<bool> settling = settleEvent(run, event, outcome, std::move(failure));
    if (!co_await std::move(settling))
        co_return;
    if (event.type() != Enum$SyncEventType::MESSAGE_added) {
        QCoro::Task<> acknowledging = acknowledge(run, event.id());
        co_await std::move(acknowledging);
        co_return;
    }
    // A received message's acknowledgement travels while the next events are handled.
    QCoro::Task<> queueing = queueAcknowledgements(run, QStringList{event.id()});
    co_await std::move(queueing);
}

// Consecutive received messages through the incoming handler at once (stored together), then each
// settled in order as processEvent settles one, and the ones to acknowledge acknowledged together
// (their commit is behind them all). Answers how many of them were handled; the rest are looked at
// again.
QCoro::Task<std::size_t> processMessageBatch(std::shared_ptr<IncomingEventHandler> incoming, std::shared_ptr<Run> run,
                                             std::vector<Event> batch)
{
    if (debugLogged()) {
        for (const Event &event : batch)
            logger().d(QStringLiteral("Processing event with id: %1: (%2)").arg(event.id(), typeText(event.type())));
    }
    std::vector<std::exception_ptr> results;
    try {
        QCoro::Task<std::vector<std::exception_ptr>> handling = incoming->handleBatch(run->session, batch);
        results = co_await std::move(handling);
    } catch (const OwnerGoneException &) {
        throw;
    } catch (...) {
        // A failure of the batch as a whole is its first event's.
        results.assign(1, std::current_exception());
    }
    if (results.empty() || results.size() > batch.size())
        results.assign(1, std::make_exception_ptr(TextException(QStringLiteral("The message handler answered no event of its batch"))));
    QStringList settled;
    std::exception_ptr ended;
    for (std::size_t k = 0; k < results.size(); ++k) {
        try {
            QCoro::Task<bool> settling = settleEvent(run, batch[k], Outcome::acknowledge, results[k]);
            if (co_await std::move(settling))
                settled.append(batch[k].id());
        } catch (const OwnerGoneException &) {
            throw;
        } catch (...) {
            // Ends the fetch, after the events settled before it are acknowledged.
            ended = std::current_exception();
            break;
        }
    }
    QCoro::Task<> queueing = queueAcknowledgements(run, std::move(settled));
    co_await std::move(queueing);
    if (ended)
        std::rethrow_exception(ended);
    co_return results.size();
}

QCoro::Task<> awaitAcknowledgements(std::shared_ptr<Run> run)
{
    while (!run->pendingAcks.empty()) {
        QCoro::Task<> oldest = std::move(run->pendingAcks.front());
        run->pendingAcks.pop_front();
        co_await std::move(oldest);
    }
}

QCoro::Task<> fetchSyncEvents(std::shared_ptr<State> state, std::shared_ptr<Run> run)
{
    logger().d(QStringLiteral("Processing events..."));
    if (!run->active())
        co_return;
    run->consumedInFetch = 0;
    QCoro::Task<QueryResult<Query$SyncEventsQuery>> fetching = query$SyncEventsQuery(run->session.client);
    QueryResult<Query$SyncEventsQuery> result = co_await std::move(fetching);
    run->session.scope->throwIfClosed();
    const std::exception_ptr linkFailure = linkFailureOf(result);
    const auto *tooLarge = failureAs<AnswerTooLargeException>(linkFailure);
    // An answer that began and was ended before it was whole, whatever ended it (its size, its
    // pace, the connection): its whole events are handled, an event that alone passes the size
    // limit is acknowledged unread, and the rest is fetched again. Of an answer ended otherwise,
    // the event it was cut in stays on the server.
    const QByteArray received = linkFailure ? result.exception->linkException->receivedAnswer : QByteArray();
    const bool endedEarly = tooLarge || failureAs<TimeoutException>(linkFailure) || failureAs<SocketException>(linkFailure);
    std::vector<Event> events;
    std::exception_ptr cutOff;
    if (endedEarly && (tooLarge || !received.isEmpty())) {
        cutOff = linkFailure;
        if (failureAs<SlowAnswerException>(linkFailure))
            logger().w(QStringLiteral("Abandoned a sync answer that came too slowly"), describeException(linkFailure));
        else if (!tooLarge)
            logger().w(QStringLiteral("A sync answer ended before it was whole"), describeException(linkFailure));
        CutSyncAnswer cut = readCutSyncAnswer(received);
        // Only an event the answer began with can alone have passed the limit.
        if (cut.events.empty() && (!tooLarge || cut.cutEventId.isEmpty() || cut.skipped > 0))
            (void)dataOrThrow(std::move(result));
        events = std::move(cut.events);
        if (events.empty()) {
            logger().e(QStringLiteral("Skipping unreadable sync event with id: %1 (%2)").arg(cut.cutEventId, cut.cutEventType),
                       describeException(linkFailure));
            QCoro::Task<> acknowledging = acknowledge(run, cut.cutEventId);
            co_await std::move(acknowledging);
        } else {
            logger().d(QStringLiteral("The server's answer was cut off after %1 whole events").arg(events.size()));
        }
    } else {
        const std::optional<Query$SyncEventsQuery> data = dataOrThrow(std::move(result));
        if (data)
            events = data->syncEvents();
    }
    if (debugLogged()) {
        QStringList ids;
        for (const Event &event : events)
            ids.append(event.id());
        logger().d(QStringLiteral("Event ids: ") + joined(ids, "[", "]"));
    }

    std::size_t next = 0;
    while (next < events.size()) {
        boundProcessMemory();
        if (!run->active())
            break;
        const Event event = events[next];
        if (SyncRepositoryImpl::eventIds().contains(event.id())) {
            logger().d(QStringLiteral("Ignoring duplicate event with id: ") + describe(event));
            ++next;
            continue;
        }
        if (isSetAside(*run, event)) {
            ++next;
            continue;
        }
        std::shared_ptr<IncomingEventHandler> incoming = state->incoming;
        if (incoming && event.type() == Enum$SyncEventType::MESSAGE_added) {
            // The received messages that follow go with it, up to the first event of another kind
            // or one acknowledged before.
            std::vector<Event> batch{event};
            std::size_t end = next + 1;
            while (end < events.size() && batch.size() < SyncRepositoryImpl::kMessageBatch
                   && events[end].type() == Enum$SyncEventType::MESSAGE_added) {
                boundProcessMemory();
                if (SyncRepositoryImpl::eventIds().contains(events[end].id()) || isSetAside(*run, events[end]))
                    break;
                batch.push_back(events[end]);
                ++end;
            }
            QCoro::Task<std::size_t> processing = processMessageBatch(incoming, run, std::move(batch));
            next += co_await std::move(processing);
            continue;
        }
        QCoro::Task<> processing = processEvent(state, run, event);
        co_await std::move(processing);
        ++next;
    }
    QCoro::Task<> acknowledged = awaitAcknowledgements(run);
    co_await std::move(acknowledged);
    if (cutOff) {
        // Nothing left the server's queue: fetching again at once would get the same answer.
        if (run->consumedInFetch == 0)
            std::rethrow_exception(cutOff);
        if (run->active())
            run->wakes.wake();
    }
}

// The next wake after a fetch that did not complete, should no other wake come first.
void scheduleRetry(const std::shared_ptr<State> &state, const std::shared_ptr<Run> &run)
{
    const std::chrono::milliseconds delay = SyncRepositoryImpl::retryDelay(++run->failedFetches);
    logger().d(QStringLiteral("Fetching sync events again in %1 ms").arg(delay.count()));
    std::weak_ptr<Run> weak = run;
    run->retryTimer = state->clock->startTimer(delay, false, [weak] {
        const std::shared_ptr<Run> retried = weak.lock();
        if (retried && retried->active())
            retried->wakes.wake();
    });
}

QCoro::Task<> runLoop(std::shared_ptr<State> state, std::shared_ptr<Run> run)
{
    for (;;) {
        auto next = run->wakes.next();
        const bool woken = co_await next;
        if (!woken || !run->active())
            break;
        logger().d(QStringLiteral("New sync event retrieved."));
        std::exception_ptr failure;
        try {
            QCoro::Task<> fetch = fetchSyncEvents(state, run);
            co_await std::move(fetch);
        } catch (const OwnerGoneException &) {
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The events acknowledged before the failure are settled before the next fetch.
            try {
                QCoro::Task<> acknowledged = awaitAcknowledgements(run);
                co_await std::move(acknowledged);
            } catch (const OwnerGoneException &) {
                break;
            }
        }
        if (failure)
            logger().e(QStringLiteral("Error while syncing..."), describeException(failure));
        const bool settled = !failure && !run->unsettled;
        run->unsettled = false;
        if (!run->active())
            break;
        wakeForSetAside(run);
        if (settled) {
            run->failedFetches = 0;
            run->retryTimer.reset();
        } else {
            scheduleRetry(state, run);
        }
    }
    run->end();
}

} // namespace

SyncRepositoryImpl::SyncRepositoryImpl()
    : SyncRepositoryImpl(Clock::system())
{
}

SyncRepositoryImpl::SyncRepositoryImpl(Clock &clock)
    : m_state(std::make_shared<State>())
{
    m_state->clock = &clock;
}

SyncRepositoryImpl::~SyncRepositoryImpl()
{
    if (m_state->run) {
        m_state->run->running = false;
        m_state->run->wakes.close();
    }
}

std::chrono::milliseconds SyncRepositoryImpl::retryDelay(int failures)
{
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (int i = 1; i < failures && delay < kMaxRetryDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxRetryDelay);
}

std::chrono::milliseconds SyncRepositoryImpl::setAsideDelay(int times)
{
    std::chrono::milliseconds delay = kFirstSetAsideDelay;
    for (int i = 1; i < times && delay < kMaxSetAsideDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxSetAsideDelay);
}

QSet<QString> &SyncRepositoryImpl::eventIds()
{
    static QSet<QString> ids;
    return ids;
}

std::map<QString, int> &SyncRepositoryImpl::failedAttempts()
{
    static std::map<QString, int> attempts;
    return attempts;
}

void SyncRepositoryImpl::start(UserSession session)
{
    if (!session.scope || !session.client || !session.database) {
        logger().e(QStringLiteral("Cannot start the sync loop without a signed-in session"));
        return;
    }
    if (m_state->run) {
        // A loop of an earlier sign-in that was not stopped ends now.
        m_state->run->running = false;
        m_state->run->wakes.close();
    }
    auto run = std::make_shared<Run>();
    run->session = session;
    run->clock = m_state->clock;
    run->handlers = std::make_unique<SyncEventHandlers>(
        session.database, session.userId, session.deviceId,
        []() -> QCoro::Task<> {
            requestSignOut(QStringLiteral("Error while logging out"));
            co_return;
        },
        *m_state->clock);
    run->wakes.listen();
    m_state->run = run;
    auto state = m_state;
    const bool started = session.scope->start([state, run]() { return runLoop(state, run); }, QStringLiteral("Sync loop failed"));
    if (!started) {
        run->end();
        m_state->run.reset();
        return;
    }
    // The first wake: events queued while the device was away are fetched at once.
    run->wakes.wake();
}

QCoro::Task<> SyncRepositoryImpl::stop()
{
    std::shared_ptr<Run> run = m_state->run;
    m_state->run.reset();
    if (!run)
        co_return;
    run->running = false;
    run->retryTimer.reset();
    run->wakes.close();
    RunEndAwaiter ended(run);
    co_await ended;
}

void SyncRepositoryImpl::processPendingSyncEvents()
{
    const std::shared_ptr<Run> &run = m_state->run;
    if (run && run->active())
        run->wakes.wake();
}

void SyncRepositoryImpl::setIncomingEventHandler(std::shared_ptr<IncomingEventHandler> handler)
{
    m_state->incoming = std::move(handler);
}

} // namespace tolvic
