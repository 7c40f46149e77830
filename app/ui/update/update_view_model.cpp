/*
 * Runs the update checks and keeps their outcome as one UpdateState. startPeriodicChecks checks at
 * once and then from a repeating timer; checkForUpdate publishes the checking status, and runCheck
 * awaits the repository and publishes idle, updateAvailable or error. dismiss stores an optional
 * update's version, which later checks compare with the newest one.
 */
#include "ui/update/update_view_model.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/prefs.h"

#include <QPointer>

namespace tolvic {

namespace {

struct CheckOutcome {
    std::optional<UpdateInfo> info;
    std::optional<QString> dismissed;
    bool failed = false;
};

QCoro::Task<CheckOutcome> askForUpdate(std::shared_ptr<UpdateRepository> repository, std::function<std::optional<QString>()> readDismissed)
{
    CheckOutcome outcome;
    try {
        outcome.info = co_await repository->checkForUpdate();
        // The dismissed version matters only for an optional update, so it is not read for a
        // forced one. An exception from this read counts as a failed check too.
        if (outcome.info && !outcome.info->isForced)
            outcome.dismissed = readDismissed();
    } catch (...) {
        outcome.failed = true;
    }
    co_return outcome;
}

// Stops with OwnerGoneException when the view model goes during the check.
QCoro::Task<> runCheck(UpdateViewModel *self, std::shared_ptr<UpdateRepository> repository,
                       std::function<std::optional<QString>()> readDismissed)
{
    const CheckOutcome outcome = co_await guard(self, askForUpdate(repository, readDismissed));
    const std::optional<UpdateInfo> &info = outcome.info;
    const UpdateState &current = self->state();
    // A failure keeps the info of an earlier check, while an empty result clears it. With "2.1.0"
    // dismissed, an optional "2.1.0" goes to idle but keeps its info; "2.2.0" becomes
    // updateAvailable.
    if (outcome.failed)
        self->emitState(current.copyWith(UpdateStatus::error, std::nullopt, QStringLiteral("Failed to check for updates")));
    else if (!info)
        self->emitState(current.copyWith(UpdateStatus::idle, std::nullopt, std::nullopt, true));
    else if (!info->isForced && outcome.dismissed && info->latestVersion == *outcome.dismissed)
        self->emitState(current.copyWith(UpdateStatus::idle, info));
    else
        self->emitState(current.copyWith(UpdateStatus::updateAvailable, info));
}

void startCheck(UpdateViewModel *model)
{
    startDetached(
        model, [model]() -> GuardedTask { co_await model->checkForUpdate(); }, QStringLiteral("Update check failed"));
}

} // namespace

UpdateState UpdateState::copyWith(UpdateStatus newStatus, std::optional<UpdateInfo> newInfo, std::optional<QString> newError,
                                  bool clearUpdateInfo, bool clearError) const
{
    UpdateState next;
    next.status = newStatus;
    next.updateInfo = clearUpdateInfo ? std::nullopt : (newInfo ? newInfo : updateInfo);
    next.errorMessage = clearError ? std::nullopt : (newError ? newError : errorMessage);
    return next;
}

UpdateViewModel::UpdateViewModel(std::shared_ptr<UpdateRepository> repository, Clock &clock, DismissedVersionStore store, QObject *parent)
    : ViewModel(parent)
    , m_repository(std::move(repository))
    , m_clock(clock)
    , m_store(std::move(store))
{
    // Each missing function falls back to Prefs on its own, so a caller may replace just one.
    if (!m_store.read)
        m_store.read = [] { return Prefs::lastDismissedUpdateVersion(); };
    if (!m_store.write)
        m_store.write = [](QString version) { Prefs::setLastDismissedUpdateVersion(version); };
}

UpdateViewModel::~UpdateViewModel() = default;

void UpdateViewModel::emitState(UpdateState next)
{
    tolvic::emitState(this, m_state, std::move(next), &UpdateViewModel::stateChanged);
}

void UpdateViewModel::startPeriodicChecks()
{
    if (isClosed())
        return;
    startCheck(this);
    // A timer callback, not async work: it checks the view model it may outlive.
    QPointer<UpdateViewModel> self(this);
    m_timer = m_clock.startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval), true, [self] {
        if (self && !self->isClosed())
            startCheck(self);
    });
}

QCoro::Task<> UpdateViewModel::checkForUpdate()
{
    // A closed view model answers with a task that does nothing, so callers can await it as usual.
    if (isClosed())
        return []() -> QCoro::Task<> { co_return; }();
    // Published before the check starts; the last argument drops the previous failure's message,
    // while the known update info stays.
    emitState(m_state.copyWith(UpdateStatus::checking, std::nullopt, std::nullopt, false, true));
    return runCheck(this, m_repository, m_store.read);
}

void UpdateViewModel::dismiss()
{
    // A forced update is not recorded as dismissed, so the next check makes it available again.
    if (m_state.updateInfo && !m_state.updateInfo->isForced)
        m_store.write(m_state.updateInfo->latestVersion);
    emitState(m_state.copyWith(UpdateStatus::idle));
}

void UpdateViewModel::onClose()
{
    // The isClosed test in the timer's callback covers a call that still arrives after this.
    m_timer.reset();
}

} // namespace tolvic
