/*
 * Exercises the user repository against a signed-in session's database, a scripted API server and,
 * for pictures, a second HTTP server that plays the blob store. Tests insert rows directly, call
 * the repository, then read the rows back or wait for live queries to deliver. Time comes from a
 * manual clock, so the stored update times can be compared exactly. Each test gets a repository of
 * its own, built in SetUp from the fixture's session.
 */
#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/repository/session/user_repository.h"
#include "backend/server_exceptions.h"

#include "signed_in_fixture.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;
using test::FakeHttpServer;
using test::SignedInFixture;

namespace {

// Every user row starts with this update time, which lets a test tell whether a write touched the
// column. It also serves as the deletion time wherever a row is marked deleted.
const Timestamp kOld = Timestamp::fromSql(QStringLiteral("2025-05-05T05:05:05.000Z"));

// Builds a row without storing it, so a test can still set further columns before passing it to
// addUser.
UsersCompanion userRow(const QString &id, const QString &firstName, ContactStatus status, bool deleted = false)
{
    return UsersCompanion{.id = id,
                          .firstName = firstName,
                          .lastName = QStringLiteral("Test"),
                          .email = id + QStringLiteral("@local.test"),
                          .contactStatusId = status,
                          .updatedAt = kOld,
                          .deletedAt = deleted ? std::optional<Timestamp>(kOld) : std::nullopt};
}

class UserRepositoryTest : public SignedInFixture {
protected:
    // The base set-up runs first because the repository is built from the session that the base
    // class holds.
    void SetUp() override
    {
        SignedInFixture::SetUp();
        m_users = std::make_unique<UserRepositoryImpl>(m_session, m_clock);
    }

    void addUser(UsersCompanion row) { test::runSync(m_session.database->insert(std::move(row))); }
    // The row id joins both ids, for example "one_u2", so one user can be a member of several
    // conversations without an id clash, but can be added only once to each.
    void addMember(const QString &conversationId, const QString &userId, ConversationMemberStatus status)
    {
        test::runSync(m_session.database->insert(ConversationMembersCompanion{
            .id = conversationId + QLatin1Char('_') + userId, .userId = userId, .conversationId = conversationId, .status = status}));
    }
    // The update time is a parameter because the device list is ordered by it.
    void addDevice(const QString &id, const QString &userId, const QString &updatedAt, bool deleted)
    {
        test::runSync(
            m_session.database->insert(UserDevicesCompanion{.id = id,
                                                            .userId = userId,
                                                            .updatedAt = Timestamp::fromSql(updatedAt),
                                                            .deletedAt = deleted ? std::optional<Timestamp>(kOld) : std::nullopt}));
    }
    // Dereferences the result unchecked, so the test must have added a row for kMe beforehand.
    User me() { return *test::runSync(m_users->getUser(kMe).getSingleOrNull()); }
    // Scripts the server's answer to the upload-address request.
    void answerUploadUrl(const QString &url, const QString &blobId)
    {
        QJsonObject upload;
        upload.insert(QStringLiteral("url"), url);
        upload.insert(QStringLiteral("thumbnailUrl"), QJsonValue::Null);
        upload.insert(QStringLiteral("blobId"), blobId);
        QJsonObject data;
        data.insert(QStringLiteral("blobUploadUrl"), upload);
        server().respondNext(QStringLiteral("BlobUploadUrlMutation"), 1, data);
    }
    // Runs the task to its end and turns its outcome into text, so that a test can compare
    // failures with a plain string. GraphQLException is caught ahead of the general handler
    // because its message() is the text wanted here. A task that succeeds gives "no failure",
    // which shows up as a readable mismatch when an error was expected.
    QString failureOf(QCoro::Task<> task)
    {
        try {
            test::runSync(std::move(task));
        } catch (const GraphQLException &error) {
            return error.message();
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("no failure");
    }

    // Declared before m_users, so it is destroyed after the repository that was given it.
    ManualClock m_clock;
    std::unique_ptr<UserRepositoryImpl> m_users;
};

TEST_F(UserRepositoryTest, ContactsAreAddedUndeletedUsersByFirstName)
{
    // Zoe goes in before Amy, so insertion order alone cannot produce the expected result. Bea
    // fails only on deletion, and Cal and Dan only on contact status, so each condition of the
    // query is tested separately.
    addUser(userRow(QStringLiteral("u-zoe"), QStringLiteral("Zoe"), ContactStatus::added));
    addUser(userRow(QStringLiteral("u-amy"), QStringLiteral("Amy"), ContactStatus::added));
    addUser(userRow(QStringLiteral("u-gone"), QStringLiteral("Bea"), ContactStatus::added, true));
    addUser(userRow(QStringLiteral("u-asked"), QStringLiteral("Cal"), ContactStatus::requestReceived));
    addUser(userRow(QStringLiteral("u-group"), QStringLiteral("Dan"), ContactStatus::groupContact));

    QStringList ids;
    for (const User &user : test::runSync(m_users->getAllUsers().get()))
        ids.append(user.id);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("u-amy"), QStringLiteral("u-zoe")}));

    // The same query watched: a new contact comes with the next delivery, in order.
    std::vector<QStringList> deliveries;
    // The callback writes to deliveries, which is declared earlier and so outlives the live query.
    LiveQuery live = m_users->getAllUsers().watch([&](std::vector<User> users) {
        QStringList names;
        for (const User &user : users)
            names.append(user.firstName);
        deliveries.push_back(names);
    });
    // The first delivery has to arrive before the insert; otherwise both states could come as one
    // delivery and the count would never reach two.
    ASSERT_TRUE(waitFor([&] { return deliveries.size() == 1; }));
    addUser(userRow(QStringLiteral("u-max"), QStringLiteral("Max"), ContactStatus::added));
    ASSERT_TRUE(waitFor([&] { return deliveries.size() == 2; }));
    EXPECT_EQ(deliveries.back(), (QStringList{QStringLiteral("Amy"), QStringLiteral("Max"), QStringLiteral("Zoe")}));
}

