#include "backend/secrets/secret_cipher.h"
#include "backend/secrets/secret_store.h"
#include "support/file_modes.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::modeOf;

QByteArray key(char fill)
{
    return QByteArray(SecretCipher::kKeySize, fill);
}

TEST(SecretCipher, SealedTextOpensOnlyWithItsKeyAndContext)
{
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl");
    const QString sealed = SecretCipher::seal(key('a'), token, "access_token");
    EXPECT_TRUE(SecretCipher::isSealed(sealed));
    EXPECT_FALSE(sealed.contains(token));
    EXPECT_NE(SecretCipher::seal(key('a'), token, "access_token"), sealed) << "each seal takes a fresh nonce";

    EXPECT_EQ(SecretCipher::open(key('a'), sealed, "access_token"), token);
    EXPECT_EQ(SecretCipher::open(key('b'), sealed, "access_token"), std::nullopt);
    EXPECT_EQ(SecretCipher::open(key('a'), sealed, "refresh_token"), std::nullopt);

    QString tampered = sealed;
    const int middle = int(tampered.size()) / 2;
    tampered[middle] = tampered[middle] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    EXPECT_EQ(SecretCipher::open(key('a'), tampered, "access_token"), std::nullopt);
    EXPECT_EQ(SecretCipher::open(key('a'), sealed.left(12), "access_token"), std::nullopt);
    EXPECT_EQ(SecretCipher::open(key('a'), QStringLiteral("tvs1:***"), "access_token"), std::nullopt);

    EXPECT_EQ(SecretCipher::open(key('a'), SecretCipher::seal(key('a'), QString(), "c"), "c"), QString());
}

TEST(SecretCipher, ClearTokensAreNotTakenForSealedOnes)
{
    for (const QString &clear : {QStringLiteral("eyJhbGciOiJIUzI1NiJ9.e30.sig"), QStringLiteral("opaque-token"), QString()})
        EXPECT_FALSE(SecretCipher::isSealed(clear)) << clear.toStdString();
}

class SecretStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<SecretStore> openStore(const QString &directory, SecretStore::Backend backend = SecretStore::Backend::KeyFile)
    {
        return test::runSync(SecretStore::open(directory, backend));
    }
    QTemporaryDir m_dir;
};

TEST_F(SecretStoreTest, KeyFileKeysAreStablePrivateAndPerInstallation)
{
    auto store = openStore(m_dir.path());
    EXPECT_EQ(store->backendName(), QStringLiteral("key file"));
    const QByteArray tokenKey = test::runSync(store->key(QStringLiteral("token-key")));
    EXPECT_EQ(tokenKey.size(), 32);
    EXPECT_NE(test::runSync(store->key(QStringLiteral("pickle-key"))), tokenKey);
    // Repeated reads come from the cache and must not hand it out (and so empty it).
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(test::runSync(store->key(QStringLiteral("token-key"))), tokenKey) << "read " << i;

    const QString path = QDir(store->keyDirectory()).filePath(store->entryName(QStringLiteral("token-key")) + QStringLiteral(".key"));
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(modeOf(store->keyDirectory()), 0700);
    EXPECT_EQ(modeOf(path), 0600);

    // A new process of the same installation finds the same key.
    EXPECT_EQ(test::runSync(openStore(m_dir.path())->key(QStringLiteral("token-key"))), tokenKey);

    // Another installation of the same user names its entries apart and keeps its own key.
    QTemporaryDir other;
    auto otherStore = openStore(other.path());
    EXPECT_NE(otherStore->entryName(QStringLiteral("token-key")), store->entryName(QStringLiteral("token-key")));
    EXPECT_NE(test::runSync(otherStore->key(QStringLiteral("token-key"))), tokenKey);
}

