// GIFs, locations and geofences end to end: alice in the program's window (the screen driver),
// bob as a peer program, the local server standing in for the map tiles, the place search and
// the GIF service.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Media#pass1");

class MediaScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Media"), kPassword);
        server.control("POST", QStringLiteral("outside"), QJsonObject{{"reset", true}});
    }

    // Alice in the window, her outside services at the local server; bob as a peer. Both sign in,
    // and bob opens the one-to-one conversation with alice.
    void startBoth()
    {
        const QString at = base.toString();
        window = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base,
                                                 QStringList{QStringLiteral("--map-tiles"), at + QStringLiteral("/tiles"),
                                                             QStringLiteral("--place-search"), at + QStringLiteral("/places"),
                                                             QStringLiteral("--gif-search"), at + QStringLiteral("/gifs/v1"),
                                                             QStringLiteral("--gif-media"), at + QStringLiteral("/gifs")});
        ASSERT_TRUE(window->launch());
        bob = std::make_unique<PeerProcess>(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
        ASSERT_TRUE(bob->launch());
        ASSERT_FALSE(bob->waitReady(120000).isEmpty()) << bob->output().right(2000).toStdString();
        bob->send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("bob")), quoted(kPassword)));
        ASSERT_FALSE(window->waitReady(120000).isEmpty()) << window->output().right(4000).toStdString();
        ASSERT_TRUE(window->signIn(email(QStringLiteral("alice")), kPassword));
        const QJsonObject signedIn = bob->waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
        ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
        const QJsonObject made = bob->command(QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))), QStringLiteral("one-to-one"));
        ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
        direct = made.value(QStringLiteral("conversationId")).toString();
    }

    QJsonObject outside() { return server.control("GET", QStringLiteral("outside")); }

    // Every text in a dump of the window (names, values, descriptions, rows' texts).
    static QStringList texts(const QJsonValue &value)
    {
        QStringList out;
        if (value.isString()) {
            out.append(value.toString());
        } else if (value.isObject()) {
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                out += texts(it.value());
        } else if (value.isArray()) {
            for (const auto &element : value.toArray())
                out += texts(element);
        }
        return out;
    }

    std::unique_ptr<DriverProcess> window;
    std::unique_ptr<PeerProcess> bob;
    QString direct;
};

TEST_F(MediaScreenTest, APeersLocationShowsTheServersTilesAndItsGifAnimates)
{
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    const QJsonObject location =
        bob->command(QStringLiteral("send-location %1 52.5170365 13.3888599").arg(direct), QStringLiteral("send-location"));
    ASSERT_TRUE(location.value(QStringLiteral("ok")).toBool()) << compactJson(location).toStdString();
    const QJsonObject giphy = bob->command(QStringLiteral("send-giphy %1 tolvicSpinner01").arg(direct), QStringLiteral("send-giphy"));
    ASSERT_TRUE(giphy.value(QStringLiteral("ok")).toBool()) << compactJson(giphy).toStdString();

    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Media, 2 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Media, 2 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"Tap to expand\"")));
    // The map's tiles arrive: every tile it wants is drawn.
    static const QRegularExpression tiles(QStringLiteral("^([1-9][0-9]*) of \\1 tiles shown$"));
    bool drawn = false;
    for (int attempt = 0; attempt < 100 && !drawn; ++attempt) {
        for (const QString &description : texts(alice.act(QStringLiteral("dump"))))
            drawn = drawn || tiles.match(description).hasMatch();
    }
    EXPECT_TRUE(drawn) << compactJson(alice.lastAnswer()).toStdString();
    // The GIF moves on by itself.
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text animated role=Graphic timeout=30000")));

    const QJsonObject report = outside();
    const QJsonObject agents = report.value(QStringLiteral("userAgents")).toObject();
    EXPECT_EQ(agents.value(QStringLiteral("tiles")).toArray(), QJsonArray{QStringLiteral("tolvic_map (com.mirrowend.tolvicdesktopapp)")})
        << compactJson(report).toStdString();
    EXPECT_GT(report.value(QStringLiteral("counts")).toObject().value(QStringLiteral("tiles")).toInt(), 0);
    EXPECT_EQ(agents.value(QStringLiteral("gifMedia")).toArray(), QJsonArray{QStringLiteral("Tolvic Desktop/1.0")});

    // Tapped, the map opens enlarged, and closes again.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Tap to expand\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text Close role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Close role=Button gone=1")));
    EXPECT_EQ(alice.quit(60000), 0);
}

TEST_F(MediaScreenTest, TypingBerSearchesOnceAndUseGeofencePutsItOnTheNextMessage)
{
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    const QJsonObject hello = bob->command(QStringLiteral("send %1 %2").arg(direct, quoted(QStringLiteral("{\"text\":\"where?\"}"))),
                                           QStringLiteral("send"));
    ASSERT_TRUE(hello.value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Conversations \"Bob Media, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Media, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"where?\" timeout=60000")));

    ASSERT_TRUE(alice.did(QStringLiteral("click Geofence role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Use geofence\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Search location\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("type Ber")));
    const qint64 typed = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row \"Search results\" \"Berlin, Germany\""))) << compactJson(outside()).toStdString();
    const QJsonArray searches = outside().value(QStringLiteral("placeSearches")).toArray();
    ASSERT_EQ(searches.size(), 1) << compactJson(outside()).toStdString();
    const QJsonObject search = searches.first().toObject();
    EXPECT_EQ(search.value(QStringLiteral("q")).toString(), QStringLiteral("Ber"));
    EXPECT_EQ(search.value(QStringLiteral("format")).toString(), QStringLiteral("jsonv2"));
    EXPECT_EQ(search.value(QStringLiteral("limit")).toString(), QStringLiteral("6"));
    // 350 ms after the last key (its answer came a moment after the key itself).
    EXPECT_GE(qint64(search.value(QStringLiteral("at")).toDouble()) - typed, 300);

    ASSERT_TRUE(alice.did(QStringLiteral("click \"Berlin, Germany\" role=ListItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Radius: 100 m\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Use geofence\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Use geofence\" gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"meet here\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"meet here\"")));

    // Bob receives it with the geofence.
    const QJsonObject received = bob->command(QStringLiteral("receive %1 2 60000").arg(direct), QStringLiteral("receive"), 70000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << compactJson(received).toStdString();
    QJsonObject message;
    for (const auto &entry : received.value(QStringLiteral("messages")).toArray()) {
        if (compactJson(entry.toObject()).contains(QStringLiteral("meet here")))
            message = entry.toObject();
    }
    ASSERT_FALSE(message.isEmpty()) << compactJson(received).toStdString();
    EXPECT_NEAR(message.value(QStringLiteral("geofence_lat")).toDouble(), 52.5170365, 1e-6) << compactJson(message).toStdString();
    EXPECT_NEAR(message.value(QStringLiteral("geofence_lon")).toDouble(), 13.3888599, 1e-6);
    EXPECT_EQ(message.value(QStringLiteral("geofence_radius")).toDouble(), 100);
    EXPECT_EQ(message.value(QStringLiteral("geofence_name")).toString(), QStringLiteral("Berlin, Germany"));
    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
