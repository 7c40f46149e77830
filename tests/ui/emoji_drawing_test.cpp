// Emoji as the window draws them: in colour, and a joined sequence as one glyph, in a message's
// bubble, in the message field (chosen from the emoji picker, whose cell draws the same glyph
// inside itself) and in a name. Each emoji is looked for in the window's picture: its glyph drawn
// on its own with the colour emoji font, pixel for pixel (a glyph of many colours, not one). On a
// machine without the colour emoji font (the test run again under a fontconfig file that hides
// the system's) the font the program carries draws them, also those no other font has.
#include "pane_conversation_repository.h"
#include "qml_harness.h"
#include "screen_world.h"
#include "user_actions.h"

#include "backend/service_registry.h"
#include "support/run_task.h"
#include "ui/components/emoji_text.h"
#include "ui/components/toast_host.h"
#include "ui/messages/conversations_view_model.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
const QString kMe = test::ScreenWorld::kMe;

const QString kHeartOnFire = QStringLiteral("\u2764\ufe0f\u200d\U0001f525");
const QString kMendingHeart = QStringLiteral("\u2764\ufe0f\u200d\U0001fa79");
const QString kEyeInBubble = QStringLiteral("\U0001f441\ufe0f\u200d\U0001f5e8\ufe0f");
const QString kGrin = QStringLiteral("\U0001f600");

// Set in the process that runs without the colour emoji font.
constexpr const char *kWithoutColourFont = "TOLVIC_TEST_WITHOUT_COLOUR_EMOJI";

const QString kThumbsUp = QStringLiteral("\U0001f44d");
const QString kFire = QStringLiteral("\U0001f525");
// Emoji that only the colour emoji font has: the fire, the rainbow, a flag, a skin tone, a family.
const QString kFamily = QStringLiteral("\U0001f468\u200d\U0001f469\u200d\U0001f467");
const QString kOnlyInTheColourFont[] = {kFire, QStringLiteral("\U0001f308"), QStringLiteral("\U0001f1e7\U0001f1f7"),
                                        QStringLiteral("\U0001f44d\U0001f3fd"), kFamily};
const QString kRedHeart = QStringLiteral("\u2764\ufe0f");

// The emoji drawn on its own at the size of `base`, cut to its ink: with the colour emoji font,
// or (`colourFont` false) with `base` and the fonts the system falls back to, in `colour`.
QImage glyphOf(const QString &emoji, const QFont &base, bool colourFont = true, const QColor &colour = Qt::black,
               QPointF offset = QPointF())
{
    const QFont font = colourFont ? emoji_text::emojiFont(base) : base;
    const int pixelSize = base.pixelSize();
    const QFontMetrics metrics(font);
    QImage image(QSize(4 * pixelSize, 3 * pixelSize), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QPointF(pixelSize, pixelSize + metrics.ascent()) + offset, emoji);
    }
    QRect ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0)
                ink |= QRect(x, y, 1, 1);
        }
    }
    return image.copy(ink);
}

// How many colours (not greys, in steps of 32 a channel) the glyph has: a black-and-white glyph
// has none.
int colours(const QImage &glyph)
{
    QSet<int> seen;
    for (int y = 0; y < glyph.height(); ++y) {
        for (int x = 0; x < glyph.width(); ++x) {
            const QColor c = QColor::fromRgba(glyph.pixel(x, y));
            if (c.alpha() == 255 && c.hsvSaturation() > 60)
                seen.insert((c.red() / 32) << 6 | (c.green() / 32) << 3 | c.blue() / 32);
        }
    }
    return int(seen.size());
}

// The smallest mean difference per channel between the glyph (laid on the area's own colour
// under it) and any place of `area` in the picture.
double bestMatch(const QImage &picture, const QRect &area, const QImage &glyph)
{
    const QImage shown = picture.convertToFormat(QImage::Format_RGB32);
    const QRect inside = area.intersected(shown.rect());
    double best = std::numeric_limits<double>::max();
    for (int top = inside.top(); top + glyph.height() <= inside.bottom() + 1; ++top) {
        for (int left = inside.left(); left + glyph.width() <= inside.right() + 1; ++left) {
            const QColor under = shown.pixelColor(left, top);
            double sum = 0;
            for (int y = 0; y < glyph.height() && sum < best * glyph.width() * glyph.height() * 3; ++y) {
                for (int x = 0; x < glyph.width(); ++x) {
                    const QRgb g = glyph.pixel(x, y);
                    const int alpha = qAlpha(g);
                    const QRgb s = shown.pixel(left + x, top + y);
                    const auto channel = [&](int premultiplied, int background, int drawn) {
                        return std::abs(premultiplied + background * (255 - alpha) / 255 - drawn);
                    };
                    sum += channel(qRed(g), under.red(), qRed(s)) + channel(qGreen(g), under.green(), qGreen(s))
                           + channel(qBlue(g), under.blue(), qBlue(s));
                }
            }
            best = std::min(best, sum / (glyph.width() * glyph.height() * 3));
        }
    }
    return best;
}

