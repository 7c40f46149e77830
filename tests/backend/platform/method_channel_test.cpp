#include "backend/platform/encodable_conversion.h"
#include "backend/platform/method_channel.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimer>

#include <limits>

using tolvic::MethodChannel;
using tolvic::engine::Bytes;
using tolvic::engine::EncodableList;
using tolvic::engine::EncodableValue;
using tolvic::engine::Engine;
using tolvic::engine::MethodCall;
using tolvic::engine::MethodResult;
namespace standard_codec = tolvic::engine::standard_codec;

namespace {

// A host engine with one channel whose handler the test chooses; the application's channel
// talks to it for as long as the fixture lives.
class HostChannel : public ::testing::Test {
protected:
    HostChannel() { MethodChannel::setMessenger(m_engine.messenger()); }
    ~HostChannel() override { MethodChannel::setMessenger(nullptr); }

    void handle(tolvic::engine::MethodChannel::Handler handler) { m_channel.setMethodCallHandler(std::move(handler)); }

    Engine m_engine;
    tolvic::engine::MethodChannel m_channel{m_engine.messenger(), "test/channel"};
    MethodChannel m_app{QStringLiteral("test/channel")};
};

} // namespace

TEST(EncodableConversion, QtValuesRoundTripThroughTheCodec)
{
    const QVariantMap map{{QStringLiteral("enabled"), false}, {QStringLiteral("name"), QStringLiteral("Zoë 東京 😀")}};
    const std::vector<QVariant> values = {
        QVariant(),
        QVariant(true),
        QVariant(42),
        QVariant(-7),
        QVariant(qlonglong(1) << 40),
        QVariant(std::numeric_limits<qlonglong>::min()),
        QVariant(2.5),
        QVariant(QStringLiteral("plain")),
        QVariant(QByteArray("\x00\x01\xff", 3)),
        QVariant(QVariantList{1, QStringLiteral("two"), QVariantList{}}),
        QVariant(map),
        QVariant(QVariantList{QVariant(map), QVariant()}),
    };
    for (const QVariant &value : values) {
        const Bytes bytes = standard_codec::encode(tolvic::toEncodable(value));
        auto decoded = standard_codec::decode(bytes.data(), bytes.size());
        ASSERT_TRUE(std::holds_alternative<EncodableValue>(decoded));
        EXPECT_EQ(tolvic::fromEncodable(std::get<EncodableValue>(decoded)), value) << value.typeName();
    }
}

TEST(EncodableConversion, PicksTheNarrowestIntegerAndRefusesWhatHasNoForm)
{
    EXPECT_EQ(tolvic::toEncodable(QVariant(qlonglong(5))), EncodableValue(int32_t(5)));
    EXPECT_EQ(tolvic::toEncodable(QVariant(qlonglong(1) << 31)), EncodableValue(int64_t(1) << 31));
    EXPECT_EQ(tolvic::toEncodable(QVariant(QStringList{QStringLiteral("a")})), EncodableValue(EncodableList{EncodableValue("a")}));
    EXPECT_THROW(tolvic::toEncodable(QVariant(std::numeric_limits<qulonglong>::max())), tolvic::UnsupportedValueError);
    EXPECT_THROW(tolvic::toEncodable(QVariant(QDateTime::currentDateTimeUtc())), tolvic::UnsupportedValueError);
}

TEST_F(HostChannel, AnswersBecomeValuesAndExceptions)
{
    handle([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == "echo")
            result->success(call.arguments);
        else if (call.method == "fail")
            result->error("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(5)));
        else
            result->notImplemented();
    });
    const QVariantMap arguments{{QStringLiteral("enabled"), true}, {QStringLiteral("n"), 3}};
    EXPECT_EQ(tolvic::test::runSync(m_app.invokeMethod(QStringLiteral("echo"), arguments)), QVariant(arguments));
    try {
        tolvic::test::runSync(m_app.invokeMethod(QStringLiteral("fail"), QVariant()));
        ADD_FAILURE() << "no PlatformException";
    } catch (const tolvic::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("SET_WINDOW_DISPLAY_AFFINITY_FAILED"));
        EXPECT_EQ(e.message(), QStringLiteral("Failed to apply screen capture protection"));
        EXPECT_EQ(e.details(), QVariant(5));
    }
    EXPECT_THROW(tolvic::test::runSync(m_app.invokeMethod(QStringLiteral("unknown"), QVariant())), tolvic::MissingPluginException);
    EXPECT_THROW(tolvic::test::runSync(MethodChannel(QStringLiteral("test/none")).invokeMethod(QStringLiteral("echo"), QVariant())),
                 tolvic::MissingPluginException);
}

TEST_F(HostChannel, WaitsForAnAnswerGivenLater)
{
    std::unique_ptr<MethodResult> kept;
    handle([&](const MethodCall &, std::unique_ptr<MethodResult> result) {
        kept = std::move(result);
        QTimer::singleShot(10, [&] { kept->success(EncodableValue("later")); });
    });
    EXPECT_EQ(tolvic::test::runSync(m_app.invokeMethod(QStringLiteral("slow"), QVariant())), QVariant(QStringLiteral("later")));
}

TEST_F(HostChannel, AnUnreadableAnswerIsAnError)
{
    m_engine.messenger()->set_message_handler(
        m_engine.messenger(), "test/raw",
        [](const uint8_t *, size_t, TolvicReply *reply, void *userData) {
            auto *messenger = static_cast<TolvicMessenger *>(userData);
            const uint8_t garbage[] = {7, 0x42};
            messenger->reply(messenger, reply, garbage, sizeof garbage);
        },
        m_engine.messenger());
    try {
        tolvic::test::runSync(MethodChannel(QStringLiteral("test/raw")).invokeMethod(QStringLiteral("m"), QVariant()));
        ADD_FAILURE() << "no PlatformException";
    } catch (const tolvic::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("BAD_ANSWER"));
    }
}
