/*
 * Checks a set of small helpers one by one: passwords, file types and names, grouping, base64,
 * message modifiers, the screenshot switch and image handling. Most tests are tables of inputs and
 * expected results that share no state. The screenshot tests are the exception: they set the
 * process-wide messenger of MethodChannel and have to clear it before their local engine ends. The
 * image tests make their pictures in memory with encode and turnedJpeg and decode the result
 * again, comparing colours with some tolerance because JPEG is lossy.
 */
#include "backend/database/stored_enums.h"
#include "backend/logger.h"
#include "backend/message_modifier.h"
#include "backend/platform/method_channel.h"
#include "backend/utils/base64.h"
#include "backend/utils/bounded_image.h"
#include "backend/utils/compress_image.h"
#include "backend/utils/document_mime.h"
#include "backend/utils/list_ext.h"
#include "backend/utils/password.h"
#include "backend/utils/screenshot.h"
#include "backend/utils/string_ext.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

using namespace tolvic;

namespace {

TEST(IsValidPassword, Table)
{
    struct Case {
        QString password;
        bool valid;
    };
    // A letter such as Ä is allowed but does not count as upper case: "Äbcdef1!" fails for want of
    // one, while the next row with Ä passes through its B.
    const std::vector<Case> cases{
        {QStringLiteral("Ab1!xyz"), false},  // seven characters, all four kinds
        {QStringLiteral("Abcdefg1"), false}, // eight, no special character
        {QStringLiteral("Abcdef1|"), true},  // "|" counts
        {QStringLiteral("abcdef1!"), false}, // no upper case
        {QStringLiteral("ABCDEF1!"), false}, // no lower case
        {QStringLiteral("Abcdefg!"), false}, // no digit
        {QStringLiteral("Abcdef1-"), false}, // "-" is not one of the twenty
        {QStringLiteral("Äbcdef1!"), false}, // Ä is not A-Z
        {QStringLiteral("ÄBcdef1\""), true}, {QStringLiteral("aB3{}<>:"), true}, {QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password.toStdString());
        EXPECT_EQ(isValidPassword(c.password), c.valid);
    }
}

TEST(DocumentMimeTypeForExtension, Table)
{
    struct Case {
        QString extension;
        std::optional<QString> mime;
    };
    // Case, surrounding blanks and a leading dot do not matter. An unknown or empty extension
    // gives no type, so a caller has to handle the empty optional.
    const std::vector<Case> cases{
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("PDF"), QStringLiteral("application/pdf")},
        {QStringLiteral(" .pdf "), QStringLiteral("application/pdf")},
        {QStringLiteral("DocX"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
        {QStringLiteral("tsv"), QStringLiteral("text/tab-separated-values")},
        {QStringLiteral("jpeg"), std::nullopt},
        {QStringLiteral(".."), std::nullopt},
        {QStringLiteral(""), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extension.toStdString());
        EXPECT_EQ(documentMimeTypeForExtension(c.extension), c.mime);
    }
    // List equality includes the order, so moving an entry in the constant fails here too.
    EXPECT_EQ(kDocumentExtensions,
              (QStringList{"pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "rtf", "txt", "odt", "ods", "odp", "csv", "tsv"}));
}

TEST(Extension, Table)
{
    // Works from the last dot on and keeps both the dot and the case. A name that starts with its
    // only dot is returned whole, and a trailing dot comes back alone.
    EXPECT_EQ(extension(QStringLiteral(".env")), QStringLiteral(".env"));
    EXPECT_EQ(extension(QStringLiteral("archive.tar.GZ")), QStringLiteral(".GZ"));
    EXPECT_EQ(extension(QStringLiteral("README")), QString());
    EXPECT_EQ(extension(QStringLiteral("trailing.")), QStringLiteral("."));
    EXPECT_EQ(extension(QString()), QString());
}

TEST(GroupBy, KeepsFirstAppearanceOrderOfKeysAndElements)
{
    // The words of one letter are not adjacent, so grouping has to gather them across the list:
    // "avocado" and "apricot" join "apple" in that order.
    const QList<QString> words{"apple", "bean", "avocado", "cherry", "banana", "apricot"};
    const auto groups = groupBy(words, [](const QString &w) { return w.at(0); });
    EXPECT_EQ(groups.keys(), (QList<QChar>{'a', 'b', 'c'}));
    EXPECT_EQ(*groups.find('a'), (QList<QString>{"apple", "avocado", "apricot"}));
    EXPECT_EQ(*groups.find('b'), (QList<QString>{"bean", "banana"}));
    // An unknown key gives a null pointer, so a caller must check before dereferencing the result.
    EXPECT_EQ(groups.find('z'), nullptr);
    EXPECT_EQ(groupBy(QList<int>{}, [](int v) { return v; }).size(), 0);
}

TEST(FullName, JoinsWithOneBlank)
{
    struct Row {
        QString firstName;
        QString lastName;
    };
    // A struct local to the test is enough, so fullName depends on the two member names and not on
    // a particular model type.
    EXPECT_EQ(fullName(Row{QStringLiteral("Ada"), QStringLiteral("Lovelace")}), QStringLiteral("Ada Lovelace"));
}

TEST(Base64, DecodeTable)
{
    struct Case {
        const char *text;
        std::optional<QByteArray> bytes; // none: must fail
    };
    // Four characters carry three bytes. A remainder of two still gives one byte, but a single "A"
    // holds just six bits and cannot. An empty text is valid and gives empty bytes, which the
    // optional keeps apart from a failure.
    const std::vector<Case> cases{
        {"", QByteArray()},
        {"AA==", QByteArray(1, '\0')},
        {"AA", QByteArray(1, '\0')},          // padding added
        {"-_8", QByteArray::fromHex("fbff")}, // URL-safe characters
        {"+/8=", QByteArray::fromHex("fbff")},
        {"aGVsbG8", QByteArray("hello")},
        {"aGVsbG8=", QByteArray("hello")},
        {"A", std::nullopt},        // impossible length
        {"aGV sbG8", std::nullopt}, // blank inside
        {"aGVsbG8*", std::nullopt}, // foreign character
        {"aG=sbG8=", std::nullopt}, // padding in the middle
        {"aGVsbG8===", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(bytesFromBase64(QString::fromLatin1(c.text)), *c.bytes);
        } else {
            EXPECT_THROW(bytesFromBase64(QString::fromLatin1(c.text)), FormatException);
        }
    }
    // Kept out of the table because the rows are read as Latin-1, which would turn the two UTF-8
    // bytes of this letter into two other characters.
    EXPECT_THROW(bytesFromBase64(QStringLiteral("aGVsbG8é")), FormatException);
}

TEST(Base64, StringDecodeChecksUtf8)
{
    // The three characters decode to the bytes c3 a9, the UTF-8 form of the letter.
    EXPECT_EQ(stringFromBase64(QStringLiteral("w6k")), QStringLiteral("é"));
    // The byte ff cannot occur in UTF-8. The decoder must raise an error and not put replacement
    // characters in its place.
    EXPECT_THROW(stringFromBase64(QString::fromLatin1(QByteArray("\xff\xfe").toBase64())), FormatException);
}

// Carries the members that buildMessageModifiers reads. The tests fill it by position, so the
// order of the members matters, and the defaults describe a message without modifiers.
struct Row {
    std::optional<int> burnDuration;
    std::optional<QDateTime> burnAt;
    std::optional<double> geofenceLat;
    MessageChannel channel = MessageChannel::tolvicOff;
};

TEST(BuildMessageModifiers, OrderIsBarGeofenceFace)
{
    const QDateTime burnAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    const auto modifiers = buildMessageModifiers(Row{0, burnAt, 52.1, MessageChannel::tolvicOn});
    // Stops the test on a wrong count, since indexing past the end of the vector would be
    // undefined.
    ASSERT_EQ(modifiers.size(), 3u);
    // Comparing the variants covers the kind and its fields; for the two modifiers after it the
    // kind alone is checked.
    EXPECT_EQ(modifiers[0], MessageModifier(BarModifier{burnAt, true}));
    EXPECT_TRUE(std::holds_alternative<GeofenceModifier>(modifiers[1]));
    EXPECT_TRUE(std::holds_alternative<FRModifier>(modifiers[2]));
}

TEST(BuildMessageModifiers, Table)
{
    EXPECT_TRUE(buildMessageModifiers(Row{}).empty());
    // The system channel adds no face modifier, just like the default channel; tolvicOn does, as
    // the last case shows.
    EXPECT_TRUE(buildMessageModifiers(Row{std::nullopt, std::nullopt, std::nullopt, MessageChannel::system}).empty());
    const auto timed = buildMessageModifiers(Row{30000, std::nullopt, std::nullopt, MessageChannel::tolvicOff});
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0], MessageModifier(BarModifier{std::nullopt, false}));
    const auto faceOnly = buildMessageModifiers(Row{std::nullopt, std::nullopt, std::nullopt, MessageChannel::tolvicOn});
    ASSERT_EQ(faceOnly.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<FRModifier>(faceOnly[0]));
}

TEST(SetScreenshotEnabled, WithoutHostHandlerLogsOneErrorLine)
{
    // Neither a host messenger nor, with one, a handler for the utils channel.
    tolvic::engine::Engine engine;
    // The cast gives both list elements the same type, without which the loop's list could not be
    // deduced.
    for (TolvicMessenger *messenger : {static_cast<TolvicMessenger *>(nullptr), engine.messenger()}) {
        MethodChannel::setMessenger(messenger);
        // A new capture for each pass, so the single error line is counted per messenger.
        test::LogCapture log;
        // Returns normally in both cases: the failure ends in the log and does not reach the
        // caller.
        test::runSync(setScreenshotEnabled(false));
        ASSERT_EQ(log.events().size(), 1);
        EXPECT_EQ(log.events().front().level, LogLevel::error);
        EXPECT_EQ(log.events().front().message, QStringLiteral("Error while setting content protection flag"));
    }
    // The messenger is shared by the whole process and the engine ends with this test, so the
    // pointer is taken back while it is still valid.
    MethodChannel::setMessenger(nullptr);
}

TEST(SetScreenshotEnabled, ReachesTheHostsUtilsChannelAndSwallowsErrorAnswers)
{
    using namespace tolvic::engine;
    Engine engine;
    // The host's end of the channel. Two classes are called MethodChannel, and with both
    // namespaces opened the bare name would be ambiguous, hence the full names here and below.
    tolvic::engine::MethodChannel utils(engine.messenger(), "com.mirrowend.tolvicdesktopapp/utils");
    std::vector<EncodableValue> seen;
    utils.setMethodCallHandler([&](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        EXPECT_EQ(call.method, "setScreenshotEnabled");
        seen.push_back(call.arguments);
        const EncodableValue *enabled = findValue(*call.arguments.get<EncodableMap>(), EncodableValue("enabled"));
        // The host refuses false and accepts true, so one handler yields both an error answer and
        // a success. The pointer is tested first because the key might not be found.
        if (enabled && *enabled == EncodableValue(false))
            result->error("NO_WINDOW", "Failed to get the window handle");
        else
            result->success(EncodableValue("Screen capture protection disabled"));
    });
    tolvic::MethodChannel::setMessenger(engine.messenger());
    test::LogCapture log;
    test::runSync(setScreenshotEnabled(true));
    // The text of a success answer must not turn up in the log.
    EXPECT_TRUE(log.events().isEmpty());
    test::runSync(setScreenshotEnabled(false));
    EXPECT_EQ(log.at(LogLevel::error).size(), 1);
    tolvic::MethodChannel::setMessenger(nullptr);
    const auto arguments = [](bool enabled) { return EncodableValue(EncodableMap{{EncodableValue("enabled"), EncodableValue(enabled)}}); };
    // Both calls reached the host in order, including the one it answered with an error.
    EXPECT_EQ(seen, (std::vector<EncodableValue>{arguments(true), arguments(false)}));
}

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // The format has to be named because a buffer has no file name from which it could be derived.
    image.save(&buffer, format);
    return out;
}

// A blue JPEG of `size` as stored, marked in its EXIF data as turned by a quarter: upright it is
// the other way round.
QByteArray turnedJpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    writer.write(image);
    return bytes;
}

TEST(CompressImage, ReencodesAsJpeg)
{
    QImage image(64, 32, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30, 255));
    const QByteArray jpeg = test::runSync(compressImage(QString(), encode(image, "PNG")));
    // These two bytes open a JPEG file, so the PNG input was converted and not passed through.
    ASSERT_TRUE(jpeg.startsWith("\xff\xd8"));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(jpeg, "JPEG"));
    EXPECT_EQ(decoded.size(), QSize(64, 32));
    const QColor pixel = decoded.pixelColor(32, 16);
    // Allows a difference of 12, since JPEG does not keep colours exactly.
    EXPECT_NEAR(pixel.green(), 200, 12);
}

