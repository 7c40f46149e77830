// Emoji as the window draws them: in colour, and a joined sequence as one glyph, in a message's
// bubble, in the message field (chosen from the emoji picker, whose cell draws the same glyph
// inside itself) and in a name. Each emoji is looked for in the window's picture: its glyph drawn
// on its own with the colour emoji font, pixel for pixel (a glyph of many colours, not one).
#include "pane_conversation_repository.h"
#include "qml_harness.h"
#include "screen_world.h"
#include "user_actions.h"

#include "backend/service_registry.h"
#include "support/run_task.h"
#include "ui/components/emoji_text.h"
#include "ui/components/toast_host.h"
#include "ui/messages/conversations_view_model.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace tolvic {
namespace {

using Spec = test::ScreenWorld::SeededMessage;
const QString kMe = test::ScreenWorld::kMe;

const QString kHeartOnFire = QStringLiteral("\u2764\ufe0f\u200d\U0001f525");
const QString kMendingHeart = QStringLiteral("\u2764\ufe0f\u200d\U0001fa79");
const QString kEyeInBubble = QStringLiteral("\U0001f441\ufe0f\u200d\U0001f5e8\ufe0f");
const QString kGrin = QStringLiteral("\U0001f600");

// The emoji drawn on its own with the colour emoji font at `pixelSize`, cut to its ink.
QImage glyphOf(const QString &emoji, int pixelSize)
{
    QFont base;
    base.setPixelSize(pixelSize);
    const QFont font = emoji_text::emojiFont(base);
    const QFontMetrics metrics(font);
    QImage image(QSize(4 * pixelSize, 3 * pixelSize), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.drawText(QPointF(pixelSize, pixelSize + metrics.ascent()), emoji);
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
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann ") + kGrin, QStringLiteral("Lee"));
        world.addConversation(QStringLiteral("c-ann"), ConversationType::oneToOne, std::nullopt, {kMe, QStringLiteral("ann")},
                              test::localTime(2026, 3, 9, 8, 0));
        Spec message;
        message.id = QStringLiteral("m1");
        message.conversationId = QStringLiteral("c-ann");
        message.senderId = QStringLiteral("ann");
        message.createdAt = test::localTime(2026, 3, 9, 9, 0);
        message.text = QStringLiteral("hot ") + kHeartOnFire + QStringLiteral(" mended ") + kMendingHeart + QStringLiteral(" seen ")
                       + kEyeInBubble + QStringLiteral(" happy ") + kGrin;
        world.addMessages({message});
        auto &registry = ServiceRegistry::instance();
        registry.put<ConversationRepository>(std::make_shared<test::PaneConversationRepository>(registry.find<ConversationRepository>()));
    }
    ~EmojiDrawingTest() override { ServiceRegistry::instance().remove<ConversationsViewModel>(); }

    test::ScreenWorld world;
    ToastHost toasts;
};

TEST_F(EmojiDrawingTest, EmojiAreDrawnInColourAndAJoinedOneAsOneGlyphInBubblesTheFieldThePickerAndNames)
{
    // (The eye in its speech bubble is drawn in greys by the colour font too.)
    for (const QString &emoji : {kHeartOnFire, kMendingHeart, kGrin})
        ASSERT_GE(colours(glyphOf(emoji, 20)), 4) << "the colour emoji font draws " << qPrintable(emoji) << " in colour";

    auto model = std::make_shared<ConversationsViewModel>(QStringLiteral("c-ann"));
    ServiceRegistry::instance().put<ConversationsViewModel>(model);
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                 QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(model.get())}}, QSize(1280, 720));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    const auto waitUntil = [&](const std::function<bool()> &done) {
        return test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                return done();
            },
            60000);
    };
    const auto textItem = [&](const QString &start) {
        return test::findNamed(screen.root(), QStringLiteral("messageText"),
                               [&](QQuickItem *item) { return item->isVisible() && item->property("text").toString().startsWith(start); });
    };
    // Waits until the item's area shows the emoji's glyph; the closest match seen.
    const auto shows = [&](QQuickItem *item, const QString &emoji, int pixelSize, const QRect &within = QRect()) {
        const QImage glyph = glyphOf(emoji, pixelSize);
        double closest = std::numeric_limits<double>::max();
        test::processEventsUntil(
            [&] {
                test::settle(screen.window());
                const QRect area = within.isValid() ? within : sceneArea(item);
                closest = std::min(closest, bestMatch(screen.window()->grabWindow(), area, glyph));
                return closest < 12.0;
            },
            20000);
        return closest;
    };
    QQuickItem *bubbleText = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (bubbleText = textItem(QStringLiteral("hot "))) != nullptr; }));

    // The bubble: each emoji one glyph of the colour font.
    const int bubbleSize = bubbleText->property("font").value<QFont>().pixelSize();
    for (const QString &emoji : {kHeartOnFire, kMendingHeart, kEyeInBubble, kGrin}) {
        SCOPED_TRACE(qPrintable(QStringLiteral("bubble ") + emoji));
        EXPECT_LT(shows(bubbleText, emoji, bubbleSize), 12.0);
    }

    // A name: the conversation's title in the header. It comes by reads of its own (the
    // conversation, then its other member), in no set order with the bubble's text.
    QQuickItem *title = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        for (QQuickItem *item : test::allItems(screen.root())) {
            if (!title && item->isVisible() && item->inherits("QQuickText")
                && item->property("text").toString() == QStringLiteral("Ann ") + kGrin + QStringLiteral(" Lee"))
                title = item;
        }
        return title != nullptr;
    }));
    ASSERT_NE(title, nullptr) << "the header names Ann";
    EXPECT_LT(shows(title, kGrin, title->property("font").value<QFont>().pixelSize()), 12.0);

    // The picker: "heart on fire" found, its cell draws the one glyph inside itself; chosen, the
    // message field draws it too.
    QQuickItem *emojiButton = test::findNamed(screen.root(), QStringLiteral("emojiButton"));
    ASSERT_NE(emojiButton, nullptr);
    test::click(emojiButton);
    QQuickItem *search = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        search = test::findNamed(screen.window()->contentItem(), QStringLiteral("emojiSearch"));
        return search && search->isVisible();
    }));
    // Opened (the sheet clears its search and hands the keyboard to its grid when it has opened).
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *grid = test::findNamed(screen.window()->contentItem(), QStringLiteral("emojiGrid"));
        return grid && grid->hasActiveFocus();
    }));
    search->setProperty("text", QStringLiteral("heart on fire"));
    // The search's cells come and go as the list is filled again: the heart's cell is taken once it
    // has stayed the same for a few frames.
    const auto heartGlyph = [&] {
        return test::findNamed(screen.window()->contentItem(), QStringLiteral("emojiGlyph"),
                               [&](QQuickItem *item) { return item->property("text").toString() == kHeartOnFire; });
    };
    QPointer<QQuickItem> cellGlyph;
    int same = 0;
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *now = heartGlyph();
        same = now && now == cellGlyph ? same + 1 : 0;
        cellGlyph = now;
        return same >= 3;
    })) << "no cell shows the heart on fire";
    QQuickItem *cell = cellGlyph->parentItem()->parentItem();
    const QRect cellArea = sceneArea(cell).adjusted(2, 2, -2, -2);
    EXPECT_TRUE(cellArea.contains(sceneArea(cellGlyph).adjusted(2, 2, -2, -2))) << "the glyph overflows its cell";
    EXPECT_LT(shows(cell, kHeartOnFire, 26, cellArea), 12.0) << "in the picker";
    ASSERT_TRUE(cellGlyph) << "the cell went";
    test::click(cell);
    ASSERT_TRUE(waitUntil([&] { return !search->isVisible(); })) << "the picker stays open";
    QQuickItem *field = test::findNamed(screen.root(), QStringLiteral("composerField"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(waitUntil([&] { return field->property("text").toString() == kHeartOnFire; }));
    EXPECT_LT(shows(field, kHeartOnFire, field->property("font").value<QFont>().pixelSize()), 12.0) << "in the message field";
}

} // namespace
} // namespace tolvic
