/*
 * Checks that an event put on the local server reaches the database by way of the realtime socket:
 * its frame wakes the sync loop, which fetches the queued event, applies it and acknowledges it.
 * Call signals leave the socket as callEvents and are collected in m_calls. What cannot be seen
 * from outside, such as the number of fetches or a dropped frame, is read from the captured log,
 * so the wording of those messages matters. The ids of handled events are static state, which the
 * fixture clears before each test.
 */
#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"

#include "signed_in_fixture.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace tolvic;
using test::SignedInFixture;

namespace {

// The socket and the sync loop of one sign-in, running together against the local server.
class SyncOverSocketTest : public SignedInFixture {
protected:
    void SetUp() override
    {
        SignedInFixture::SetUp();
        // Both are static and outlive a repository. An id left by an earlier test could end a
        // waitFor too soon, so they are emptied before the new loop exists.
        SyncRepositoryImpl::eventIds().clear();
        SyncRepositoryImpl::failedAttempts().clear();
        m_logs = std::make_unique<test::LogCapture>();
        m_sync = std::make_shared<SyncRepositoryImpl>(m_clock);
        m_ws = std::make_unique<WsRepositoryImpl>(m_sync, m_clock,
                                                  [url = server().realtimeUrl().toString()]() -> std::optional<QString> { return url; });
        QObject::connect(m_ws.get(), &WsRepository::callEvents, [this](const CallEvent &event) { m_calls.push_back(event); });
    }
    // The base fixture provides the server and the session that both parts work with, so its own
    // TearDown comes last. One test has already stopped both parts and another never starts the
    // loop, so stop() has to allow for either.
    void TearDown() override
    {
        test::runSync(m_sync->stop());
        test::runSync(m_ws->stop());
        m_logs.reset();
        SignedInFixture::TearDown();
    }

    int logged(const QString &text) const
    {
        // Counts messages equal to the whole text. One with a detail added does not match, and
        // rewording it in the repositories would turn the count to 0.
        int count = 0;
        for (const auto &event : m_logs->events()) {
            if (event.message == text)
                ++count;
        }
        return count;
    }
    // The realtime handshakes the server accepted so far.
    int acceptedHandshakes()
    {
        // Counted over the whole request log: the first connection gives 1, so 2 means that the
        // socket was lost and came back once. Refused handshakes do not count.
        int accepted = 0;
        for (const auto &entry : server().requestLog()) {
            const QJsonObject request = entry.toObject();
            if (request.value(QStringLiteral("kind")).toString() == QStringLiteral("websocket")
                && request.value(QStringLiteral("accepted")).toBool())
                ++accepted;
        }
        return accepted;
    }
    // One text value from the database, "NULL" for none, "none" without a row.
    QString value(const QString &sql)
    {
        // Uses the first column of the first row; numbers come back as text, such as "0" for a
        // count. A NULL column and the text 'NULL' from an ifnull look the same to the caller.
        const auto rows = test::runSync(m_session.database->select(Query(sql)));
        if (rows.empty())
            return QStringLiteral("none");
        return isNull(rows.front().at(0)) ? QStringLiteral("NULL") : rows.front().toText(rows.front().nameAt(0));
    }

