// Parsing SyncEventsQuery answers: JSON text to the typed result, as the client does per fetch.
#include "backend/graphql/generated/events_graphql.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace tolvic;
using Json = graphql::Json;

namespace {

// The moduli make conversations, senders and devices recur while message ids stay unique: i = 41
// gives conversation-1, user-7, device-18 and a text of 300 times the letter P.
Json messageAdded(int i)
{
    Json payload = Json::object();
    payload["conversationId"] = "conversation-" + std::to_string(i % 40);
    payload["message"] = std::string(300, 'A' + (i % 26));
    payload["messageId"] = "message-" + std::to_string(i);
    payload["senderId"] = "user-" + std::to_string(i % 17);
    payload["senderDeviceId"] = "device-" + std::to_string(i % 23);
    payload["keyType"] = i % 2;
    payload["sessionId"] = "session-" + std::to_string(i % 23);
    return payload;
}

// Much heavier than a message event: four participants, of whom only the first is an admin, and a
// parallel list giving each of them two device ids, such as d0a and d0b for user-0.
Json conversationAdded(int i)
{
    Json payload = Json::object();
    payload["conversationType"] = "GROUP";
    payload["createdAt"] = "2026-03-01T10:00:00.000Z";
    payload["id"] = "conversation-" + std::to_string(i);
    payload["image"] = nullptr;
    payload["name"] = "Group " + std::to_string(i);
    Json participants = Json::array();
    Json devices = Json::array();
    for (int p = 0; p < 4; ++p) {
        Json member = Json::object();
        member["country"] = "DE";
        member["email"] = "user" + std::to_string(p) + "@example.com";
        member["firstName"] = "First";
        member["id"] = "user-" + std::to_string(p);
        member["lastName"] = "Last";
        member["phone"] = nullptr;
        member["profilePicture"] = nullptr;
        member["isAdmin"] = p == 0;
        participants.push_back(member);
        Json device = Json::object();
        device["userId"] = "user-" + std::to_string(p);
        device["deviceIds"] = Json::array({"d" + std::to_string(p) + "a", "d" + std::to_string(p) + "b"});
        devices.push_back(device);
    }
    payload["participants"] = participants;
    payload["participantDevices"] = devices;
    return payload;
}

// An answer's "data" text with `count` events: mostly new messages, some receipts and conversations.
std::string syncAnswer(int count)
{
    Json events = Json::array();
    for (int i = 0; i < count; ++i) {
        Json event = Json::object();
        event["id"] = "event-" + std::to_string(i);
        event["deviceId"] = "device-self";
        event["createdAt"] = "2026-03-01T10:00:00.000Z";
        Json payload;
        const char *key;
        // This test has to come before the one for i % 5 == 4, which the same indexes also pass;
        // the other way round no conversation would be made. Of 1000 events, 100 are
        // conversations, 100 are receipts and 800 are messages.
        if (i % 10 == 9) {
            event["type"] = "CONVERSATION_added";
            payload = conversationAdded(i);
            key = "CONVERSATION_addedPayload";
        } else if (i % 5 == 4) {
            event["type"] = "MESSAGE_read";
            payload = Json::object();
            payload["conversationId"] = "conversation-1";
            payload["messageId"] = "message-" + std::to_string(i);
            payload["receiverDeviceId"] = "device-2";
            key = "MESSAGE_readPayload";
        } else {
            event["type"] = "MESSAGE_added";
            payload = messageAdded(i);
            key = "MESSAGE_addedPayload";
        }
        // The payload goes in twice, as JSON text inside a string, where its quotes are escaped,
        // and as an object under the key of its type, so its size counts about double in the
        // answer.
        event["payload"] = payload.dump();
        event[key] = payload;
        events.push_back(event);
    }
    Json data = Json::object();
    data["syncEvents"] = events;
    return data.dump();
}

// The answer is built before the loop and so not timed. An iteration covers parsing the text,
// reading the typed result and destroying both.
void BM_ParseSyncEventsText(benchmark::State &state)
{
    const std::string text = syncAnswer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const Json json = Json::parse(text);
        auto result = Query$SyncEventsQuery::fromJson(json);
        benchmark::DoNotOptimize(result);
    }
    // The iterations times the events per answer, so that the report gives events per second,
    // comparable between the two sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Parses once, outside the loop, and times only the typed reading. The gap to
// BM_ParseSyncEventsText is therefore the cost of the JSON text itself.
void BM_ReadSyncEventsFromJson(benchmark::State &state)
{
    const Json json = Json::parse(syncAnswer(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto result = Query$SyncEventsQuery::fromJson(json);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Each Arg arrives as state.range(0), the event count. Two sizes a factor of five apart show
// whether the time grows in proportion.
BENCHMARK(BM_ParseSyncEventsText)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSyncEventsFromJson)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
