// Bidirectional formatting characters in what a peer wrote do not change what a detected link or a
// file name appears to be: a right-to-left override before "abc.exe" does not make it read
// "exe.cba". Checked by shape as the window draws it: the link's pixels (the accent colour) and
// the file name's are compared with the address, and with the disguise, drawn on their own.
#include "qml_harness.h"
#include "screen_world.h"
#include "support/run_task.h"
#include "ui/conversation/message_item.h"

#include <QColor>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenWorld;
using Spec = ScreenWorld::SeededMessage;

const QString kRightToLeftOverride = QString(QChar(0x202e));
const QString kShownControl = QString(QChar(0xfffd));

// Pixels nearer the link colour (a green) than any grey: the link's ink.
bool linkInk(QRgb pixel)
{
    return qGreen(pixel) - std::max(qRed(pixel), qBlue(pixel)) > 24;
}

class BidiTextTest : public ::testing::Test {
protected:
    BidiTextTest()
    {
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Brown"));
        world.addConversation(QStringLiteral("c1"), ConversationType::oneToOne, std::nullopt, {ScreenWorld::kMe, QStringLiteral("bob")},
                              test::localTime(2026, 3, 1, 8, 0));
    }
    Message add(Spec spec)
    {
        spec.conversationId = QStringLiteral("c1");
        spec.senderId = QStringLiteral("bob");
        spec.createdAt = test::localTime(2026, 3, 1, 9, 0);
        world.addMessage(spec);
        return Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), spec.id)).front());
    }

    ScreenWorld world;
};

TEST_F(BidiTextTest, ALinkReadsAsTheAddressItOpensWhateverControlsSurroundOrFillIt)
{
    struct Case {
        QString text;
        QString reads;    // what the link must read as
        QString disguise; // what the controls would make it read as
    };
    const Case cases[] = {
        {QStringLiteral("see ") + kRightToLeftOverride + QStringLiteral("abc.exe"), QStringLiteral("abc.exe"), QStringLiteral("exe.cba")},
        {QStringLiteral("get https://abc.io/") + kRightToLeftOverride + QStringLiteral("gpj.exe now"),
         QStringLiteral("https://abc.io/") + kShownControl + QStringLiteral("gpj.exe"), QStringLiteral("https://abc.io/exe.jpg")},
        // No control at all: the link as it is.
        {QStringLiteral("see abc.exe"), QStringLiteral("abc.exe"), QStringLiteral("exe.cba")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reads.toStdString());
        Spec spec;
        spec.id = QStringLiteral("m%1").arg(n++);
        spec.text = c.text;
        const Message row = add(spec);
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/TextMessageBubble.qml"),
                                     {{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}}, QSize(700, 200));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        QQuickItem *text = screen.find(QStringLiteral("messageText"));
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(test::processEventsUntil([&] { return text->isVisible() && text->property("text").toString() == c.text; }));
        test::settle(screen.window());
        const QRect area = text->mapRectToScene(QRectF(0, 0, text->width(), text->height())).toAlignedRect();
        const QImage window = screen.window()->grabWindow();
        const QImage shown = test::inkMask(window, area, linkInk);
        const QFont font = text->property("font").value<QFont>();
        const QColor accent = text->property("accentColor").value<QColor>();
        const QColor paper = test::mostCommonColour(window, area);
        const auto drawn = [&](const QString &line) {
            const QImage image = test::drawnText(line, font, accent, paper, true);
            return test::inkMask(image, image.rect(), linkInk);
        };
        const double asAddress = test::maskOverlap(shown, drawn(c.reads));
        const double asDisguise = test::maskOverlap(shown, drawn(c.disguise));
        EXPECT_GT(asAddress, 0.8) << "against the disguise " << asDisguise;
        EXPECT_GT(asAddress, asDisguise + 0.1);
    }
}

} // namespace
} // namespace tolvic
