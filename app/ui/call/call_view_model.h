#pragma once

#include "backend/call/call_engine.h"
#include "ui/components/view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

// The call as the overlay reads it: the engine's CallState with the names QML binds to.
struct CallStateView {
    Q_GADGET
    QML_VALUE_TYPE(callState)
    Q_PROPERTY(bool hasSession READ hasSession)
    // The phase's name ("incoming", "outgoing", …), empty without a phase.
    Q_PROPERTY(QString phaseName READ phaseName)
    Q_PROPERTY(QString peerName READ peerName)
    Q_PROPERTY(QString peerUserId READ peerUserId)
    Q_PROPERTY(QString peerAvatarId READ peerAvatarId)
    Q_PROPERTY(bool isVideoCall READ isVideoCall)

public:
    CallState state;

    bool hasSession() const { return state.hasSession(); }
    QString phaseName() const { return state.phaseName(); }
    QString peerName() const { return state.peerNameText(); }
    QString peerUserId() const { return state.peerUserIdText(); }
    QString peerAvatarId() const { return state.peerAvatarIdText(); }
    bool isVideoCall() const { return state.isVideoCall(); }

    bool operator==(const CallStateView &) const = default;
};

struct CallViewModelOptions {
    // Times every timer and the call durations; the system clock when none. Must outlive the view model.
    Clock *clock = nullptr;
    // Makes the call page's client; a WebViewCallClient when none.
    CallPeerClientFactory peerClientFactory;
    // Makes the call page ready while a call rings or dials, for its client to take over; a
    // WebViewPreparedPage when neither this nor peerClientFactory is given, else none.
    CallPagePreparer preparePage;
    // Brings the user's conversations from the server; the data sync's conversation step when none.
    std::function<QCoro::Task<>()> fetchConversations;
    // Whether the application cannot show a ringing call now; never when none.
    std::function<bool()> refusesIncomingCalls;
};

// The incoming-call overlay's object, one per process: it runs a CallEngine with the screens'
// parts (the call window's client, the ringtone player, the toasts) and passes the overlay's
// buttons to it. Everything a call does is the engine's (backend/call/call_engine.h).
class CallViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("One instance lives for the whole process")
    Q_PROPERTY(tolvic::CallStateView state READ stateView NOTIFY stateChanged)

public:
    using Options = CallViewModelOptions;

    explicit CallViewModel(Options options = {}, QObject *parent = nullptr);
    ~CallViewModel() override;

    CallEngine &engine() const { return *m_engine; }
    const CallState &state() const { return m_engine->state(); }
    CallStateView stateView() const { return CallStateView{m_engine->state()}; }
    bool hasPendingEvents() const { return m_engine->hasPendingEvents(); }

    QCoro::Task<> startOutgoingCall(CallMode callMode, QString conversationId, std::optional<QString> peerAvatarId,
                                    QStringList targetDeviceIds, std::optional<QString> peerName, QString peerUserId);
    QCoro::Task<> onAcceptIncomingCall();
    QCoro::Task<> onDeclineIncomingCall();
    void onEndCall();

    // What the overlay's buttons call.
    Q_INVOKABLE void acceptIncomingCall();
    Q_INVOKABLE void declineIncomingCall();
    Q_INVOKABLE void endCall();

signals:
    void stateChanged();

protected:
    void onClose() override;

private:
    std::unique_ptr<CallEngine> m_engine;
};

} // namespace tolvic
