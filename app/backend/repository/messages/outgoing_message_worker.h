#pragma once

#include "backend/async/async_mutex.h"
#include "backend/database/tables.h"
#include "backend/database/live_query.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_session.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace tolvic {

class Clock;
class E2eeManager;
class OlmSessionCache;
class TableWatchLoop;
class TimerHandle;

// The encrypt-and-send worker of one sign-in's MessageRepositoryImpl. A processing run encrypts
// every `message_to_encrypt` row for its device and moves it to `message_to_send`, then delivers
// every `message_to_send` row with one AddMessageMutation; a delivered row marks the device's
// recipient row delivered.
//
// Beyond the plain one-row-at-a-time road:
// - the rows of a run whose devices have a stored session are encrypted in one batch (one read of
//   their sessions, sessions kept unpickled for the sign-in) and moved in one transaction together
//   with the sessions' new pickles; one encryption manager serves every run of the sign-in; a device without a session gets one (one-time
//   key reserved on the server) and its first row moves in a transaction of its own;
// - a row dropped for good (the server refused the delivery, or the device has no one-time key
//   left) marks its recipient row failed; rows whose error carries "#logout" stay queued; a device
//   without one-time keys stays a device (the next message to it asks for a key again);
// - deliveries go in lanes, one for each receiving device and conversation: a lane delivers its
//   rows in order and commits each queue move under the worker's one queue lock (the lock that
//   serialises every read-change-write of the send queue, never held across a server call). A
//   lane that is held up (the server took a delivery and does not answer) holds only the later
//   rows of its own conversation to that device: a run does not wait for the lanes of earlier
//   runs, it starts lanes only for the rows no lane is delivering, and a lane busy when a run
//   came starts another run when it ends. A run delivers over a few lanes at once; a delivery
//   still unanswered after kSlotHold gives its place to the next lane of the run.
// - a lane that kept a row after a failure that may pass (no answer from the server, a database
//   error) has it tried again after a back-off (1 s, doubling up to 5 minutes) while the worker
//   is started. Each receiving device has a back-off of its own (failures that concern no one
//   device, a run that failed as a whole, share one more), so a device that keeps failing never
//   holds back the sends of the others; a device with no lane or encryption kept any more has its
//   back-off ended;
// - a run that fails as a whole (a database read, the account) is tried again in the same way,
//   and the queue listeners go on listening after it;
// - a device the server does not know, or has no one-time key left for, is no target: its rows of
//   the run are dropped and their recipient rows marked failed;
// - rows of a conversation the user has left (or was removed from) are not sent: they are dropped
//   and their recipient rows marked failed; a lane sends no row that left the queue since its run
//   read it.
// The encrypt phases of runs never overlap (a FIFO lock; a new device's one-time key is reserved
// there); nothing network-bound runs while the network is unavailable.
class OutgoingMessageWorker : public std::enable_shared_from_this<OutgoingMessageWorker> {
public:
    static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{300000};
    // How long a delivery without its answer keeps its place among a run's lanes at once.
    static constexpr std::chrono::milliseconds kSlotHold{3000};

    // `options` as the repository got them, with the network flag and session cache set; `clock`
    // times the retries and must outlive the worker (the system clock when none is given).
    OutgoingMessageWorker(UserSession session, MessageRepositoryImpl::Options options, Clock *clock = nullptr);
    ~OutgoingMessageWorker();
    OutgoingMessageWorker(const OutgoingMessageWorker &) = delete;
    OutgoingMessageWorker &operator=(const OutgoingMessageWorker &) = delete;

    // Stops running loops, then listens to both queue tables: one run per change.
    void startWorker();
    // The loops end after the run they await; nothing on a stopped worker.
    void stopWorker();
    // One processing run; an error of the run reaches the caller. It completes once the lanes it
    // started have ended (lanes of earlier runs are not waited for).
    QCoro::Task<> processPendingMessages();
    // One more run of a started worker, without waiting for it (a socket that came back); nothing
    // on a stopped worker.
    void wake();

