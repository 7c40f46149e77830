#pragma once

#include "backend/async/async_mutex.h"
#include "backend/database/live_query.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_session.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tolvic {

class E2eeManager;
class OlmSessionCache;
class TableWatchLoop;

// The encrypt-and-send worker of one sign-in's MessageRepositoryImpl. A processing run encrypts
// every `message_to_encrypt` row for its device and moves it to `message_to_send`, then delivers
// every `message_to_send` row with one AddMessageMutation; a delivered row marks the device's
// recipient row delivered.
//
// Beyond the plain one-row-at-a-time road:
// - the rows of a run whose devices have a stored session are encrypted in one batch (one read of
//   their sessions, sessions kept unpickled for the sign-in) and moved in one transaction together
//   with the sessions' new pickles; one encryption manager serves every run of the sign-in; a device without a session gets one (one-time key reserved on
//   the server) and its first row moves in a transaction of its own;
// - a row dropped for good (the server refused the delivery, or the device has no one-time key
//   left) marks its recipient row failed; rows whose error carries "#logout" stay queued; a device
//   without one-time keys stays a device (the next message to it asks for a key again);
// - deliveries run for a few devices at once, each device's rows in order, and their queue moves
//   are committed together.
// Runs never overlap (a FIFO lock); they do no network work while the network is unavailable.
class OutgoingMessageWorker : public std::enable_shared_from_this<OutgoingMessageWorker> {
public:
    // `options` as the repository got them, with the network flag and session cache set.
    OutgoingMessageWorker(UserSession session, MessageRepositoryImpl::Options options);
    ~OutgoingMessageWorker();
    OutgoingMessageWorker(const OutgoingMessageWorker &) = delete;
    OutgoingMessageWorker &operator=(const OutgoingMessageWorker &) = delete;

    // Stops running loops, then listens to both queue tables: one run per change.
    void startWorker();
    // The loops end after the run they await; nothing on a stopped worker.
    void stopWorker();
    // One processing run; an error of the run reaches the caller.
    QCoro::Task<> processPendingMessages();

    bool isProcessing() const { return m_isProcessing; }

    // The two phases of a run, alone: without the run's lock and network check (benchmarks).
    QCoro::Task<> encryptPhase();
    QCoro::Task<> sendPhase();

    struct SendRun;

private:
    std::shared_ptr<TableWatchLoop> startLoop(QString table);

    UserSession m_session;
    E2eeSetup m_e2ee;
    std::function<bool()> m_isNetworkAvailable;
    int m_deliveriesInFlight;
    AsyncMutex m_processingLock;
    bool m_isProcessing = false;
    std::shared_ptr<TableWatchLoop> m_encryptLoop;
    std::shared_ptr<TableWatchLoop> m_sendLoop;
    // Made by the first run that has rows to encrypt; released with the worker.
    std::shared_ptr<E2eeManager> m_manager;
};

} // namespace tolvic
