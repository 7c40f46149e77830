#include "backend/app_config.h"
#include "backend/box/box.h"
#include "backend/box/box_exception.h"
#include "backend/box/box_store.h"
#include "backend/box/frame_codec.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvic {
namespace {

using Json = nlohmann::ordered_json;

const QString kEmail = QStringLiteral("ann@example.com");

// How "POC_URL" appears in the configuration asset.
enum class Poc { Absent, Null, Empty, Set };

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        useConfig(Poc::Absent);
        BoxStore::instance().setHomeDirectory(m_dir.path());
        ServiceRegistry::instance().put<SecretStore>(test::runSync(SecretStore::open(m_dir.path(), SecretStore::Backend::KeyFile)), true);
        test::runSync(Prefs::init());
    }

    void TearDown() override
    {
        Prefs::reset();
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }

    // Registers a configuration; the preference store reads it at every call.
    void useConfig(Poc poc)
    {
        Json env = Json::parse(R"({"ENV_NAME": "UNIT", "GATEWAY_URL": "http://env/graphql", "SYNC_URL": "http://env/sync",
            "WS_URL": "ws://env/graphql", "NEW_WS_URL": "ws://env/realtime", "ALLOW_SCREENSHOTS": true,
            "WEBSOCKET_ENABLED": true, "USE_VODOZEMAC": false})");
        if (poc == Poc::Null)
            env["POC_URL"] = nullptr;
        else if (poc == Poc::Empty)
            env["POC_URL"] = "";
        else if (poc == Poc::Set)
            env["POC_URL"] = "http://127.0.0.1:4000";
        ServiceRegistry::instance().put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))),
                                                   true);
    }

    QString boxPath() const { return Box::boxFilePath(m_dir.path(), Prefs::boxName()); }

    QByteArray boxBytes() const
    {
        QFile file(boxPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    // The keys of the file's frames in file order; deletions are marked with a leading "-".
    QStringList frameKeys() const
    {
        QStringList keys;
        for (const auto &frame : FrameCodec::scan(boxBytes()).frames)
            keys.append((frame.value ? QString() : QStringLiteral("-")) + frame.key.text());
        return keys;
    }

    std::shared_ptr<Box> box() { return BoxStore::instance().openBox(Prefs::boxName()); }

    void reopen()
    {
        Prefs::reset();
        BoxStore::instance().closeAll();
        test::runSync(Prefs::init());
    }

    QTemporaryDir m_dir;
};

TEST_F(PrefsTest, BoxIsNamedAfterTheEnvironment)
{
    EXPECT_EQ(Prefs::boxName(), QStringLiteral("UNIT-GLOBAL_PREFS"));
    EXPECT_TRUE(QFile::exists(Box::boxFilePath(m_dir.path(), QStringLiteral("unit-global_prefs"))));
}

TEST_F(PrefsTest, OperationsBeforeInitFail)
{
    Prefs::reset();
    EXPECT_THROW(Prefs::loggedInUserId(), BoxException);
    EXPECT_THROW(Prefs::isLoggedIn(), BoxException);
    EXPECT_THROW(Prefs::setLoggedInIds(QStringLiteral("u"), QStringLiteral("d"), kEmail), BoxException);
    EXPECT_THROW(Prefs::updateTokens(QStringLiteral("a"), QStringLiteral("r")), BoxException);
    EXPECT_THROW(Prefs::gatewayUrl(), BoxException);
    EXPECT_THROW(Prefs::organizationId(), BoxException);
}

TEST_F(PrefsTest, SignInWritesIdsInOrderAndSignOutKeepsTenantAndDeviceIds)
{
    EXPECT_FALSE(Prefs::isLoggedIn());
    Prefs::setPocUrls(QStringLiteral("g"), QStringLiteral("s"), QStringLiteral("c"), QStringLiteral("org"), QStringLiteral("w"),
                      QStringLiteral("n"));
    Prefs::setLoggedInIds(QStringLiteral("user-1"), QStringLiteral("device-1"), kEmail);
    Prefs::updateTokens(QStringLiteral("access"), QStringLiteral("refresh"));
    Prefs::setDeviceId(kEmail, QStringLiteral("device-1"));
    Prefs::setLastDismissedUpdateVersion(QStringLiteral("2.0.0"));
    EXPECT_TRUE(Prefs::isLoggedIn());
    EXPECT_EQ(Prefs::loggedInUserId(), QStringLiteral("user-1"));
    EXPECT_EQ(Prefs::loggedInDeviceId(), QStringLiteral("device-1"));

    Prefs::clearLoggedInIds();
    EXPECT_EQ(
        frameKeys(),
        (QStringList{QStringLiteral("gateway_url"), QStringLiteral("sync_url"), QStringLiteral("company_name"), QStringLiteral("ws_url"),
                     QStringLiteral("new_ws_url"), QStringLiteral("organization_id"), QStringLiteral("logged_in_device_id"),
                     QStringLiteral("logged_in_email"), QStringLiteral("logged_in_user_id"), QStringLiteral("refresh_token"),
                     QStringLiteral("access_token"), kEmail, QStringLiteral("last_dismissed_update_version"),
                     QStringLiteral("-logged_in_user_id"), QStringLiteral("-logged_in_device_id"), QStringLiteral("-logged_in_email"),
                     QStringLiteral("-access_token"), QStringLiteral("-refresh_token")}));

    reopen();
    EXPECT_FALSE(Prefs::isLoggedIn());
    EXPECT_EQ(Prefs::loggedInDeviceId(), std::nullopt);
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(), std::optional<QString>()));
    EXPECT_EQ(Prefs::deviceId(kEmail), QStringLiteral("device-1"));
    EXPECT_EQ(Prefs::lastDismissedUpdateVersion(), QStringLiteral("2.0.0"));
    useConfig(Poc::Set);
    EXPECT_EQ(Prefs::gatewayUrl(), QStringLiteral("g"));
    EXPECT_EQ(Prefs::organizationId(), QStringLiteral("org"));
}