QRect sceneArea(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect().adjusted(-2, -2, 2, 2);
}

class EmojiDrawingTest : public ::testing::Test {
protected:
    EmojiDrawingTest()
    {
        toasts.makeActive();
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann ") + kHeartOnFire + kGrin, QStringLiteral("Lee"));
        world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("ann")},
                              test::localTime(2026, 3, 9, 8, 0));
        Seeded message;
        message.id = QStringLiteral("m1");
        message.conversationId = QStringLiteral("c-ann");
        message.senderId = QStringLiteral("ann");
        message.createdAt = test::localTime(2026, 3, 9, 9, 0);
        message.text = QStringLiteral("hot ") + kHeartOnFire + QStringLiteral(" mended ") + kMendingHeart + QStringLiteral(" seen ")
                       + kEyeInBubble + QStringLiteral(" happy ") + kGrin;
        Seeded plain = message;
        plain.id = QStringLiteral("m2");
        plain.createdAt = test::localTime(2026, 3, 9, 9, 1);
        plain.text = QStringLiteral("plain ") + kGrin + QStringLiteral(" and ") + kRedHeart + QStringLiteral(" and ") + kThumbsUp;
        Seeded only = message;
        only.id = QStringLiteral("m3");
        only.createdAt = test::localTime(2026, 3, 9, 9, 2);
        only.text = QStringLiteral("fire");
        for (const QString &emoji : kOnlyInTheColourFont)
            only.text += QStringLiteral(" ") + emoji;
        world.addMessages({message, plain, only});
        auto &registry = ServiceRegistry::instance();
        registry.put<ConversationRepository>(std::make_shared<test::PaneConversationRepository>(registry.find<ConversationRepository>()));
    }
    ~EmojiDrawingTest() override { ServiceRegistry::instance().remove<ConversationsViewModel>(); }

    void openConversation()
    {
        model = std::make_shared<ConversationsViewModel>(QStringLiteral("c-ann"));
        ServiceRegistry::instance().put<ConversationsViewModel>(model);
        screen = std::make_unique<test::ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                                         QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(model.get())}},
                                                         QSize(1280, 720));
        ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
    }

    bool waitUntil(const std::function<bool()> &done)
    {
        return test::processEventsUntil(
            [&] {
                test::settle(screen->window());
                return done();
            },
            60000);
    }

    QQuickItem *textItem(const QString &start)
    {
        return test::findNamed(screen->root(), QStringLiteral("messageText"),
                               [&](QQuickItem *item) { return item->isVisible() && item->property("text").toString().startsWith(start); });
    }

    // Waits until the text item's area (or `within`) shows the emoji's glyph at the item's font
    // size (and in its colour, `colourFont` false); the closest match seen.
    double shows(QQuickItem *item, const QString &emoji, bool colourFont = true, const QRect &within = QRect())
    {
        const QFont font = item->property("font").value<QFont>();
        const QColor colour = item->property("color").value<QColor>();
        // An outline glyph's edges depend on where between pixels it is drawn: it is looked for as
        // drawn at quarters of a pixel across and halves down (a colour glyph is a picture).
        std::vector<QImage> glyphs;
        for (const qreal x : colourFont ? std::vector<qreal>{0} : std::vector<qreal>{0, 0.25, 0.5, 0.75}) {
            for (const qreal y : colourFont ? std::vector<qreal>{0} : std::vector<qreal>{0, 0.5})
                glyphs.push_back(glyphOf(emoji, font, colourFont, colour, QPointF(x, y)));
        }
        double closest = std::numeric_limits<double>::max();
        test::processEventsUntil(
            [&] {
                test::settle(screen->window());
                const QRect area = within.isValid() ? within : sceneArea(item);
                const QImage picture = screen->window()->grabWindow();
                for (const QImage &glyph : glyphs)
                    closest = std::min(closest, bestMatch(picture, area, glyph));
                return closest < 12.0;
            },
            20000);
        return closest;
    }

    // The conversation's title in the header. It comes by reads of its own (the conversation, then
    // its other member), in no set order with the bubbles' texts.
    QQuickItem *title()
    {
        // (A label may leave out the U+FE0F of a joined emoji, which draws nothing.)
        const auto plain = [](QString text) { return text.remove(QChar(0xfe0f)); };
        const QString name = plain(QStringLiteral("Ann ") + kHeartOnFire + kGrin + QStringLiteral(" Lee"));
        QQuickItem *found = nullptr;
        waitUntil([&] {
            for (QQuickItem *item : test::allItems(screen->root())) {
                if (!found && item->isVisible() && item->inherits("QQuickText") && plain(item->property("text").toString()) == name)
                    found = item;
            }
            return found != nullptr;
        });
        return found;
    }

    // Opens the picker, finds `emoji` by its name, checks that its cell draws it inside itself,
    // chooses it and checks that the message field draws it.
    void chooseFromPicker(const QString &search, const QString &emoji, bool colourFont)
    {
        QQuickItem *emojiButton = test::findNamed(screen->root(), QStringLiteral("emojiButton"));
        ASSERT_NE(emojiButton, nullptr);
        test::click(emojiButton);
        QQuickItem *searchField = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            searchField = test::findNamed(screen->window()->contentItem(), QStringLiteral("emojiSearch"));
            return searchField && searchField->isVisible();
        }));
        // Opened (the sheet clears its search and hands the keyboard to its grid when it has opened).
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem *grid = test::findNamed(screen->window()->contentItem(), QStringLiteral("emojiGrid"));
            return grid && grid->hasActiveFocus();
        }));
        searchField->setProperty("text", search);
        // The search's cells come and go as the list is filled again: the cell is taken once it has
        // stayed the same for a few frames.
        const auto glyphItem = [&] {
            return test::findNamed(screen->window()->contentItem(), QStringLiteral("emojiGlyph"),
                                   [&](QQuickItem *item) { return item->property("text").toString() == emoji; });
        };
        QPointer<QQuickItem> cellGlyph;
        int same = 0;
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem *now = glyphItem();
            same = now && now == cellGlyph ? same + 1 : 0;
            cellGlyph = now;
            return same >= 3;
        })) << "no cell shows "
            << qPrintable(emoji);
        QQuickItem *cell = cellGlyph->parentItem()->parentItem();
        const QRect cellArea = sceneArea(cell).adjusted(2, 2, -2, -2);
        EXPECT_TRUE(cellArea.contains(sceneArea(cellGlyph).adjusted(2, 2, -2, -2))) << "the glyph overflows its cell";
        EXPECT_LT(shows(cellGlyph, emoji, colourFont, cellArea), 12.0) << "in the picker";
        ASSERT_TRUE(cellGlyph) << "the cell went";
        test::click(cell);
        ASSERT_TRUE(waitUntil([&] { return !searchField->isVisible(); })) << "the picker stays open";
        QQuickItem *field = test::findNamed(screen->root(), QStringLiteral("composerField"));
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(waitUntil([&] { return field->property("text").toString() == emoji; }));
        EXPECT_LT(shows(field, emoji, colourFont), 12.0) << "in the message field";
    }

    test::ScreenWorld world;
    ToastHost toasts;
    std::shared_ptr<ConversationsViewModel> model;
    std::unique_ptr<test::ScreenUnderTest> screen;
};