TEST(CompressImage, ALargerPictureIsScaledDownToTheLongestSideAsked)
{
    struct Case {
        QSize size;
        const char *format;
        QSize expected;
    };
    // The longer side goes down to 1024 and the other follows in proportion: 1500 * 1024 / 3000 =
    // 512. A picture below the limit or exactly on it keeps its size.
    for (const Case &c : {Case{QSize(3000, 1500), "JPEG", QSize(1024, 512)}, Case{QSize(900, 1800), "PNG", QSize(512, 1024)},
                          Case{QSize(800, 600), "PNG", QSize(800, 600)}, Case{QSize(1024, 1024), "JPEG", QSize(1024, 1024)}}) {
        QImage image(c.size, QImage::Format_RGB32);
        image.fill(QColor(200, 20, 20));
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(test::runSync(compressImage(QString(), encode(image, c.format), 1024)), "JPEG"));
        EXPECT_EQ(decoded.size(), c.expected) << c.size.width() << "x" << c.size.height();
        EXPECT_NEAR(decoded.pixelColor(decoded.width() / 2, decoded.height() / 2).red(), 200, 12);
    }
}

TEST(BoundedImage, DecodedUprightAndNoLargerThanTheBoundedSideNeverEnlarged)
{
    const auto plain = [](QSize size, const char *format) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::blue);
        return encode(image, format);
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        int maxSide;
        Qt::AspectRatioMode mode;
        QSize expected;
    };
    // KeepAspectRatio bounds the longer side, KeepAspectRatioByExpanding the shorter one: 3000 x
    // 1500 with 128 gives 256 x 128. If the bounded side is already within the limit, the size
    // stays, and 0 means no limit. The last picture is stored as 640 x 320 but stands 320 x 640,
    // so a bound of 64 gives 32 x 64.
    const Case cases[] = {
        {"longer side, JPEG", plain(QSize(3000, 1500), "JPEG"), 512, Qt::KeepAspectRatio, QSize(512, 256)},
        {"longer side, PNG upright", plain(QSize(900, 1800), "PNG"), 512, Qt::KeepAspectRatio, QSize(256, 512)},
        {"shorter side", plain(QSize(3000, 1500), "PNG"), 128, Qt::KeepAspectRatioByExpanding, QSize(256, 128)},
        {"smaller: whole", plain(QSize(100, 50), "PNG"), 128, Qt::KeepAspectRatio, QSize(100, 50)},
        {"shorter side already below: whole", plain(QSize(1000, 100), "PNG"), 128, Qt::KeepAspectRatioByExpanding, QSize(1000, 100)},
        {"no bound", plain(QSize(3000, 1500), "JPEG"), 0, Qt::KeepAspectRatio, QSize(3000, 1500)},
        {"turned by its EXIF orientation", turnedJpeg(QSize(640, 320)), 64, Qt::KeepAspectRatio, QSize(32, 64)},
    };
    for (const Case &c : cases) {
        const QImage image = decodeBoundedImage(c.bytes, c.maxSide, c.mode);
        EXPECT_EQ(image.size(), c.expected) << c.name;
        // A null image has no pixels to read; the size check above has already reported it.
        if (!image.isNull())
            EXPECT_GT(image.pixelColor(image.width() / 2, image.height() / 2).blue(), 200) << c.name;
    }
    // Unreadable bytes give a null image here, while compressImage throws for the same input.
    EXPECT_TRUE(decodeBoundedImage(QByteArray("not an image at all"), 512).isNull());
}