TEST_F(UserRepositoryTest, OtherUserOfAConversationIsOneOtherMemberWhateverItsStatus)
{
    addUser(userRow(kMe, QStringLiteral("Me"), ContactStatus::added));
    addUser(userRow(QStringLiteral("u2"), QStringLiteral("Bo"), ContactStatus::added));
    addUser(userRow(QStringLiteral("u3"), QStringLiteral("Cy"), ContactStatus::groupContact));
    addUser(userRow(QStringLiteral("u4"), QStringLiteral("Di"), ContactStatus::added));
    addMember(QStringLiteral("one"), kMe, ConversationMemberStatus::chatMember);
    addMember(QStringLiteral("one"), QStringLiteral("u2"), ConversationMemberStatus::left);
    addMember(QStringLiteral("group"), kMe, ConversationMemberStatus::admin);
    addMember(QStringLiteral("group"), QStringLiteral("u2"), ConversationMemberStatus::chatMember);
    addMember(QStringLiteral("group"), QStringLiteral("u3"), ConversationMemberStatus::removedByAdmin);
    // The user u4 shares no conversation with the signed-in user, so it must not turn up in either
    // result.
    addMember(QStringLiteral("other"), QStringLiteral("u4"), ConversationMemberStatus::chatMember);

    const auto one = test::runSync(m_users->getOtherUserInConversation(QStringLiteral("one")).get());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, QStringLiteral("u2")) << "a member who left still counts";

    const auto group = test::runSync(m_users->getOtherUserInConversation(QStringLiteral("group")).get());
    ASSERT_EQ(group.size(), 1u) << "one other member, not all of them";
    // Either member is accepted, since the test does not fix which one the query picks. What
    // matters is that it is neither the signed-in user nor u4.
    EXPECT_TRUE(group[0].id == QStringLiteral("u2") || group[0].id == QStringLiteral("u3"));
    EXPECT_FALSE(test::runSync(m_users->getOtherUserInConversation(QStringLiteral("nowhere")).getSingleOrNull()).has_value());
}

