/*
 * Stubs the message repository so that it needs neither database nor network. The coroutine calls
 * finish as soon as they run, those that answer a bool say false, and the worker calls are empty,
 * so no background work starts. The two message queries throw instead, so a test that reaches them
 * fails rather than going on with made-up results.
 */
#pragma once

#include "backend/repository/messages/message_repository.h"

#include <stdexcept>

namespace tolvic::test {

// A message repository that does nothing, for tests of what wakes it: override the calls the
// test counts or holds.
class IdleMessageRepository : public MessageRepository {
public:
    // The co_return is what turns the empty body into a coroutine. Without it the function would
    // run off its end without returning a Task, which is undefined behaviour.
    QCoro::Task<> processPendingMessages() override { co_return; }
    QCoro::Task<> sendTextMessage(QString, TextPayload, std::optional<BurnDuration>, MessageChannel, std::optional<PayloadGeofence>,
                                  std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<> sendAttachmentMessage(QString, FileAttachment, std::optional<BurnDuration>, MessageChannel,
                                        std::optional<PayloadGeofence>, std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<> sendGiphyMessage(QString, GiphyPayload, std::optional<BurnDuration>, MessageChannel, std::optional<PayloadGeofence>,
                                   std::optional<QString>) override
    {
        co_return;
    }
    QCoro::Task<> sendCallHistoryMessage(QString, CallHistoryPayload) override { co_return; }
    QCoro::Task<> sendSystemMessage(QString, SystemPayload) override { co_return; }
    QCoro::Task<> sendCommandMessage(QString, CommandPayload, QStringList) override { co_return; }
    QCoro::Task<> sendRequestMessage(QString, RequestPayload, std::optional<QStringList>, std::optional<QString>) override { co_return; }
    void startWorker() override {}
    void stopWorker() override {}
    SelectQuery<Message> getMessagesForConversation(QString) override { throw std::logic_error("not used"); }
    SelectQuery<Message> getMessageById(QString) override { throw std::logic_error("not used"); }
    QCoro::Task<bool> isMessageRead(QString) override { co_return false; }
    // Drops the callback and hands back a default LiveQuery, so a test that waits for a status
    // must override this.
    LiveQuery watchSentMessageStatus(QString, std::function<void(SentMessageStatus)>, Database::ErrorHandler) override { return {}; }
    QCoro::Task<> markAsRead(QString) override { co_return; }
    QCoro::Task<> openBurnMessage(QString) override { co_return; }
    QCoro::Task<bool> burnMessage(QString) override { co_return false; }
    QCoro::Task<> deleteMessage(QString) override { co_return; }
    QCoro::Task<> burnOpenedReadOnceBarMessages(std::optional<QString>) override { co_return; }
};

} // namespace tolvic::test
