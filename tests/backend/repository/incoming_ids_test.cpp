#include "engine_fixture.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::textPayload;

// me on my-device; bo on b1; c1: me and bo.
class IncomingIdsTest : public test::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        me = &addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
        bo = &addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
        publish();
    }

    test::TestEngine *me = nullptr;
    test::TestEngine *bo = nullptr;
};

// Ids of message events become rows (and later file names): one that is not a plain id, whole,
// is never stored. Such an event is acknowledged without an answer to its sender, and the
// session stays usable for the next message.
TEST_F(IncomingIdsTest, MessageEventsWithIdsThatCannotBeStoredAreDropped)
{
    for (const QString &messageId : {QStringLiteral("m-1\n"), QStringLiteral("../m-1"), QString(65, QLatin1Char('m'))}) {
        injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("bad message id"))), messageId);
        EXPECT_EQ(receive(*me), 0);
    }
    injectMessage(*bo, *me, QStringLiteral("c1\n"), envelope(*bo, textPayload(QStringLiteral("bad conversation id"))));
    EXPECT_EQ(receive(*me), 0);
    const QJsonObject uploaded{{"conversationId", "c1"}, {"attachmentId", "a1\n"}, {"blobId", "blob-1"}};
    server().injectEvent(me->deviceId(), QStringLiteral("MESSAGE_attachmentUploaded"), uploaded);
    EXPECT_EQ(receive(*me), 0);

    EXPECT_TRUE(queuedEvents(*me).isEmpty());
    EXPECT_EQ(me->count(QStringLiteral("message")), 0);
    EXPECT_EQ(me->count(QStringLiteral("attachment_blob")), 0);
    EXPECT_EQ(me->count(QStringLiteral("message_to_encrypt")), 0) << "no decryption error was answered";

    // A plain one afterwards is read as usual.
    const QString id = injectMessage(*bo, *me, QStringLiteral("c1"), envelope(*bo, textPayload(QStringLiteral("fine"))));
    EXPECT_EQ(receive(*me), 0);
    EXPECT_EQ(me->rows(Query(QStringLiteral("SELECT id FROM message WHERE id = ?"), id)).size(), 1u);
}

} // namespace
} // namespace tolvic