TEST(CompressImage, TransparencyBecomesWhite)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(test::runSync(compressImage(QString(), encode(image, "PNG"))), "JPEG"));
    // A transparent pixel is stored as black without opacity. JPEG has no transparency, so simply
    // dropping it would give black; the high lightness shows that white was laid underneath.
    EXPECT_GT(decoded.pixelColor(8, 8).lightness(), 240);
}

TEST(CompressImage, UnreadableInputFails)
{
    // The picture comes from the bytes in the first call and from the path in the second, where
    // the bytes are empty. Both failures raise the same exception type.
    EXPECT_THROW(test::runSync(compressImage(QString(), QByteArray("not an image at all"))), ImageCompressionException);
    EXPECT_THROW(test::runSync(compressImage(QStringLiteral("/nonexistent/picture.png"), QByteArray())), ImageCompressionException);
}

TEST(CompressImage, HugeDeclaredDimensionsAreRefusedBeforeDecoding)
{
    // A PNG header that claims 100000 x 100000 pixels.
    QImage tiny(1, 1, QImage::Format_RGB32);
    QByteArray png = encode(tiny, "PNG");
    // Overwrites four bytes with the highest first, as PNG stores numbers: the shifts are 24, 16,
    // 8 and 0, so 100000 becomes 00 01 86 a0.
    const auto putBigEndian = [&](int offset, quint32 value) {
        for (int i = 0; i < 4; ++i)
            png[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    };
    // Width and height follow the 8-byte signature and the 8 bytes of length and type that open
    // the first chunk, hence offsets 16 and 20. Decoded at four bytes per pixel, the claimed size
    // would take 40 GB.
    putBigEndian(16, 100000);
    putBigEndian(20, 100000);
    EXPECT_THROW(test::runSync(compressImage(QString(), png)), ImageCompressionException);
}

} // namespace

namespace {

TEST(CompressImage, AppliesExifOrientation)
{
    const QByteArray rotated = turnedJpeg(QSize(64, 32));
    ASSERT_FALSE(rotated.isEmpty());
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(test::runSync(compressImage(QString(), rotated)), "JPEG"));
    // The sides are swapped against the stored 64 x 32, so the turn went into the pixels of the
    // new JPEG.
    EXPECT_EQ(decoded.size(), QSize(32, 64));
}

} // namespace