TEST_F(EmojiDrawingTest, EmojiAreDrawnInColourAndAJoinedOneAsOneGlyphInBubblesTheFieldThePickerAndNames)
{
    // (The eye in its speech bubble is drawn in greys by the colour font too.)
    QFont base(QStringLiteral("Noto Sans"));
    base.setPixelSize(20);
    for (const QString &emoji : {kHeartOnFire, kMendingHeart, kGrin})
        ASSERT_GE(colours(glyphOf(emoji, base)), 4) << "the colour emoji font draws " << qPrintable(emoji) << " in colour";
    openConversation();
    if (HasFatalFailure())
        return;
    QQuickItem *bubbleText = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (bubbleText = textItem(QStringLiteral("hot "))) != nullptr; }));

    // The bubble: each emoji one glyph of the colour font.
    for (const QString &emoji : {kHeartOnFire, kMendingHeart, kEyeInBubble, kGrin}) {
        SCOPED_TRACE(qPrintable(QStringLiteral("bubble ") + emoji));
        EXPECT_LT(shows(bubbleText, emoji), 12.0);
    }

    // A name: the joined emoji one glyph there too.
    QQuickItem *header = title();
    ASSERT_NE(header, nullptr) << "the header names Ann";
    for (const QString &emoji : {kHeartOnFire, kGrin}) {
        SCOPED_TRACE(qPrintable(QStringLiteral("name ") + emoji));
        EXPECT_LT(shows(header, emoji), 12.0);
    }

    // The picker: "heart on fire" found, its cell draws the one glyph inside itself; chosen, the
    // message field draws it too.
    chooseFromPicker(QStringLiteral("heart on fire"), kHeartOnFire, true);
}

