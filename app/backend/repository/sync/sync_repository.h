#pragma once

#include "backend/repository/session/user_session.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>

namespace tolvic {

class Clock;
class IncomingEventHandler;

// The only reader of the server's per-device queue of sync events: while a user is signed in it
// waits for wakes and, on each one, fetches the pending events, applies each through its
// handler and acknowledges it. It never polls on a timer.
class SyncRepository {
public:
    virtual ~SyncRepository() = default;

    // Starts the loop for one sign-in, as a task of the session's scope, and returns at once. The
    // first fetch runs right after the caller's task.
    virtual void start(UserSession session) = 0;
    // Ends the loop: wakes still pending are dropped, a fetch under way stops at its next event.
    // Completes when the loop has ended. Call it before the session's scope closes.
    virtual QCoro::Task<> stop() = 0;
    // One more fetch (after the one running, if any); nothing while no loop runs.
    virtual void processPendingSyncEvents() = 0;
};

// One loop per sign-in, one fetch at a time, one event at a time. Every wake that arrives during
// a fetch causes one more fetch afterwards. Each event goes to its handler, then is acknowledged
// with ConsumeSyncEventMutation; acknowledged ids are remembered for the whole process so that
// an event offered again is not applied twice. Logs name events by id and type only: payloads
// carry ciphertexts, names and keys.
//
// Beyond the plain loop: an event whose payload cannot be read is logged and acknowledged at
// once (no later attempt can read it); an event whose handler fails ends the fetch, as any
// failure does, but after the fifth failed attempt in this process it is logged and
// acknowledged, so that one poison event cannot hold back every later one. A failure of this
// device's own state (its database, secret store or account, see isLocalFailure) is no attempt:
// such an event stays on the server for as long as the failure lasts, so that nothing that
// reached the device is acknowledged unstored. A look-up on the server that an event's handling
// needs and that got no usable answer (ServerLookupException) is no attempt either, but it may not
// hold the queue for ever: after the fifth such failure of an event in a row the event is set aside
// (left on the server, unacknowledged), the events behind it are handled, and it is tried again
// after a while (one minute, doubling with each further setting aside up to 16 minutes). A fetch that failed, or left an acknowledgement
// unanswered, is tried again after a back-off (1 s, doubling up to 30 s) until one succeeds, also
// when no further wake comes. Message events wait on the server until an IncomingEventHandler is
// set. Consecutive received messages go to that handler together (it stores them in one
// transaction), each acknowledged only once it is stored. The messages stored together are
// acknowledged together, a few to a request (see batched_acknowledgement); should such a request
// fail in any way, each of its events is acknowledged alone, so that each ends as before, and once
// a server did not take such a request at all, the rest of the sign-in acknowledges one event per
// request. The acknowledgements of received messages travel while the next events are handled (a
// few requests at once); a fetch ends only when all of them came back, so the next fetch never sees
// an event of this one as still unacknowledged. An answer that grows past the client's size limit
// is cut off there: the events it holds whole are handled and the rest fetched again at once; an
// event that alone passes the limit is logged and acknowledged unread, so that the events behind it
// come through; an element that is not an event is skipped, as in a whole answer. Whatever else ends
// an answer that began before it is whole (the client gives it up for its pace, the connection
// breaks), it is handled the same way: the events it holds whole are handled and the rest fetched
// again at once, or, with none whole, after the back-off. Every fetch is judged by the client's one
// rule alone (GraphQLClient, TransferWatch): no fetch waits longer because of earlier ones.
class SyncRepositoryImpl final : public SyncRepository {
public:
    // A set holding more than this many ids is emptied before the next event.
    static constexpr int kMaxRememberedEventIds = 500;
    // Attempts of a failing handler before its event is acknowledged anyway; also the look-ups that
    // fail for an event (which never give it up) before it is set aside.
    static constexpr int kMaxHandlerAttempts = 5;
    // How long an event set aside waits before it is tried again: the first time, doubled after
    // every further setting aside of it up to the last.
    static constexpr std::chrono::milliseconds kFirstSetAsideDelay{60000};
    static constexpr std::chrono::milliseconds kMaxSetAsideDelay{960000};
    // Requests acknowledging received messages on their way at once.
    static constexpr std::size_t kAcknowledgementsInFlight = 8;
    // Consecutive received messages handed to the incoming handler at once (stored together).
    static constexpr std::size_t kMessageBatch = 16;
    // The back-off before a failed fetch is tried again: the first delay, doubled after every
    // further failure up to the last.
    static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{30000};
    // The delay before the retry that follows `failures` failed fetches in a row (1 or more).
    static std::chrono::milliseconds retryDelay(int failures);
    // How long an event is set aside the `times`-th time in a row.
    static std::chrono::milliseconds setAsideDelay(int times);

    SyncRepositoryImpl();
    // `clock` (event times of the handlers) must outlive the repository.
    explicit SyncRepositoryImpl(Clock &clock);
    ~SyncRepositoryImpl() override;
    SyncRepositoryImpl(const SyncRepositoryImpl &) = delete;
    SyncRepositoryImpl &operator=(const SyncRepositoryImpl &) = delete;

    void start(UserSession session) override;
    QCoro::Task<> stop() override;
    void processPendingSyncEvents() override;

    // The handler of MESSAGE_added, MESSAGE_delivered, MESSAGE_read and
    // MESSAGE_attachmentUploaded; while none is set these events stay on the server.
    void setIncomingEventHandler(std::shared_ptr<IncomingEventHandler> handler);

    // Ids of the events acknowledged (or unknown to the server) in this process, across sign-ins.
    static QSet<QString> &eventIds();
    // Failed handler attempts per event id in this process.
    static std::map<QString, int> &failedAttempts();

    struct State;
    struct Run;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tolvic