// What a start after a kill finds of the sign-in.
struct SignIn {
    std::optional<QString> userId, deviceId, email, accessToken, refreshToken;
    bool operator==(const SignIn &) const = default;
};

void PrintTo(const SignIn &s, std::ostream *os)
{
    const auto text = [](const std::optional<QString> &v) { return v ? v->toStdString() : std::string("none"); };
    *os << "{user " << text(s.userId) << ", device " << text(s.deviceId) << ", e-mail " << text(s.email) << ", access "
        << text(s.accessToken) << ", refresh " << text(s.refreshToken) << "}";
}

TEST_F(PrefsTest, AWriteCutAfterAnyFrameLeavesASafeSignInState)
{
    const auto read = [&] {
        const auto [access, refresh] = Prefs::getTokens();
        const auto email = box()->get(QStringLiteral("logged_in_email"));
        return SignIn{Prefs::loggedInUserId(), Prefs::loggedInDeviceId(), email ? email->toText() : std::nullopt, access, refresh};
    };
    const auto unsafe = [](const SignIn &s) -> QString {
        if (s.userId && (!s.deviceId || !s.email))
            return QStringLiteral("signed in without a device id or e-mail");
        if (s.accessToken && !s.refreshToken)
            return QStringLiteral("an access token without a refresh token");
        // Tokens of pair N are "access-N" and "refresh-N"; a refresh spends the older refresh token.
        const auto pairOf = [](const QString &token) { return token.section(QLatin1Char('-'), 1).toInt(); };
        if (s.accessToken && s.refreshToken && pairOf(*s.accessToken) > pairOf(*s.refreshToken))
            return QStringLiteral("an access token beside the spent refresh token of an older pair");
        return {};
    };
    const auto signIn = [] {
        Prefs::setLoggedInIds(QStringLiteral("user-1"), QStringLiteral("device-1"), kEmail);
        Prefs::updateTokens(QStringLiteral("access-1"), QStringLiteral("refresh-1"));
    };
    struct Case {
        const char *name;
        std::function<void()> before;
        std::function<void()> write;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"sign-in stores the ids", [] {}, [] { Prefs::setLoggedInIds(QStringLiteral("user-1"), QStringLiteral("device-1"), kEmail); }, 3},
        {"sign-in stores the first tokens", [] { Prefs::setLoggedInIds(QStringLiteral("user-1"), QStringLiteral("device-1"), kEmail); },
         [] { Prefs::updateTokens(QStringLiteral("access-1"), QStringLiteral("refresh-1")); }, 2},
        {"a refresh replaces both tokens", signIn, [] { Prefs::updateTokens(QStringLiteral("access-2"), QStringLiteral("refresh-2")); }, 2},
        {"sign-out", signIn, [] { Prefs::clearLoggedInIds(); }, 5},
        {"tenant addresses while signed in", signIn,
         [] {
             Prefs::setPocUrls(QStringLiteral("g"), QStringLiteral("s"), QStringLiteral("c"), QStringLiteral("org"), QStringLiteral("w"),
                               QStringLiteral("n"));
         },
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        box()->deleteAll(box()->keys());
        c.before();
        const SignIn before = read();
        const QByteArray kept = boxBytes();
        c.write();
        const SignIn after = read();
        const QByteArray written = boxBytes().mid(kept.size());
        const auto frames = FrameCodec::scan(written).frames;
        ASSERT_EQ(frames.size(), c.frames);

        // The file as a kill after each frame of the write leaves it, read by the next start.
        for (std::size_t cut = 0; cut <= frames.size(); ++cut) {
            SCOPED_TRACE(QStringLiteral("%1 of %2 frames kept").arg(cut).arg(frames.size()).toStdString());
            const qint64 end = cut == 0 ? 0 : frames[cut - 1].offset + frames[cut - 1].length;
            Prefs::reset();
            BoxStore::instance().closeAll();
            {
                QFile file(boxPath());
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                ASSERT_EQ(file.write(kept + written.left(end)), kept.size() + end);
            }
            test::runSync(Prefs::init());
            const SignIn found = read();
            EXPECT_EQ(unsafe(found), QString()) << testing::PrintToString(found);
            if (cut == 0) {
                EXPECT_EQ(found, before);
            }
            if (cut == frames.size()) {
                EXPECT_EQ(found, after);
            }
        }
    }
}