TEST_F(EmojiDrawingTest, WithoutTheSystemsColourEmojiFontTheCarriedOneDrawsEveryEmojiInColour)
{
    if (!qEnvironmentVariableIsSet(kWithoutColourFont)) {
        // Run again in a process of its own whose fontconfig hides the system's colour emoji font
        // (fontconfig reads its configuration once per process).
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        const QString configuration = directory.filePath(QStringLiteral("fonts.conf"));
        QFile file(configuration);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArrayLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                                     "  <include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>\n"
                                     "  <selectfont><rejectfont><pattern><patelt name=\"family\"><string>Noto Color Emoji</string>"
                                     "</patelt></pattern></rejectfont></selectfont>\n</fontconfig>\n"));
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("FONTCONFIG_FILE"), configuration);
        // The system has the font, and the file hides it from fontconfig.
        const auto listed = [](const QProcessEnvironment &in) {
            QProcess list;
            list.setProcessEnvironment(in);
            list.start(QStringLiteral("fc-list"), {QString::fromLatin1(emoji_text::kFamily), QStringLiteral("family")});
            return list.waitForFinished(60000) ? QString::fromUtf8(list.readAllStandardOutput()).trimmed() : QStringLiteral("(no answer)");
        };
        ASSERT_FALSE(listed(QProcessEnvironment::systemEnvironment()).isEmpty()) << "the system has no colour emoji font to hide";
        ASSERT_TRUE(listed(environment).isEmpty()) << "the fontconfig file does not hide the colour emoji font";
        const ::testing::TestInfo *self = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        environment.insert(QString::fromLatin1(kWithoutColourFont), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(self->test_suite_name()), QString::fromLatin1(self->name()))});
        ASSERT_TRUE(child.waitForStarted(60000));
        const bool finished = child.waitForFinished(600000);
        const QString output = QString::fromLocal8Bit(child.readAll());
        ASSERT_TRUE(finished) << "the run without the colour font did not end";
        EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) << qPrintable(output.right(6000));
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(output.right(6000));
        return;
    }

    openConversation();
    if (HasFatalFailure())
        return;
    // Emoji that no other installed font has (the fire, the rainbow, flags, skin tones, the people
    // of a family): each a glyph of many colours, drawn by the font the program carries (loaded as
    // the screens start).
    EXPECT_TRUE(QFontDatabase::families().contains(QString::fromLatin1(emoji_text::kFamily))) << "the carried font was not loaded";
    QFont base(QStringLiteral("Noto Sans"));
    base.setPixelSize(20);
    // (The family is drawn in greys by this colour font.)
    for (const QString &emoji : kOnlyInTheColourFont) {
        if (emoji != kFamily)
            EXPECT_GE(colours(glyphOf(emoji, base)), 3) << qPrintable(emoji) << " is not drawn in colour";
    }
    QQuickItem *bubbleText = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (bubbleText = textItem(QStringLiteral("fire "))) != nullptr; }));
    for (const QString &emoji : kOnlyInTheColourFont) {
        SCOPED_TRACE(qPrintable(QStringLiteral("bubble ") + emoji));
        EXPECT_LT(shows(bubbleText, emoji), 12.0);
    }
    QQuickItem *header = title();
    ASSERT_NE(header, nullptr) << "the header names Ann";
    for (const QString &emoji : {kHeartOnFire, kGrin}) {
        SCOPED_TRACE(qPrintable(QStringLiteral("name ") + emoji));
        EXPECT_LT(shows(header, emoji), 12.0);
    }
    chooseFromPicker(QStringLiteral("fire"), kFire, true);
}

} // namespace
} // namespace tolvic
