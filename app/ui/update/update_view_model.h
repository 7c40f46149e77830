#pragma once

#include "backend/update/update_repository.h"
#include "ui/components/view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class TimerHandle;

class UpdateStatusClass {
    Q_GADGET
public:
    enum UpdateStatus { idle, checking, updateAvailable, error };
    Q_ENUM(UpdateStatus)
};
using UpdateStatus = UpdateStatusClass::UpdateStatus;

// The outcome of the update checks.
struct UpdateState {
    Q_GADGET
    QML_VALUE_TYPE(updateState)
    Q_PROPERTY(int status READ statusValue)
    Q_PROPERTY(bool hasUpdateInfo READ hasUpdateInfo)
    Q_PROPERTY(QString currentVersion READ currentVersion)
    Q_PROPERTY(QString latestVersion READ latestVersion)
    Q_PROPERTY(bool isForced READ isForced)
    Q_PROPERTY(QString errorMessage READ errorMessageText)
    // The dialog adds the error line while the last check failed.
    Q_PROPERTY(bool showsError READ showsError)

public:
    UpdateStatus status = UpdateStatus::idle;
    std::optional<UpdateInfo> updateInfo;
    std::optional<QString> errorMessage;

    // Always takes the new status; absent values keep the old ones; the clear flags remove the
    // field whatever else is given.
    UpdateState copyWith(UpdateStatus newStatus, std::optional<UpdateInfo> newInfo = std::nullopt,
                         std::optional<QString> newError = std::nullopt, bool clearUpdateInfo = false, bool clearError = false) const;

    int statusValue() const { return status; }
    bool hasUpdateInfo() const { return updateInfo.has_value(); }
    QString currentVersion() const { return updateInfo ? updateInfo->currentVersion : QString(); }
    QString latestVersion() const { return updateInfo ? updateInfo->latestVersion : QString(); }
    bool isForced() const { return updateInfo && updateInfo->isForced; }
    QString errorMessageText() const { return errorMessage.value_or(QString()); }
    // The forced-update screen covers the application exactly while this holds.
    bool showsError() const { return status == UpdateStatus::error && errorMessage && !errorMessage->isEmpty(); }
    bool showsForcedUpdate() const { return status == UpdateStatus::updateAvailable && isForced(); }

    bool operator==(const UpdateState &) const = default;
};

// Asks for the newest versions at start and every 14400 s; lives as long as the process.
class UpdateViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Registered once at start-up")
    Q_PROPERTY(tolvic::UpdateState state READ state NOTIFY stateChanged)

public:
    static constexpr std::chrono::seconds kCheckInterval{14400};

    // Where the last dismissed version is kept; Prefs by default.
    struct DismissedVersionStore {
        std::function<std::optional<QString>()> read;
        std::function<void(QString)> write;
    };

    explicit UpdateViewModel(std::shared_ptr<UpdateRepository> repository, Clock &clock, DismissedVersionStore store = {},
                             QObject *parent = nullptr);
    ~UpdateViewModel() override;

    const UpdateState &state() const { return m_state; }

    Q_INVOKABLE void startPeriodicChecks();
    QCoro::Task<> checkForUpdate();
    Q_INVOKABLE void dismiss();

    void emitState(UpdateState next);

signals:
    void stateChanged();

protected:
    void onClose() override;

private:
    std::shared_ptr<UpdateRepository> m_repository;
    Clock &m_clock;
    DismissedVersionStore m_store;
    std::unique_ptr<TimerHandle> m_timer;
    UpdateState m_state;
};

} // namespace tolvic
