/*
 * Runs the bridge against the native library that lies beside the test executable: refusal before
 * start, loading, then calls that end in values, error frames or panics. The cases that make calls
 * share one bridge from startedBridge(), because start() succeeds once per bridge. The loading
 * cases for missing or mismatched libraries build their own bridges. The process-wide instance
 * stays uninitialised throughout, which the first test depends on. Since the shared bridge
 * outlives each case, object counts are compared with a baseline taken inside the case.
 */
#include "backend/native/native_bridge.h"
#include "backend/native/native_exceptions.h"
#include "backend/native/native_functions.h"
#include "backend/native/olm_native.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

QString appDir()
{
    return QCoreApplication::applicationDirPath();
}

QByteArray installationKey()
{
    return QByteArray(32, '\x5a');
}

// One started bridge over the library beside the test executable, shared by the cases here.
NativeBridge &startedBridge()
{
    // The lambda runs on the first call and later calls get the same pointer, so start() is not
    // repeated. The key is set after start() because api() throws on an unstarted bridge. Nothing
    // deletes the bridge, so its destructor does not run at exit.
    static NativeBridge *bridge = [] {
        auto *b = new NativeBridge(appDir());
        test::runSync(b->start());
        b->api().setPickleKey(installationKey());
        return b;
    }();
    return *bridge;
}

// Restores the working directory when a case changes it.
struct CurrentDirectory {
    QString saved = QDir::currentPath();
    // Being a destructor, this also runs when an ASSERT leaves the test early, so later cases do
    // not inherit a changed directory.
    ~CurrentDirectory() { QDir::setCurrent(saved); }
};

} // namespace

// The process-wide bridge is never started in this executable, so every entry point must refuse.
TEST(NativeBridgeBeforeStart, EveryCallFailsWithStateError)
{
    ASSERT_FALSE(NativeBridge::isInitialized());
    EXPECT_THROW(NativeBridge::instance(), NativeBridgeStateException);
    EXPECT_THROW(olm_native::Account::create(), NativeBridgeStateException);
    EXPECT_THROW(olm_native::Account::unpickle(QStringLiteral("x")), NativeBridgeStateException);
    EXPECT_THROW(olm_native::Message::fromParts(QStringLiteral("x"), 1), NativeBridgeStateException);
    EXPECT_THROW(olm_native::libolmInit(), NativeBridgeStateException);
    EXPECT_THROW(media_metadata::mediaDurationMillis(QStringLiteral("/tmp/x.wav")), NativeBridgeStateException);
    // The recorder calls are asynchronous. Keeping runSync() inside the check lets the refusal
    // come either from the call itself or from awaiting its task.
    EXPECT_THROW(test::runSync(audio_recorder::audioRecorderStart(QStringLiteral("/tmp/x.m4a"))), NativeBridgeStateException);
    EXPECT_THROW(test::runSync(audio_recorder::audioRecorderCancel()), NativeBridgeStateException);
    try {
        NativeBridge::instance();
    } catch (const NativeBridgeStateException &e) {
        EXPECT_STREQ(e.what(), "NativeBridge is not initialised");
    }

    NativeBridge unstarted(appDir());
    EXPECT_THROW(unstarted.api(), NativeBridgeStateException);
}

TEST(NativeBridgeLoading, LibraryPathIsTheApplicationDirectory)
{
    EXPECT_EQ(NativeBridge::applicationLibraryPath(), QDir(appDir()).absoluteFilePath(NativeBridge::libraryFileName()));
    EXPECT_TRUE(QFile::exists(NativeBridge::applicationLibraryPath()));
}

TEST(NativeBridgeLoading, LibraryOutsideTheGivenDirectoryIsNotFound)
{
    // The library sits in the working directory and on the default search path of this build
    // tree, but not in the directory the bridge is told to use.
    CurrentDirectory restore;
    // From here on a lookup by bare file name would find the library, so a start that succeeds
    // below would mean the given directory was not respected.
    ASSERT_TRUE(QDir::setCurrent(appDir()));
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    NativeBridge bridge(empty.path());
    EXPECT_THROW(test::runSync(bridge.start()), NativeLoadException);
    EXPECT_FALSE(bridge.isStarted());

    // With the working directory set above, "." does name the folder that holds the library, and
    // the start must still be refused.
    NativeBridge relative(QStringLiteral("."));
    EXPECT_THROW(test::runSync(relative.start()), NativeLoadException);
}