TEST_F(UserRepositoryTest, ActiveDevicesLeaveOutDeletedOnesAndListTheLatestUpdateFirst)
{
    addDevice(QStringLiteral("d-old"), kPeer, QStringLiteral("2026-01-01T00:00:00.000Z"), false);
    addDevice(QStringLiteral("d-new"), kPeer, QStringLiteral("2026-03-01T00:00:00.000Z"), false);
    addDevice(QStringLiteral("d-mid"), kPeer, QStringLiteral("2026-02-01T00:00:00.000Z"), false);
    // The deleted device and the other user's device carry the two latest update times, so either
    // one would head the list if its filter were missing.
    addDevice(QStringLiteral("d-gone"), kPeer, QStringLiteral("2026-04-01T00:00:00.000Z"), true);
    addDevice(QStringLiteral("d-mine"), kMe, QStringLiteral("2026-05-01T00:00:00.000Z"), false);
    EXPECT_EQ(test::runSync(m_users->getActiveDeviceIdsForUser(kPeer)),
              (QStringList{QStringLiteral("d-new"), QStringLiteral("d-mid"), QStringLiteral("d-old")}));
    EXPECT_TRUE(test::runSync(m_users->getActiveDeviceIdsForUser(QStringLiteral("nobody"))).isEmpty());
}

TEST_F(UserRepositoryTest, FaceDataIsSetAndClearedWithTheTimeAndWatchedLive)
{
    addUser(userRow(kMe, QStringLiteral("Me"), ContactStatus::added));
    std::vector<std::optional<User>> seen;
    LiveQuery live = m_users->watchCurrentUser([&](std::optional<User> user) { seen.push_back(user); });
    // Waiting for the initial row keeps it apart from the delivery caused by the update, so
    // seen[1] is certain to be the state after the write.
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    ASSERT_TRUE(seen[0].has_value());

    m_clock.setNow(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
    test::runSync(m_users->updateCurrentUserFaceData(QStringLiteral("{\"embeddings\":[0.5]}")));
    EXPECT_EQ(me().faceData, QStringLiteral("{\"embeddings\":[0.5]}"));
    EXPECT_EQ(me().updatedAt.toSql(), QStringLiteral("2026-06-01T12:00:00.000Z"));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1]->faceData, QStringLiteral("{\"embeddings\":[0.5]}"));

    // Moving the clock on by a day shows that clearing writes a new time of its own: the expected
    // value changes from 1 June to 2 June.
    m_clock.setNow(QDateTime(QDate(2026, 6, 2), QTime(12, 0), Qt::UTC));
    test::runSync(m_users->clearCurrentUserFaceRegistrationData());
    EXPECT_FALSE(me().faceData.has_value());
    EXPECT_EQ(me().updatedAt.toSql(), QStringLiteral("2026-06-02T12:00:00.000Z"));
}

