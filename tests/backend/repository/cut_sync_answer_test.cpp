/*
 * Checks what readCutSyncAnswer recovers from a sync answer that may stop at any byte. One
 * complete answer with two events is built first, and several cases are prefixes of it, cut at
 * positions searched for in its bytes; the others are put together by hand. The loop compares the
 * ids read, the event the cut fell in and the number of skipped elements.
 */
#include "backend/repository/sync/cut_sync_answer.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <nlohmann/json.hpp>

using namespace tolvic;

namespace {

QByteArray event(const char *id, const char *type = "DEVICE_history", const char *payload = "{}")
{
    // In the order the server sends them.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id;
    json["type"] = type;
    json["deviceId"] = "d1";
    json["createdAt"] = "2026-01-01T00:00:00.000Z";
    // The payload goes in as a string, so dump() escapes its quotes: it is JSON text inside JSON,
    // not a nested object.
    json["payload"] = payload;
    return QByteArray::fromStdString(json.dump());
}

QStringList idsOf(const CutSyncAnswer &answer)
{
    QStringList ids;
    for (const auto &e : answer.events)
        ids.append(e.id());
    return ids;
}

} // namespace

// What a cut-off answer yields, wherever the cut falls.
TEST(CutSyncAnswerTest, ReadsTheWholeEventsAndNamesTheEventTheCutFellIn)
{
    const QByteArray head = R"({"data":{"syncEvents":[)";
    const QByteArray first = event("e1");
    // The quote in the id is escaped in the bytes, which gives a place to cut in the middle of an
    // escape.
    const QByteArray large = event("e\"2", "CONVERSATION_deleted", R"({"id":"c1","note":"xxxxxxxxxxxxxxxxxxxx"})");
    const QByteArray whole = head + first + ",\n  " + large + "]}}";
    const qsizetype inLarge = whole.indexOf("note");
    // The 4 is the length of the separator: a comma, a line break and two spaces.
    const qsizetype largeStart = head.size() + first.size() + 4;
    // The bytes found are e, backslash, quote, 2. A cut one byte further ends after the e, a cut
    // two bytes further ends between the backslash and the quote.
    const qsizetype largeId = whole.indexOf(R"(e\"2)");

    struct Case {
        const char *name;
        QByteArray received;
        QStringList events;
        QString cutId;
        QString cutType;
        int skipped = 0;
    };
    // The 30 bytes of the second event end inside the value of its type, so its id is known and
    // its type is empty. In the case that is not JSON, the whole event after the broken element is
    // not reported, and the broken one does not count as skipped.
    const Case cases[] = {
        {"cut in the second event's payload", whole.left(inLarge), {"e1"}, "e\"2", "CONVERSATION_deleted"},
        {"cut inside the second event's id", whole.left(largeId + 1), {"e1"}, "", ""},
        {"cut right after the comma", whole.left(largeStart), {"e1"}, "", ""},
        {"cut in the first event", whole.left(head.size() + first.size() - 5), {}, "e1", "DEVICE_history"},
        {"cut inside an escape", whole.left(largeId + 2), {"e1"}, "", ""},
        {"cut before the list", whole.left(10), {}, "", ""},
        {"nothing", QByteArray(), {}, "", ""},
        {"whole answer", whole, {"e1", "e\"2"}, "", ""},
        {"errors instead of data", R"({"errors":[{"message":"no"}],"data":null})", {}, "", ""},
        {"data after another member",
         R"({"extensions":{"a":[1,{"b":"]"}]},"data":{"syncEvents":[)" + first + "," + large.left(large.indexOf("createdAt")),
         {"e1"},
         "e\"2",
         "CONVERSATION_deleted"},
        {"an element that is no event, then whole events",
         head + R"({"id":"e0"},5,)" + first + "," + large.left(30),
         {"e1"},
         "e\"2",
         "",
         2},
        {"text that is not JSON", head + first + R"(,{"id":tru},)" + first, {"e1"}, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CutSyncAnswer answer = readCutSyncAnswer(c.received);
        EXPECT_EQ(idsOf(answer), c.events);
        EXPECT_EQ(answer.cutEventId, c.cutId);
        // Without a cut id the type is not compared, so the empty type in those cases checks
        // nothing.
        if (!c.cutId.isEmpty())
            EXPECT_EQ(answer.cutEventType, c.cutType);
        EXPECT_EQ(answer.skipped, c.skipped);
    }
}