    ManualClock m_clock;
    std::unique_ptr<test::LogCapture> m_logs;
    std::shared_ptr<SyncRepositoryImpl> m_sync;
    std::unique_ptr<WsRepositoryImpl> m_ws;
    std::vector<CallEvent> m_calls;
};

// The deletion times in the table below are expected to equal this to the millisecond, so they
// must not follow the real time of day.
const QString kNow = QStringLiteral("2026-01-01T00:00:00.000Z");

// The peak resident memory of this process (VmHWM) in KiB; -1 when it cannot be read.
qint64 peakResidentKiB()
{
    // Needs Linux's /proc. For a line "VmHWM:   51200 kB", mid(6) drops the label, trimming leaves
    // "51200 kB", and the part before the space becomes 51200. A number that cannot be parsed
    // gives 0, so a caller should treat 0 like -1, as a failure.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Starts the peak resident memory again from what the process uses now.
bool resetPeakResident()
{
    // Without this the peak can only rise. After an earlier peak of 300 MiB in the same process, a
    // frame of 192 MiB might not move it at all.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

TEST_F(SyncOverSocketTest, ServerEventsReachTheDatabaseEachOneWokenByItsFrame)
{
    struct Expect {
        QString sql;
        QString value;
    };
    struct Row {
        QString type;
        QString payload;
        std::vector<Expect> expects;
    };
    // These helpers build the query for one row, its columns joined with '|'. In SQL one NULL
    // turns the whole joined text into NULL, so columns that may be NULL are wrapped in ifnull.
    const auto user = [](const QString &columns, const QString &id) {
        return QStringLiteral("SELECT %1 FROM \"user\" WHERE id = '%2'").arg(columns, id);
    };
    const auto device = [](const QString &columns, const QString &id) {
        return QStringLiteral("SELECT %1 FROM user_device WHERE id = '%2'").arg(columns, id);
    };
    // Statuses appear as the stored numbers: below, 0 is a plain member, 1 an admin and 3 somebody
    // who left.
    const auto member = [](const QString &id) { return QStringLiteral("SELECT status FROM conversation_member WHERE id = '%1'").arg(id); };
    const QString conversation =
        QStringLiteral("SELECT type || '|' || title || '|' || ifnull(deleted_at, 'NULL') FROM conversation WHERE id = 'c1'");
    // The rows build on each other and cannot be reordered: "Team 2" in the last one comes from
    // the CONVERSATION_updated before it. u2 starts as an added contact (3) and keeps that status
    // and the e-mail when the group lists the same user without one; u3, known from the group
    // alone, becomes 4. The second DEVICE_added is for this very device and expects no row.
    // DEVICE_updated brings key-2 but must leave key-1.
    const Row rows[] = {
        {QStringLiteral("CONTACT_added"),
         QStringLiteral(R"({"id":"u2","email":"u2@local.test","firstName":"Bo","country":"DE","phone":"+4915100000"})"),
         {{user(QStringLiteral("first_name || '|' || last_name || '|' || contact_status_id || '|' || country || '|' || phone"),
                QStringLiteral("u2")),
           QStringLiteral("Bo|Unknown|3|DE|+4915100000")}}},
        {QStringLiteral("CONVERSATION_added"),
         QStringLiteral(R"({"id":"c1","conversationType":"GROUP","name":"Team","createdAt":"2026-01-01T00:00:00Z",
            "participants":[{"id":"me","firstName":"Me","email":"me@local.test","isAdmin":true},{"id":"u2","firstName":"Bo","isAdmin":false},{"id":"u3"}],
            "participantDevices":[{"userId":"u2","deviceIds":["d2"]},{"userId":"u3","deviceIds":["d3"]}]})"),
         {{conversation, QStringLiteral("1|Team|NULL")},
          {member(QStringLiteral("c1_me")), QStringLiteral("1")},
          {member(QStringLiteral("c1_u2")), QStringLiteral("0")},
          {member(QStringLiteral("c1_u3")), QStringLiteral("0")},
          {user(QStringLiteral("contact_status_id || '|' || first_name || '|' || email"), QStringLiteral("u2")),
           QStringLiteral("3|Bo|u2@local.test")},
          {user(QStringLiteral("contact_status_id || '|' || first_name || '|' || last_name"), QStringLiteral("u3")), QStringLiteral("4||")},
          {device(QStringLiteral("user_id"), QStringLiteral("d3")), QStringLiteral("u3")},
          {user(QStringLiteral("id"), QStringLiteral("me")), QStringLiteral("none")}}},
        {QStringLiteral("CONVERSATION_participantAdminUpdated"),
         QStringLiteral(R"({"conversationId":"c1","participantId":"u2","isAdmin":true})"),
         {{member(QStringLiteral("c1_u2")), QStringLiteral("1")}}},
        {QStringLiteral("CONVERSATION_participantDeleted"),
         QStringLiteral(R"({"conversationId":"c1","participantIds":["u3"],"reason":"LEFT"})"),
         {{member(QStringLiteral("c1_u3")), QStringLiteral("3")}}},
        {QStringLiteral("CONVERSATION_updated"),
         QStringLiteral(R"({"id":"c1","name":"Team 2","updatedAt":"2026-02-02T10:00:00.000Z"})"),
         {{QStringLiteral("SELECT title || '|' || updated_at FROM conversation WHERE id = 'c1'"),
           QStringLiteral("Team 2|2026-02-02T10:00:00.000Z")}}},
        {QStringLiteral("CONVERSATION_participantDeviceAdded"),
         QStringLiteral(R"({"deviceId":"d2b","userId":"u2"})"),
         {{device(QStringLiteral("user_id || '|' || ifnull(deleted_at, 'NULL')"), QStringLiteral("d2b")), QStringLiteral("u2|NULL")}}},
        {QStringLiteral("CONVERSATION_participantDeviceDeleted"),
         QStringLiteral(R"({"deviceId":"d2b","userId":"u2"})"),
         {{device(QStringLiteral("deleted_at"), QStringLiteral("d2b")), kNow}}},
        {QStringLiteral("DEVICE_added"),
         QStringLiteral(R"({"id":"my-web","deviceType":"WEB","deviceName":"Web","identityKey":"key-1",
            "createdAt":"2026-01-05T00:00:00.000Z","updatedAt":"2026-01-05T00:00:00.000Z"})"),
         {{device(QStringLiteral("user_id || '|' || name || '|' || type || '|' || identity_key || '|' || created_at"),
                  QStringLiteral("my-web")),
           QStringLiteral("me|Web|WEB|key-1|2026-01-05T00:00:00.000Z")}}},
        {QStringLiteral("DEVICE_added"),
         QStringLiteral(R"({"id":"my-device","deviceType":"DESKTOP","deviceName":"Me","identityKey":"key-0",
            "createdAt":"2026-01-05T00:00:00.000Z","updatedAt":"2026-01-05T00:00:00.000Z"})"),
         {{device(QStringLiteral("id"), QStringLiteral("my-device")), QStringLiteral("none")}}},
        {QStringLiteral("DEVICE_updated"),
         QStringLiteral(R"({"id":"my-web","deviceType":"WEB","deviceName":"Web 2","identityKey":"key-2",
            "createdAt":"2026-01-05T00:00:00.000Z","updatedAt":"2026-01-06T00:00:00.000Z"})"),
         {{device(QStringLiteral("name || '|' || identity_key || '|' || updated_at"), QStringLiteral("my-web")),
           QStringLiteral("Web 2|key-1|2026-01-06T00:00:00.000Z")}}},
        {QStringLiteral("DEVICE_deleted"),
         QStringLiteral(R"({"deviceId":"my-web"})"),
         {{device(QStringLiteral("deleted_at"), QStringLiteral("my-web")), kNow}}},
        {QStringLiteral("USER_updated"),
         QStringLiteral(R"({"id":"u2","firstName":"Bob","phone":null})"),
         {{user(QStringLiteral("first_name || '|' || ifnull(phone, 'NULL')"), QStringLiteral("u2")), QStringLiteral("Bob|NULL")}}},
        {QStringLiteral("CONVERSATION_participantUpdated"),
         QStringLiteral(R"({"id":"u3","firstName":"Cy","lastName":"Three"})"),
         {{user(QStringLiteral("first_name || '|' || last_name"), QStringLiteral("u3")), QStringLiteral("Cy|Three")}}},
        {QStringLiteral("CONTACT_deleted"),
         QStringLiteral(R"({"contactId":"u2"})"),
         {{user(QStringLiteral("contact_status_id || '|' || deleted_at"), QStringLiteral("u2")), QStringLiteral("3|") + kNow}}},
        {QStringLiteral("CONVERSATION_participantDevicesUnmaintained"),
         QStringLiteral(R"({"userId":"u2"})"),
         {{QStringLiteral("SELECT count(*) FROM user_device WHERE user_id = 'u2' AND deleted_at IS NULL"), QStringLiteral("0")}}},
        {QStringLiteral("CONVERSATION_deleted"),
         QStringLiteral(R"({"conversationId":"c1"})"),
         {{conversation, QStringLiteral("1|Team 2|") + kNow}}},
    };

    m_ws->start(m_session);
    m_sync->start(m_session);
    // Two fetches before any event: the start's own wake and the connection's.
    ASSERT_TRUE(waitFor([&] { return m_ws->isConnected() && logged(QStringLiteral("Event ids: []")) == 2; }));
    // The message counted in the loop is logged for the two empty fetches as well, so after the
    // first event the count must be 3 and after all 16 it must be 18. This needs the events
    // injected one by one: two waiting together could be fetched at once.
    int wakes = 2;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type.toStdString() + " " + row.payload.toStdString());
        const QString id = inject(row.type, row.payload);
        ++wakes;
        // The rows are read right after this without another wait, so the test depends on an id
        // being listed no earlier than its rows are written.
        ASSERT_TRUE(waitFor([&] { return SyncRepositoryImpl::eventIds().contains(id); }));
        EXPECT_EQ(logged(QStringLiteral("New sync event retrieved.")), wakes) << "one fetch, woken by the event's frame";
        for (const Expect &expect : row.expects)
            EXPECT_EQ(value(expect.sql), expect.value) << expect.sql.toStdString();
    }
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_EQ(m_logs->at(LogLevel::error).size(), 0);
}