TEST_F(PrefsTest, ClearingAnEmptyBoxWritesNothing)
{
    Prefs::clearLoggedInIds();
    EXPECT_EQ(QFileInfo(boxPath()).size(), 0);
    // Only present keys are deleted.
    Prefs::setLoggedInIds(QStringLiteral("u"), QStringLiteral("d"), kEmail);
    Prefs::clearLoggedInIds();
    EXPECT_EQ(
        frameKeys().filter(QStringLiteral("-")),
        (QStringList{QStringLiteral("-logged_in_user_id"), QStringLiteral("-logged_in_device_id"), QStringLiteral("-logged_in_email")}));
}

TEST_F(PrefsTest, DeviceIdKeyFollowsTheOrganisation)
{
    struct Case {
        const char *name;
        std::optional<QString> organizationId;
        QString key;
    };
    const std::vector<Case> cases = {
        {"organisation none", std::nullopt, kEmail},
        {"organisation empty text", QString(), kEmail + QStringLiteral("|")},
        {"organisation set", QStringLiteral("acme"), kEmail + QStringLiteral("|acme")},
    };
    useConfig(Poc::Set);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prefs::setPocUrls(QStringLiteral("g"), QStringLiteral("s"), QStringLiteral("c"), c.organizationId, QStringLiteral("w"),
                          QStringLiteral("n"));
        EXPECT_EQ(Prefs::organizationId(), c.organizationId);
        const QString id = QStringLiteral("device-%1").arg(c.name);
        Prefs::setDeviceId(kEmail, id);
        EXPECT_EQ(box()->get(c.key)->toText(), id);
        EXPECT_EQ(Prefs::deviceId(kEmail), id);
        Prefs::removeDeviceId(kEmail);
        EXPECT_FALSE(box()->containsKey(c.key));
        EXPECT_EQ(Prefs::deviceId(kEmail), std::nullopt);
    }

    // The legacy key is the plain address, whatever the organisation.
    box()->put(kEmail, BoxValue::fromText(QStringLiteral("legacy-device")));
    Prefs::setPocUrls(QStringLiteral("g"), QStringLiteral("s"), QStringLiteral("c"), QStringLiteral("acme"), QStringLiteral("w"),
                      QStringLiteral("n"));
    EXPECT_EQ(Prefs::deviceId(kEmail), std::nullopt);
    EXPECT_EQ(Prefs::deviceId(kEmail, true), QStringLiteral("legacy-device"));
}