TEST_F(SecretStoreTest, SupportAndKeyDirectoriesAreForTheirOwnerAlone)
{
    test::ScopedUmask permissive(022);
    struct Case {
        const char *name;
        int supportMode; // -1: the support directory does not exist yet
        int keyDirectoryMode;
    };
    const Case cases[] = {
        {"support directory missing", -1, -1},
        {"support directory open to all", 0755, -1},
        {"key directory open to others", 0700, 0705},
        {"both open to the group", 0770, 0770},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString support = QDir(m_dir.path()).filePath(QStringLiteral("case%1/support").arg(index++));
        const QString secrets = QDir(support).filePath(QStringLiteral("secrets"));
        if (c.supportMode >= 0) {
            ASSERT_TRUE(QDir().mkpath(support));
            ASSERT_TRUE(test::setMode(support, c.supportMode));
        }
        if (c.keyDirectoryMode >= 0) {
            ASSERT_TRUE(QDir().mkpath(secrets));
            ASSERT_TRUE(test::setMode(secrets, c.keyDirectoryMode));
        }
        auto store = openStore(support);
        test::runSync(store->key(QStringLiteral("token-key")));
        EXPECT_EQ(store->keyDirectory(), secrets);
        EXPECT_EQ(modeOf(support), 0700);
        EXPECT_EQ(modeOf(secrets), 0700);
        const QString path = QDir(secrets).filePath(store->entryName(QStringLiteral("token-key")) + QStringLiteral(".key"));
        EXPECT_EQ(modeOf(path), 0600);
    }
}

TEST_F(SecretStoreTest, DamagedKeyFileIsReplaced)
{
    auto store = openStore(m_dir.path());
    const QByteArray first = test::runSync(store->key(QStringLiteral("token-key")));
    const QString path = QDir(store->keyDirectory()).filePath(store->entryName(QStringLiteral("token-key")) + QStringLiteral(".key"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("short");
    file.close();
    const QByteArray replaced = test::runSync(openStore(m_dir.path())->key(QStringLiteral("token-key")));
    EXPECT_EQ(replaced.size(), 32);
    EXPECT_NE(replaced, first);
}

TEST_F(SecretStoreTest, WithoutSessionBusTheKeyFileIsUsedAtOnce)
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8());
    auto store = openStore(m_dir.path(), SecretStore::Backend::Automatic);
    const QByteArray tokenKey = test::runSync(store->key(QStringLiteral("token-key")));
    if (!bus.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", runtime);
    else
        qunsetenv("XDG_RUNTIME_DIR");

    EXPECT_EQ(store->backendName(), QStringLiteral("key file"));
    EXPECT_EQ(tokenKey.size(), 32);
}

// A session bus on which no keyring answers: the keychain is asked, fails, and the key file takes over.
TEST_F(SecretStoreTest, SessionBusWithoutKeyringFallsBackToTheKeyFile)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile configFile(config);
    ASSERT_TRUE(configFile.open(QIODevice::WriteOnly));
    // A bare session bus without service activation, so no keyring can be started on it.
    configFile.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    configFile.close();
    QProcess bus;
    bus.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(5000)) << bus.readAllStandardError().toStdString();
    const QByteArray address = bus.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());

    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    test::LogCapture log;
    auto store = openStore(m_dir.path(), SecretStore::Backend::Automatic);
    const QByteArray tokenKey = test::runSync(store->key(QStringLiteral("token-key")));
    const QString backend = store->backendName();
    if (previous.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    bus.kill();
    bus.waitForFinished();

    EXPECT_EQ(tokenKey.size(), 32);
    EXPECT_EQ(backend, QStringLiteral("key file"));
    EXPECT_TRUE(log.contains(QStringLiteral("The Secret Service did not answer"))) << "the keyring was never asked";
    const QString path = QDir(store->keyDirectory()).filePath(store->entryName(QStringLiteral("token-key")) + QStringLiteral(".key"));
    EXPECT_TRUE(QFile::exists(path));
    // Once made, the key file stays the key's home.
    EXPECT_EQ(test::runSync(openStore(m_dir.path(), SecretStore::Backend::Automatic)->key(QStringLiteral("token-key"))), tokenKey);
}

} // namespace
} // namespace tolvic