// A frame far above what any frame needs is never read into memory: the connection ends at its
// header, comes back, and the next event's frame wakes the loop as ever. (Before, the whole frame
// was read, and held twice over while it was turned into text.)
TEST_F(SyncOverSocketTest, AFrameAboveTheCapEndsTheConnectionWithoutGrowingMemoryAndLaterFramesStillWake)
{
    // The first is in bytes, the second in KiB. Holding the frame once would add 196608 KiB, four
    // times the bound of 49152 KiB, which leaves room for the ordinary growth of a reconnection.
    constexpr qint64 kFrameBytes = 192 * 1024 * 1024;
    constexpr qint64 kBoundKiB = 48 * 1024;
    m_ws->start(m_session);
    m_sync->start(m_session);
    // Both first fetches have to be over before the peak is reset, or their memory would count as
    // growth caused by the frame.
    ASSERT_TRUE(waitFor([&] { return m_ws->isConnected() && logged(QStringLiteral("Event ids: []")) == 2; }));
    ASSERT_TRUE(resetPeakResident()) << "the peak resident memory cannot be started again here";
    const qint64 before = peakResidentKiB();
    ASSERT_GT(before, 0);

    const QJsonObject sent =
        server().control("POST", QStringLiteral("sockets/send"),
                         QJsonObject{{"deviceId", kMyDevice},
                                     {"text", R"({"id":"big","type":"DEVICE_history","deviceId":"my-device","payload":")"},
                                     {"pad", kFrameBytes}});
    ASSERT_EQ(sent.value(QStringLiteral("sent")).toInt(), 1);
    // Either the connection ended and came back, or (without a cap) the frame was read whole.
    ASSERT_TRUE(waitFor([&] {
        return (acceptedHandshakes() == 2 && m_ws->isConnected()) || logged(QStringLiteral("Dropping an unreadable ws frame")) > 0;
    }));
    // Compares peaks, not present use: a buffer that was allocated and freed again still counts.
    const qint64 grown = peakResidentKiB() - before;
    EXPECT_LT(grown, kBoundKiB) << "the peak grew by " << grown << " KiB for a frame of " << kFrameBytes / 1024 << " KiB";
    EXPECT_EQ(logged(QStringLiteral("Dropping an unreadable ws frame")), 0) << "the frame was read";
    // The wait above could also end on an unreadable frame, so the reconnection is asked for on
    // its own.
    EXPECT_TRUE(waitFor([&] { return acceptedHandshakes() == 2 && m_ws->isConnected(); })) << "the socket came back";

    const QString id = inject(QStringLiteral("CONTACT_added"), QStringLiteral(R"({"id":"u2","email":"u2@local.test","firstName":"Bo"})"));
    ASSERT_TRUE(waitFor([&] { return SyncRepositoryImpl::eventIds().contains(id); }));
    EXPECT_EQ(value(QStringLiteral("SELECT first_name FROM \"user\" WHERE id = 'u2'")), QStringLiteral("Bo"));
}