TEST_F(UserRepositoryTest, MissingRowChangesNothingAndSignedOutFails)
{
    // No row of the signed-in user: the updates change nothing and do not fail.
    test::runSync(m_users->updateCurrentUserFaceData(QStringLiteral("face")));
    test::runSync(m_users->clearCurrentUserFaceRegistrationData());
    EXPECT_TRUE(test::runSync(m_users->getAllUsers().get()).empty());

    // Closing the session's scope is what counts as signed out here. The database stays open, so
    // addUser still works further down.
    test::runSync(m_session.scope->close());
    EXPECT_EQ(failureOf(m_users->updateCurrentUserFaceData(QStringLiteral("face"))), QStringLiteral("No logged in user found."));
    EXPECT_EQ(failureOf(m_users->clearCurrentUserFaceRegistrationData()), QStringLiteral("No logged in user found."));

    // Watching the current user after sign-out gives one none, then nothing.
    std::vector<std::optional<User>> seen;
    LiveQuery live = m_users->watchCurrentUser([&](std::optional<User> user) { seen.push_back(user); });
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    EXPECT_FALSE(seen[0].has_value());
    EXPECT_FALSE(live.active());
    // This insert would trigger a delivery if the watch were still running. The wait after it
    // gives such a delivery time to arrive before the count is checked.
    addUser(userRow(kMe, QStringLiteral("Me"), ContactStatus::added));
    settle(100);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UserRepositoryTest, ProfilePictureIsPutRawToTheSignedAddressAndItsBlobIdKept)
{
    UsersCompanion mine = userRow(kMe, QStringLiteral("Me"), ContactStatus::added);
    mine.profilePicture = std::optional<QString>(QStringLiteral("blob-old"));
    addUser(mine);

    // Being separate from the API server, it records only what is sent to the blob store, so its
    // request count is the number of uploads attempted.
    FakeHttpServer store;
    // The handler captures this by reference, so a later row can make the store refuse without
    // installing a new handler.
    int status = 200;
    store.setHandler([&](const FakeHttpServer::Request &) {
        FakeHttpServer::Response response;
        response.status = status;
        return response;
    });
    // The length is given explicitly: 8 signature bytes plus 14 for "-picture-bytes" make 22. It
    // must be changed together with the literal.
    const QByteArray picture("\x89PNG\r\n\x1a\n-picture-bytes", 22);

    answerUploadUrl(store.url(QStringLiteral("/upload/pic-1")).toString(), QStringLiteral("blob-1"));
    test::runSync(m_users->updateUserProfilePicture(picture));
    ASSERT_EQ(store.requests().size(), 1u);
    const auto &put = store.requests().front();
    EXPECT_EQ(put.method, QByteArray("PUT"));
    EXPECT_EQ(put.path, QByteArray("/upload/pic-1"));
    EXPECT_EQ(put.body, picture);
    EXPECT_EQ(put.header("x-goog-content-length-range"), QByteArray("1,104857600"));
    EXPECT_EQ(put.header("Content-Type"), QByteArray("application/octet-stream"));
    EXPECT_FALSE(put.hasHeader("authorization")) << "no credentials of ours go to the blob store";
    EXPECT_EQ(me().profilePicture, QStringLiteral("blob-1"));
    EXPECT_EQ(me().updatedAt, kOld) << "no other column changes";

    struct Row {
        const char *name;
        std::function<void()> arrange;
        QString failure;
        // Total requests the store has seen by the end of the row, not those of the row alone. The
        // successful upload above made one and the refused upload makes the second; the remaining
        // rows fail before any request reaches the store, so the total stays at 2.
        std::size_t puts;
    };
    // The rows share the store, its status and the user row, so their order matters: moving
    // "refused upload" would change the expected totals.
    const Row rows[] = {
        {"refused upload",
         [&] {
             // Stays at 403 for the later rows, which is harmless because none of them reaches the
             // store.
             status = 403;
             answerUploadUrl(store.url(QStringLiteral("/upload/pic-2")).toString(), QStringLiteral("blob-2"));
         },
         QStringLiteral("Unable to upload profile picture"), 2},
        {"address not allowed", [&] { answerUploadUrl(QStringLiteral("http://example.com/upload"), QStringLiteral("blob-3")); },
         QStringLiteral("Unable to upload profile picture"), 2},
        {"no answer data",
         [&] {
             // The reply is a successful HTTP 200 whose data is null, so the failure must come
             // from the check for an upload address and not from the status.
             QJsonObject rule;
             rule.insert(QStringLiteral("operation"), QStringLiteral("BlobUploadUrlMutation"));
             rule.insert(QStringLiteral("status"), 200);
             QJsonObject body;
             body.insert(QStringLiteral("data"), QJsonValue::Null);
             rule.insert(QStringLiteral("body"), body);
             server().armRule(rule);
         },
         QStringLiteral("Could not retrieve upload URL!"), 2},
        {"server refusal",
         [&] {
             // The expected text is only what follows "SERVER 501 --- ", so this row also checks
             // that the prefix is removed from the message.
             server().failNext(QStringLiteral("BlobUploadUrlMutation"), 1,
                               QStringLiteral("SERVER 501 --- Not available on the local server"));
         },
         QStringLiteral("Not available on the local server"), 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Scripts the server's answer before the call, since the upload begins by asking for an
        // address.
        row.arrange();
        EXPECT_EQ(failureOf(m_users->updateUserProfilePicture(picture)), row.failure);
        EXPECT_EQ(store.requests().size(), row.puts);
        EXPECT_EQ(me().profilePicture, QStringLiteral("blob-1")) << "a failed upload keeps the old blob id";
    }
}

} // namespace
