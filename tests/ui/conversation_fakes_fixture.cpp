/*
 * Implements the recorded changes of the fake conversation repository. Each operation packs its
 * name and arguments into a `Call` and passes it to `change`, which logs it, waits at the gate,
 * runs the hook and then throws or completes. Operations that return an id await that step first,
 * so a failure replaces their answer. The operation string is also the key tests use in
 * `failures`, so the two must match exactly.
 */
#include "conversation_fakes.h"

namespace tolvic::test {

RecordingConversationRepository::RecordingConversationRepository(std::shared_ptr<ConversationRepository> real)
    : m_real(std::move(real))
{
}

// Lists names in the order the calls were started, including calls still waiting or failed.
QStringList RecordingConversationRepository::operations() const
{
    QStringList out;
    for (const Call &call : calls)
        out.append(call.operation);
    return out;
}

// Takes the call by value, so the coroutine keeps its own copy while suspended at the gate.
QCoro::Task<> RecordingConversationRepository::change(Call call)
{
    calls.append(call);
    co_await gate.wait();
    if (onChange)
        onChange(call);
    // Looked up after the gate, so a failure set while the call is held still applies. An
    // operation with no entry yields a null pointer and succeeds. The entry is not removed, so it
    // fails every later call too.
    const std::exception_ptr failure = failures.value(call.operation);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QString> RecordingConversationRepository::fetchOneOnOneConversationId(QString userId)
{
    co_await change(Call{QStringLiteral("fetchOneOnOneConversationId"), {userId}, {}});
    const QString id = oneToOneIds.value(userId, QStringLiteral("c-") + userId);
    co_return id;
}

QCoro::Task<QString> RecordingConversationRepository::createGroupConversation(QString title, QStringList userIds)
{
    // The number is taken before the wait, so ids follow call order and a failed creation uses one
    // up: if the first call fails, the next returns "g-new-2".
    const QString id = QStringLiteral("g-new-%1").arg(++m_groups);
    co_await change(Call{QStringLiteral("createGroupConversation"), QStringList{title} + userIds, {}});
    co_return id;
}

QCoro::Task<> RecordingConversationRepository::uploadGroupImage(QString conversationId, QByteArray bytes)
{
    // Returns the task from `change` directly, so its failure reaches whoever awaits it. The image
    // goes in `bytes`, apart from the text arguments.
    return change(Call{QStringLiteral("uploadGroupImage"), {conversationId}, bytes});
}

QCoro::Task<> RecordingConversationRepository::updateGroupImage(QString conversationId, QByteArray bytes)
{
    return change(Call{QStringLiteral("updateGroupImage"), {conversationId}, bytes});
}

QCoro::Task<> RecordingConversationRepository::updateGroupName(QString conversationId, QString name)
{
    return change(Call{QStringLiteral("updateGroupName"), {conversationId, name}, {}});
}

QCoro::Task<> RecordingConversationRepository::addGroupParticipants(QString conversationId, QStringList userIds)
{
    // The conversation id comes first and the users follow in the given order, so adding "ann" and
    // "bob" to "g1" records "g1", "ann", "bob".
    return change(Call{QStringLiteral("addGroupParticipants"), QStringList{conversationId} + userIds, {}});
}

QCoro::Task<> RecordingConversationRepository::removeGroupParticipants(QString conversationId, QStringList userIds)
{
    return change(Call{QStringLiteral("removeGroupParticipants"), QStringList{conversationId} + userIds, {}});
}

QCoro::Task<> RecordingConversationRepository::makeGroupAdmin(QString conversationId, QString userId)
{
    return change(Call{QStringLiteral("makeGroupAdmin"), {conversationId, userId}, {}});
}

QCoro::Task<> RecordingConversationRepository::removeGroupAdmin(QString conversationId, QString userId)
{
    return change(Call{QStringLiteral("removeGroupAdmin"), {conversationId, userId}, {}});
}

QCoro::Task<> RecordingConversationRepository::deleteGroup(QString conversationId)
{
    return change(Call{QStringLiteral("deleteGroup"), {conversationId}, {}});
}

QCoro::Task<> RecordingConversationRepository::deleteConversation(QString conversationId)
{
    return change(Call{QStringLiteral("deleteConversation"), {conversationId}, {}});
}

QCoro::Task<> RecordingConversationRepository::clearConversationMine(QString conversationId)
{
    return change(Call{QStringLiteral("clearConversationMine"), {conversationId}, {}});
}

QCoro::Task<> RecordingConversationRepository::clearConversationAll(QString conversationId)
{
    return change(Call{QStringLiteral("clearConversationAll"), {conversationId}, {}});
}

} // namespace tolvic::test