// Every frame of an event the sync loop can read passes the socket: the frame of a large text's
// event (the server sends the ciphertext with it), up to the largest the cap allows, is read and
// costs no reconnection, and a call signal right behind it is published. A frame above the cap
// still ends the connection at its header (code 1009) and the socket comes back. (Before, the cap
// was 1 MiB: the frame of a text of about 780 KB ended the connection, and the signal behind it
// came only through the fetch after the reconnection, if at all.)
TEST_F(SyncOverSocketTest, TheFrameOfAnyReadableEventPassesAndASignalRightBehindItArrives)
{
    // Ties the limit for a frame to the one for a fetched answer. With a smaller one, an event the
    // loop could fetch might still end the connection when its frame arrived.
    EXPECT_EQ(WsRepositoryImpl::kMaxIncomingFrameBytes, quint64(GraphQLClient::kMaxAnswerBytes));
    // The padding follows inside the payload's string, which is not closed, so a frame that is
    // read whole gets logged as unreadable. The last check of this test counts those lines.
    const QString head = QStringLiteral(R"({"id":"big","type":"MESSAGE_added","deviceId":"d2","payload":")");
    const qint64 cap = qint64(WsRepositoryImpl::kMaxIncomingFrameBytes);
    struct Case {
        const char *name;
        qint64 frameBytes;
        bool read;
    };
    // Base64 makes 4 characters of 3 bytes: 1024 KiB become about 1365 KiB, and 1400 KiB leaves
    // some 34 KiB for the rest of the event. The other two cases fix the limit to the byte:
    // exactly the cap passes, one more does not.
    const Case cases[] = {
        // A text of 1 MiB: its ciphertext in base64 and the event around it.
        {"the frame of a 1 MiB text", 1400 * 1024, true},
        {"a frame of the cap", cap, true},
        {"a frame one byte above the cap", cap + 1, false},
    };
    // The loop is not started here, so the signals awaited below have to come by their own frames
    // and not by its fetch.
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] { return m_ws->isConnected(); }));
    // handshakes is the number the server should have accepted so far. rings counts the signals
    // received and also numbers the next call id, so an earlier signal cannot pass for the current
    // one.
    int handshakes = 1;
    int rings = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // head is plain ASCII, so its 62 characters are 62 bytes, and the frame of 1400 KiB,
        // 1433600 bytes, needs 1433538 of padding. Other characters in head would make the frame
        // larger than the case says.
        const QJsonObject sent =
            server().control("POST", QStringLiteral("sockets/send"),
                             QJsonObject{{"deviceId", kMyDevice}, {"text", head}, {"pad", c.frameBytes - head.size()}});
        ASSERT_EQ(sent.value(QStringLiteral("sent")).toInt(), 1);
        // A call signal right behind it, on the same socket.
        const QJsonObject payload{{"conversationId", "c1"},
                                  {"data", QStringLiteral(R"({"callId":"call-%1","type":"incomingCall","callMode":"audio"})").arg(rings)},
                                  {"deviceId", kPeerDevice},
                                  {"participantId", kPeer}};
        inject(QStringLiteral("CONVERSATION_signal"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
        if (c.read) {
            ASSERT_TRUE(waitFor([&] { return int(m_calls.size()) == rings + 1; })) << "the signal behind the frame never came";
            EXPECT_EQ(m_calls.back().data.callId.value_or(QString()), QStringLiteral("call-%1").arg(rings));
            ++rings;
            EXPECT_EQ(acceptedHandshakes(), handshakes) << "the frame cost a reconnection";
            EXPECT_TRUE(m_ws->isConnected());
        } else {
            // The signal sent behind the refused frame is neither awaited nor counted in rings. A
            // readable case placed after this one could find it in m_calls and fail.
            ++handshakes;
            ASSERT_TRUE(waitFor([&] { return acceptedHandshakes() == handshakes && m_ws->isConnected(); })) << "the socket came back";
            EXPECT_TRUE(m_logs->contains(QStringLiteral("code: 1009")));
        }
    }
    // One line for each frame within the cap and none for the one above it.
    EXPECT_EQ(logged(QStringLiteral("Dropping an unreadable ws frame")), 2) << "the frames read are no JSON";
}