    // The wait before the run that follows `failures` runs in a row that kept rows to try again.
    static std::chrono::milliseconds retryDelay(int failures);

    bool isProcessing() const { return m_isProcessing; }
    // How long until the next retry of a started worker; none while no retry is due.
    std::optional<std::chrono::milliseconds> nextRetryIn() const;

    // The two phases of a run, alone: without the run's lock and network check (benchmarks). The
    // send phase completes once its lanes have ended when `awaitLanes`.
    QCoro::Task<> encryptPhase();
    QCoro::Task<> sendPhase(bool awaitLanes = true);

    struct SendRun;
    // A lane: one receiving device (first) and one conversation (second).
    using LaneKey = std::pair<QString, QString>;

private:
    // A device's back-off: how many retries in a row found its rows still waiting, and when the
    // next is due (none once it has come).
    struct Backoff {
        int failures = 0;
        std::optional<std::chrono::milliseconds> due;
    };

    std::shared_ptr<TableWatchLoop> startLoop(QString table);
    // One run as a queue listener starts it: its failure is logged, not passed on; its lanes go on
    // after it.
    QCoro::Task<> listenerRun();
    QCoro::Task<> run(bool awaitLanes);
    // Starts the run's lanes, a few at a time; completes once every lane it started has ended.
    QCoro::Task<> dispatch(std::shared_ptr<SendRun> run);
    QCoro::Task<> deliverLane(std::shared_ptr<SendRun> run, LaneKey key, std::deque<MessageToSend> rows);
    // A failure that may pass, of a device for one reason (a lane's conversation, or the encrypt
    // phase): the device's back-off grows unless its retry is still due. cleared(): that reason
    // is gone, and with the last of them the device's back-off.
    void failedFor(const QString &device, const QString &reason);
    void clearedFor(const QString &device, const QString &reason);
    bool retriesStopped();
    void armRetryTimer();
    void retryTimerFired();

    UserSession m_session;
    E2eeSetup m_e2ee;
    std::function<bool()> m_isNetworkAvailable;
    int m_deliveriesInFlight;
    // One encrypt phase at a time.
    AsyncMutex m_processingLock;
    // The one lock of the send queue's read-change-write: a run's read and the lanes it claims, a
    // lane's commit and its end. Never held across a server call.
    AsyncMutex m_queueLock;
    // The lanes being delivered now; `again`: a run found the lane busy and left its rows to it,
    // so the lane's end starts another run.
    struct LaneState {
        bool again = false;
    };
    std::map<LaneKey, LaneState> m_lanes;
    // When each lane last ended (a count of lane ends), for the runs that read the queue before
    // it: their rows of that lane may be gone. Forgotten while no run is reading or dispatching.
    std::map<LaneKey, std::uint64_t> m_laneEnded;
    std::uint64_t m_laneEnds = 0;
    int m_dispatching = 0;
    bool m_isProcessing = false;
    std::shared_ptr<TableWatchLoop> m_encryptLoop;
    std::shared_ptr<TableWatchLoop> m_sendLoop;
    Clock *m_clock;
    // The devices whose rows the current run's encrypt phase kept to try again later (kAnyDevice
    // for failures of no one device).
    std::set<QString> m_kept;
    // Why each device waits for a retry: the conversations of its kept lanes, and kEncryptReason.
    std::map<QString, std::set<QString>> m_waiting;
    std::map<QString, Backoff> m_backoffs;
    std::unique_ptr<TimerHandle> m_retry;
    // When the running retry timer fires, on the clock's monotonic time.
    std::optional<std::chrono::milliseconds> m_retryAt;
    // Made by the first run that has rows to encrypt; released with the worker.
    std::shared_ptr<E2eeManager> m_manager;
};

} // namespace tolvic
