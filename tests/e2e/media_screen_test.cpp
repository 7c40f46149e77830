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
        window = windowOf(QStringLiteral("alice"));
        startWindowBesidePeer(*window, QStringLiteral("alice"), bob, QStringLiteral("bob"), kPassword, direct);
    }

    // A window whose outside services are at the local server.
    std::unique_ptr<DriverProcess> windowOf(const QString &name) const
    {
        const QString at = base.toString();
        return std::make_unique<DriverProcess>(name, root.filePath(name), base,
                                               QStringList{QStringLiteral("--map-tiles"), at + QStringLiteral("/tiles"),
                                                           QStringLiteral("--place-search"), at + QStringLiteral("/places"),
                                                           QStringLiteral("--gif-search"), at + QStringLiteral("/gifs/v1"),
                                                           QStringLiteral("--gif-media"), at + QStringLiteral("/gifs")});
    }

    // The one-to-one conversation of alice and bob on the server, announced to both.
    void createDirect()
    {
        direct = id(QStringLiteral("ab"));
        const QStringList userIds{id(QStringLiteral("alice")), id(QStringLiteral("bob"))};
        server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", direct},
                                                                         {"conversationType", "COUPLED"},
                                                                         {"participants", QJsonArray::fromStringList(userIds)}}}}});
        const QJsonObject payload = conversationAddedPayload(server.state(), direct, QStringLiteral("COUPLED"), userIds, QString());
        for (const QString &userId : userIds)
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"userId", userId}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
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
    std::unique_ptr<DriverProcess> bobWindow;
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
    const QJsonObject hello =
        bob->command(QStringLiteral("send %1 %2").arg(direct, quoted(QStringLiteral("{\"text\":\"where?\"}"))), QStringLiteral("send"));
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

// Alice and bob each in the program's window. Alice chooses a GIF in her composer's picker; on
// bob's screen its bubble moves on by itself (its picture changes again and again). Then alice
// puts a geofence found by the place search on her next message; bob's bubble of it shows the
// geofence.
TEST_F(MediaScreenTest, AGifFromThePickerAnimatesOnBobsScreenAndTheNextMessagesGeofenceShowsThere)
{
    window = windowOf(QStringLiteral("alice"));
    bobWindow = windowOf(QStringLiteral("bob"));
    startTwoWindows(*window, *bobWindow, kPassword);
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;
    DriverProcess &bobsScreen = *bobWindow;
    createDirect();

    // From her contacts alice opens the conversation, then the attachment menu's "Giphy".
    ASSERT_TRUE(alice.did(QStringLiteral("click Contacts role=PageTab")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Bob Media\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Message role=Button in=\"Bob Media\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Media\" role=Heading")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Add attachment\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Giphy role=MenuItem")));
    // The trending GIFs; alice picks one and the picker goes.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"spinner loading ring\" role=Button in=GIFs timeout=30000")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text GIPHY gone=1")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text animated role=Graphic in=Messages timeout=30000")));
    const QJsonArray searches = outside().value(QStringLiteral("gifSearches")).toArray();
    ASSERT_FALSE(searches.isEmpty()) << compactJson(outside()).toStdString();
    EXPECT_EQ(searches.first().toObject().value(QStringLiteral("endpoint")).toString(), QStringLiteral("trending"))
        << compactJson(outside()).toStdString();

    // Bob opens it: the GIF arrives and its picture keeps changing.
    ASSERT_TRUE(bobsScreen.did(QStringLiteral("click \"Alice Media, 1 unread\" role=ListItem timeout=60000")));
    ASSERT_TRUE(bobsScreen.did(QStringLiteral("wait-text animated role=Graphic in=Messages timeout=60000")));
    const QJsonObject moving = bobsScreen.act(QStringLiteral("wait-change GIF role=Graphic in=Messages changes=3 timeout=30000"));
    ASSERT_TRUE(moving.value(QStringLiteral("ok")).toBool()) << compactJson(moving).toStdString();
    EXPECT_EQ(moving.value(QStringLiteral("changes")).toInt(), 3);

    // Alice's geofence from the search goes with her next message, and bob sees it there (and not
    // on the GIF sent before it).
    ASSERT_TRUE(alice.did(QStringLiteral("click Geofence role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Search location\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("type Ber")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Berlin, Germany\" role=ListItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Radius: 100 m\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Use geofence\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Use geofence\" gone=1")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"meet here\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(bobsScreen.did(QStringLiteral("wait-row Messages \"meet here\" Geofence timeout=60000")));
    EXPECT_TRUE(bobsScreen.did(QStringLiteral("wait-row Messages GIF")));
    EXPECT_TRUE(bobsScreen.did(QStringLiteral("wait-row Messages GIF Geofence gone=1 timeout=1")));

    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bobsScreen.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