TEST_F(SyncOverSocketTest, NothingSecretReachesTheLogOfAWholeRun)
{
    m_ws->start(m_session);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return m_ws->isConnected(); }));

    // The candidate sits two levels deep, as text within text, so a log line showing the raw
    // payload at either level would reveal it.
    const QString signal = QStringLiteral(
        R"({"callId":"call-7","type":"iceCandidate","payload":{"sdpMid":"0","sdpMLineIndex":0,"sdp":"candidate:842163049 1 udp 1677729535 198.51.100.7 3478 typ srflx"}})");
    QJsonObject payload;
    payload.insert(QStringLiteral("conversationId"), QStringLiteral("c1"));
    payload.insert(QStringLiteral("data"), signal);
    payload.insert(QStringLiteral("deviceId"), kPeerDevice);
    payload.insert(QStringLiteral("participantId"), kPeer);
    const QString signalId =
        inject(QStringLiteral("CONVERSATION_signal"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
    // Injected after the signal: once this event is done, the signal's is expected to be done too,
    // without a wait of its own, so the order of the two matters.
    const QString contactId = inject(QStringLiteral("CONTACT_added"),
                                     QStringLiteral(R"({"id":"u2","email":"private-address@local.test","phone":"+4915199999"})"));
    ASSERT_TRUE(waitFor([&] { return SyncRepositoryImpl::eventIds().contains(contactId) && !m_calls.empty(); }));
    EXPECT_TRUE(SyncRepositoryImpl::eventIds().contains(signalId)) << "the signal's sync event changes nothing and is acknowledged";
    // The signal reaches the client twice, by its frame and as a fetched event, but must be
    // published once.
    ASSERT_EQ(m_calls.size(), 1u);
    ASSERT_TRUE(m_calls[0].data.payload);
    EXPECT_EQ(m_calls[0].data.payload->sdpMLineIndex, 0);

    // The outgoing direction: the offer passes through the sending code, so the lines logged there
    // are searched as well.
    EXPECT_TRUE(
        test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice},
                                        QStringLiteral(R"({"type":"offer","sdp":"v=0 o=- 4611731400430051336 2 IN IP4 127.0.0.1"})"), {})));
    // Cutting the socket brings the lines of a lost connection and a new handshake into the
    // search.
    ASSERT_EQ(server().dropSockets(kMyDevice), 1);
    // The socket comes back at once: a second accepted handshake.
    ASSERT_TRUE(waitFor([&] { return acceptedHandshakes() == 2 && m_ws->isConnected(); }));
    // Both are stopped before the log is read, so that the lines logged while stopping are
    // searched too.
    test::runSync(m_sync->stop());
    test::runSync(m_ws->stop());

    // An almost empty log would pass the search without proving anything.
    ASSERT_GT(m_logs->events().size(), 10);
    // Taken from the token and the payloads above, so a payload that changes needs its entry
    // changed too. section() from index 2 on gives c for a token a.b.c, which also catches a line
    // holding just the end of the token. "Bearer" catches a logged authorization header.
    const QStringList secrets{m_accessToken,
                              m_accessToken.section(QLatin1Char('.'), 2),
                              QStringLiteral("Bearer"),
                              QStringLiteral("candidate:842163049"),
                              QStringLiteral("198.51.100.7"),
                              QStringLiteral("4611731400430051336"),
                              QStringLiteral("private-address"),
                              QStringLiteral("+4915199999")};
    for (const auto &event : m_logs->events()) {
        for (const QString &secret : secrets) {
            EXPECT_FALSE(event.message.contains(secret) || event.error.contains(secret) || event.stackTrace.contains(secret))
                << secret.toStdString() << " in: " << event.message.toStdString() << " / " << event.error.toStdString();
        }
    }
}

} // namespace
