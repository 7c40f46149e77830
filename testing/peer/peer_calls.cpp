/*
 * Adds the call commands to the peer's command map and mirrors the state of the registered
 * CallViewModel as "call" events. The commands look their services up in the registry when they
 * run, not when they are added, because they are added before the engine has started. State flows
 * the other way: watch() connects the model's stateChanged to report(), which prints a snapshot
 * when it differs from the last one. A missing service or conversation is thrown as a
 * TextException out of the command.
 */
#include "peer_calls.h"

#include "backend/async/clock.h"
#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"
#include "main/startup.h"
#include "ui/call/call_view_model.h"
#include "ui/call/start_call.h"

namespace tolvic::peer {

namespace {

// Throws instead of answering null, so accept, decline and end can use the result unchecked.
std::shared_ptr<CallViewModel> calls()
{
    std::shared_ptr<CallViewModel> model = ServiceRegistry::instance().tryFind<CallViewModel>();
    if (!model)
        throw TextException(QStringLiteral("No call view model is registered"));
    return model;
}

// Built outside the coroutines: GCC refuses braced lists inside them.
QJsonObject done(const QString &event, bool ok = true)
{
    return QJsonObject{{"event", event}, {"ok", ok}};
}

} // namespace

PeerCalls::PeerCalls(Peer &peer, QObject *parent)
    : QObject(parent)
{
    // A reference to the peer's own map: an entry added under an existing name replaces that
    // command.
    auto &commands = peer.commands();
    const auto add = [&](const char *name, int count, QCoro::Task<> (PeerCalls::*method)(QStringList)) {
        // The stored function holds a raw `this`, so this object has to stay alive while the peer
        // can still run commands.
        commands[QString::fromLatin1(name)] = {count,
                                               [this, method](QStringList arguments) { return (this->*method)(std::move(arguments)); }};
    };
    add("call", 2, &PeerCalls::call);
    add("accept", 0, &PeerCalls::accept);
    add("decline", 0, &PeerCalls::decline);
    add("end", 0, &PeerCalls::end);
    add("call-signal", 3, &PeerCalls::callSignal);
}

void PeerCalls::watch()
{
    // Asks for the system clock even when the peer itself runs on a manual one.
    ensureCallViewModel(Clock::system());
    std::shared_ptr<CallViewModel> model = ServiceRegistry::instance().tryFind<CallViewModel>();
    // A repeated call for the same model stops here; connecting again would run report() twice per
    // change.
    if (!model || model.get() == m_watched)
        return;
    m_watched = model.get();
    connect(model.get(), &CallViewModel::stateChanged, this, &PeerCalls::report);
    // Prints the state the model already has, without waiting for its first change.
    report();
}

void PeerCalls::report()
{
    if (!m_watched)
        return;
    const CallState &state = m_watched->state();
    // Without a session the call id is empty and isIncoming is false, so the event keeps the same
    // keys.
    QJsonObject event{{"event", "call"},
                      {"phase", state.phaseName()},
                      {"callId", state.session ? state.session->callId : QString()},
                      {"peerName", state.peerNameText()},
                      {"isIncoming", state.session && state.session->isIncoming},
                      {"isVideoCall", state.isVideoCall()},
                      {"connectedSeconds", state.connectedDurationSeconds}};
    // Compares the whole event: connectedSeconds going from 4 to 5 prints a new line, while a
    // change in a field not listed above prints nothing.
    if (event == m_last)
        return;
    m_last = event;
    emitEvent(event);
}

QCoro::Task<> PeerCalls::call(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    const CallMode mode = callModeFromJson(arguments.at(1));
    ServiceRegistry &registry = ServiceRegistry::instance();
    const std::shared_ptr<ConversationRepository> conversations = registry.tryFind<ConversationRepository>();
    const std::shared_ptr<UserRepository> users = registry.tryFind<UserRepository>();
    // Missing repositories are taken to mean that nobody is signed in.
    if (!conversations || !users)
        throw TextException(QStringLiteral("Nobody is signed in"));
    // What the conversation's header knows: its kind, the other user, that user's name and picture.
    const std::optional<Conversation> conversation = co_await conversations->fetchConversation(conversationId).getSingleOrNull();
    if (!conversation)
        throw TextException(QStringLiteral("No such conversation"));
    const std::optional<User> other = co_await users->getOtherUserInConversation(conversationId).getSingleOrNull();
    CallTarget target;
    target.type = conversation->type;
    target.conversationId = conversationId;
    // With no other user found, the target carries just the type and the conversation id, and
    // startCall still runs.
    if (other) {
        target.otherUserId = other->id;
        target.profilePicture = other->profilePicture;
        target.title = other->firstName + QLatin1Char(' ') + other->lastName;
    }
    QCoro::Task<> starting = startCall(mode, target);
    co_await std::move(starting);
    // Shares the name "call" with the state events of report(); this one has "ok", those have
    // "phase".
    emitEvent(done(QStringLiteral("call")));
}

QCoro::Task<> PeerCalls::accept(QStringList)
{
    // Holding the model here keeps it alive across the await, even if the registry lets go of it
    // meanwhile.
    const std::shared_ptr<CallViewModel> model = calls();
    QCoro::Task<> accepting = model->onAcceptIncomingCall();
    co_await std::move(accepting);
    emitEvent(done(QStringLiteral("accept")));
}

QCoro::Task<> PeerCalls::decline(QStringList)
{
    const std::shared_ptr<CallViewModel> model = calls();
    QCoro::Task<> declining = model->onDeclineIncomingCall();
    co_await std::move(declining);
    emitEvent(done(QStringLiteral("decline")));
}

QCoro::Task<> PeerCalls::end(QStringList)
{
    calls()->onEndCall();
    emitEvent(done(QStringLiteral("end")));
    // Nothing is awaited, but co_return makes this a coroutine, so what calls() throws ends up in
    // the task as with the other commands.
    co_return;
}

QCoro::Task<> PeerCalls::callSignal(QStringList arguments)
{
    const std::shared_ptr<WsRepository> ws = ServiceRegistry::instance().tryFind<WsRepository>();
    if (!ws)
        throw TextException(QStringLiteral("No realtime socket"));
    // The second argument is a comma-separated list; empty parts are dropped, so "a,,b" gives a
    // and b.
    QCoro::Task<bool> sending = ws->submitEvent(arguments.at(0), arguments.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts),
                                                arguments.at(2), QStringLiteral("video"));
    const bool sent = co_await std::move(sending);
    // An event that was not sent is no exception: it is reported with ok false.
    emitEvent(done(QStringLiteral("call-signal"), sent));
}

} // namespace tolvic::peer