TEST(NativeBridgeLoading, InterfaceHashMismatchFailsTheStart)
{
    NativeBridge bridge(QDir(appDir()).absoluteFilePath(QStringLiteral("mismatched_native")));
    try {
        test::runSync(bridge.start());
        FAIL() << "a library with another interface hash was accepted";
    } catch (const NativeLoadException &e) {
        // The wording is checked because a library that is not found raises the same exception
        // type. Without it, an absent mismatched_native folder would pass for a hash mismatch.
        EXPECT_NE(std::string(e.what()).find("out of sync"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(bridge.isStarted());
    EXPECT_THROW(bridge.api(), NativeBridgeStateException);
}

TEST(NativeBridgeLoading, SecondStartFails)
{
    NativeBridge &bridge = startedBridge();
    EXPECT_TRUE(bridge.isStarted());
    EXPECT_THROW(test::runSync(bridge.start()), NativeBridgeStateException);
    EXPECT_EQ(bridge.wire().interfaceHash(), NativeBridge::kInterfaceHash);
}

TEST(NativeBridgeCalls, ErrorFramesCarryTheLibraryText)
{
    auto &api = startedBridge().api();
    try {
        api.accountUnpickle(QStringLiteral("not a pickle"));
        FAIL() << "garbage unpickled";
    } catch (const NativeErrorException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("BAD_ACCOUNT_KEY"));
    }
    try {
        api.messageFromParts(QStringLiteral("AwoA"), 5);
        FAIL() << "an unknown message type was accepted";
    } catch (const NativeErrorException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("BAD_MESSAGE_TYPE"));
    }
    QTemporaryDir dir;
    QFile notMedia(dir.filePath(QStringLiteral("clip.wav")));
    ASSERT_TRUE(notMedia.open(QIODevice::WriteOnly));
    // 64 bytes of text under a .wav name, so the content has to decide and not the extension. The
    // file is closed before the call so that the bytes are written out when the library opens it.
    notMedia.write(QByteArray(64, 'x'));
    notMedia.close();
    try {
        api.mediaDurationMillis(notMedia.fileName());
        FAIL() << "a file that is no media has a duration";
    } catch (const NativeErrorException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("Invalid data found when processing input"));
    }
}

TEST(NativeBridgeCalls, PanicFramesAndUnknownFunctionsFailCleanly)
{
    auto &bridge = startedBridge();
    auto &wire = bridge.wire();
    // A function id the library does not know answers with a panic frame.
    NativeWireWriter writer(wire.bufferFunctions());
    const auto result = wire.dispatchSync(99, writer.release());
    // The frame is decoded before releaseResult(), since the reader works directly on the memory
    // behind result.ptr.
    EXPECT_THROW(decodeResultFrame(result.ptr, result.length, true, [](NativeWireReader &) {}), NativePanicException);
    wire.releaseResult(result);

    // A released handle fails while encoding, before anything reaches the library.
    auto account = bridge.api().accountNew();
    account.dispose();
    EXPECT_THROW(bridge.api().accountIdentityKeys(account), NativePanicException);
}

TEST(NativeBridgeCalls, HandleArgumentsKeepTheCallersReference)
{
    auto &bridge = startedBridge();
    auto &api = bridge.api();
    const int64_t before = bridge.wire().olmLiveObjects();
    {
        auto account = api.accountNew();
        EXPECT_EQ(bridge.wire().olmLiveObjects(), before + 1);
        // Several calls that pass the account: each drops only the reference it was given.
        const QString keys = api.accountIdentityKeys(account);
        api.accountGenerateOneTimeKeys(account, 2);
        EXPECT_EQ(api.accountIdentityKeys(account), keys);
        EXPECT_EQ(bridge.wire().olmLiveObjects(), before + 1);

        // With a second reference taken elsewhere, a double release must drop only ours.
        bridge.wire().accountIncrement()(*account.value());
        // Traced in references: accountNew() and the increment make two, the first dispose()
        // leaves one, the second must change nothing, and the final decrement reaches zero and
        // frees the object. If the second dispose() dropped one too, the live count would already
        // be back at its start value. The raw value is copied now because it is needed after the
        // handle is released.
        const uint64_t value = *account.value();
        account.dispose();
        account.dispose();
        EXPECT_EQ(bridge.wire().olmLiveObjects(), before + 1);
        bridge.wire().accountDecrement()(value);
    }
    EXPECT_EQ(bridge.wire().olmLiveObjects(), before);
}

TEST(NativeBridgeCalls, NonAsciiTextCrossesAsUtf8)
{
    auto &api = startedBridge().api();
    // Holds characters of two, three and four UTF-8 bytes, such as Ä, € and 😀; the last is also
    // two UTF-16 units in the QString.
    const QString body = QStringLiteral("ÄÖÜ € 😀 — ünïcödé");
    auto message = api.messageFromParts(body, 1);
    const auto [type, text] = api.messageMessageData(message);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(text, body);
}

TEST(NativeBridgeCalls, AsyncCallsCompleteOnTheEventLoop)
{
    auto &api = startedBridge().api();
    test::runSync(api.initApp());
    // No recording is running: cancel completes, stop fails with the library's text.
    test::runSync(api.audioRecorderCancel());
    try {
        test::runSync(api.audioRecorderStop());
        FAIL() << "stop without a recording succeeded";
    } catch (const NativeErrorException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("No recording is running"));
    }
}