TEST_F(PrefsTest, TenantAddressesAreUsedOnlyWithAPocUrl)
{
    struct Case {
        const char *name;
        Poc poc;
        bool stored;
        std::optional<QString> gateway, ws, newWs, organization;
    };
    const QString envGateway = QStringLiteral("http://env/graphql");
    const QString envWs = QStringLiteral("ws://env/graphql");
    const QString envNewWs = QStringLiteral("ws://env/realtime");
    const std::vector<Case> cases = {
        {"POC_URL absent", Poc::Absent, true, envGateway, envWs, envNewWs, std::nullopt},
        {"POC_URL null", Poc::Null, true, envGateway, envWs, envNewWs, std::nullopt},
        {"POC_URL empty", Poc::Empty, true, envGateway, envWs, envNewWs, std::nullopt},
        {"POC_URL set, resolved", Poc::Set, true, QStringLiteral("https://t/graphql"), QStringLiteral("wss://t/ws"),
         QStringLiteral("wss://t/rt"), QStringLiteral("org-9")},
        {"POC_URL set, nothing resolved", Poc::Set, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"POC_URL absent, nothing resolved", Poc::Absent, false, envGateway, envWs, envNewWs, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        box()->deleteAll(box()->keys());
        if (c.stored)
            Prefs::setPocUrls(QStringLiteral("https://t/graphql"), QStringLiteral("https://t/sync"), QStringLiteral("T"),
                              QStringLiteral("org-9"), QStringLiteral("wss://t/ws"), QStringLiteral("wss://t/rt"));
        useConfig(c.poc);
        EXPECT_EQ(Prefs::gatewayUrl(), c.gateway);
        EXPECT_EQ(Prefs::wsUrl(), c.ws);
        EXPECT_EQ(Prefs::newWsUrl(), c.newWs);
        EXPECT_EQ(Prefs::organizationId(), c.organization);
    }
}

TEST_F(PrefsTest, SetPocUrlsWithoutOrganisationDeletesTheStoredOne)
{
    useConfig(Poc::Set);
    Prefs::setPocUrls(QStringLiteral("g"), QStringLiteral("s"), QStringLiteral("c"), QStringLiteral("org"), QStringLiteral("w"),
                      QStringLiteral("n"));
    Prefs::setPocUrls(QStringLiteral("g2"), QStringLiteral("s2"), QStringLiteral("c2"), std::nullopt, QStringLiteral("w2"),
                      QStringLiteral("n2"));
    EXPECT_EQ(Prefs::organizationId(), std::nullopt);
    EXPECT_EQ(Prefs::gatewayUrl(), QStringLiteral("g2"));
    EXPECT_EQ(frameKeys().last(), QStringLiteral("-organization_id"));
}

TEST_F(PrefsTest, TokensAreSealedInTheFileAndReadBackAfterRestart)
{
    const QString access = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm4ifQ.access-signature");
    const QString refresh = QStringLiteral("refresh-7f3a9c2e-opaque");
    test::LogCapture log;
    Prefs::updateTokens(access, refresh);
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(access), std::optional<QString>(refresh)));

    const QByteArray bytes = boxBytes();
    EXPECT_FALSE(bytes.contains(access.toUtf8()));
    EXPECT_FALSE(bytes.contains(refresh.toUtf8()));
    EXPECT_FALSE(bytes.contains(QByteArray("access-signature")));
    EXPECT_FALSE(bytes.contains(QByteArray("7f3a9c2e")));
    EXPECT_FALSE(bytes.contains(access.toUtf8().toBase64()));
    EXPECT_FALSE(log.contains(access) || log.contains(refresh));

    reopen();
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(access), std::optional<QString>(refresh)));
}

TEST_F(PrefsTest, ClearTokensOfAnEarlierVersionAreReadAsTheyStand)
{
    box()->putAll({{QStringLiteral("access_token"), BoxValue::fromText(QStringLiteral("old-clear-access"))},
                   {QStringLiteral("refresh_token"), BoxValue::fromText(QStringLiteral("old-clear-refresh"))}});
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(QStringLiteral("old-clear-access")),
                                                 std::optional<QString>(QStringLiteral("old-clear-refresh"))));
    // The next refresh stores them sealed.
    Prefs::updateTokens(QStringLiteral("new-access"), QStringLiteral("new-refresh"));
    EXPECT_FALSE(boxBytes().contains("new-access"));
}

TEST_F(PrefsTest, SealedTokensThatDoNotOpenReadAsNone)
{
    Prefs::updateTokens(QStringLiteral("access-A"), QStringLiteral("refresh-B"));
    const QString sealedAccess = *box()->get(QStringLiteral("access_token"))->toText();
    // A sealed access token moved into the refresh slot does not open there.
    box()->put(QStringLiteral("refresh_token"), BoxValue::fromText(sealedAccess));
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(QStringLiteral("access-A")), std::optional<QString>()));

    // Another installation's key does not open them either.
    Prefs::reset();
    BoxStore::instance().closeAll();
    QTemporaryDir other;
    ServiceRegistry::instance().put<SecretStore>(test::runSync(SecretStore::open(other.path(), SecretStore::Backend::KeyFile)), true);
    test::runSync(Prefs::init());
    EXPECT_EQ(Prefs::getTokens(), std::make_pair(std::optional<QString>(), std::optional<QString>()));
}

} // namespace
} // namespace tolvic
