// Bidirectional formatting characters in what a peer wrote do not change what a detected link or a
// file name appears to be: a right-to-left override before "abc.exe" does not make it read
// "exe.cba". Checked by shape as the window draws it: the link's pixels (the accent colour) and
// the file name's are compared with the address, and with the disguise, drawn on their own.
#include "qml_harness.h"
#include "screen_world.h"
#include "support/run_task.h"
#include "ui/conversation/message_item.h"

#include <QColor>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::ScreenWorld;
using Seeded = ScreenWorld::SeededMessage;

const QString kRightToLeftOverride = QString(QChar(0x202e));
const QString kShownControl = QString(QChar(0xfffd));
const QString kRightToLeftMark = QString(QChar(0x200f));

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
    Message add(Seeded seeded)
    {
        seeded.conversationId = QStringLiteral("c1");
        seeded.senderId = QStringLiteral("bob");
        seeded.createdAt = test::localTime(2026, 3, 1, 9, 0);
        world.addMessage(seeded);
        return Table<Message>::map(world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), seeded.id)).front());
    }

    // One message from bob in its bubble, as the window draws it.
    struct Drawn {
        QImage window;
        QRect area;
        QFont font;
        QColor color;
        QColor accent;
        QColor paper;
    };
    Drawn draw(const QString &id, const QString &text)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.text = text;
        const Message row = add(seeded);
        m_screen = std::make_unique<test::ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Conversation/TextMessageBubble.qml"),
                                                           QVariantMap{{QStringLiteral("message"), QVariant::fromValue(MessageItem(row))}},
                                                           QSize(700, 200));
        Drawn drawn;
        [&] {
            ASSERT_TRUE(m_screen->error().isEmpty()) << qPrintable(m_screen->error());
            QQuickItem *item = m_screen->find(QStringLiteral("messageText"));
            ASSERT_NE(item, nullptr);
            ASSERT_TRUE(test::processEventsUntil([&] { return item->isVisible() && item->property("text").toString() == text; }));
            test::settle(m_screen->window());
            drawn.area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
            drawn.window = m_screen->window()->grabWindow().convertToFormat(QImage::Format_RGB32);
            drawn.font = item->property("font").value<QFont>();
            drawn.color = item->property("color").value<QColor>();
            drawn.accent = item->property("accentColor").value<QColor>();
            drawn.paper = test::mostCommonColour(drawn.window, drawn.area);
        }();
        return drawn;
    }

    ScreenWorld world;
    std::unique_ptr<test::ScreenUnderTest> m_screen;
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
        // A direction mark after the address is text after the link, not shown in it.
        {QStringLiteral("get https://abc.io/x") + QChar(0x200e) + QStringLiteral(" now"), QStringLiteral("https://abc.io/x"),
         QStringLiteral("https://abc.io/x") + kShownControl},
        // Inside it a mark is shown: left invisible, a right-to-left mark would reverse the
        // numbers after it.
        {QStringLiteral("get https://abc.io/docs") + QChar(0x200f) + QStringLiteral("/page now"),
         QStringLiteral("https://abc.io/docs") + kShownControl + QStringLiteral("/page"), QStringLiteral("https://abc.io/docs/page")},
        {QStringLiteral("pay https://abc.io/amount/") + kRightToLeftMark + QStringLiteral("100_200") + kRightToLeftMark
             + QStringLiteral(" now"),
         QStringLiteral("https://abc.io/amount/") + kShownControl + QStringLiteral("100_200"),
         QStringLiteral("https://abc.io/amount/200_100")},
        {QStringLiteral("see https://abc.io/order/") + kRightToLeftMark + QStringLiteral("1_2_3") + kRightToLeftMark,
         QStringLiteral("https://abc.io/order/") + kShownControl + QStringLiteral("1_2_3"), QStringLiteral("https://abc.io/order/3_2_1")},
        {QStringLiteral("https://abc.io/n/") + QChar(0x061c) + QStringLiteral("12_34"),
         QStringLiteral("https://abc.io/n/") + kShownControl + QStringLiteral("12_34"), QStringLiteral("https://abc.io/n/34_12")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reads.toStdString());
        const Drawn drawn = draw(QStringLiteral("m%1").arg(n++), c.text);
        ASSERT_FALSE(HasFatalFailure());
        const QImage shown = test::inkMask(drawn.window, drawn.area, linkInk);
        const auto alone = [&](const QString &line) {
            const QImage image = test::drawnText(line, drawn.font, drawn.accent, drawn.paper, true);
            return test::inkMask(image, image.rect(), linkInk);
        };
        const double asAddress = test::maskOverlap(shown, alone(c.reads));
        const double asDisguise = test::maskOverlap(shown, alone(c.disguise));
        EXPECT_GT(asAddress, 0.8) << "against the disguise " << asDisguise;
        EXPECT_GT(asAddress, asDisguise + 0.1);
    }
}

// An override opened before a link and closed inside it (the link runs to the next space) ends
// where the writer closed it: the words after the link read as written, to its right.
TEST_F(BidiTextTest, AnOverrideClosedInsideALinkLeavesTheWordsAfterItAsWritten)
{
    const QString text = QStringLiteral("see ") + kRightToLeftOverride + QStringLiteral("https://abc.io/x") + QChar(0x202c)
                         + QStringLiteral(" and three more words");
    const Drawn drawn = draw(QStringLiteral("m1"), text);
    ASSERT_FALSE(HasFatalFailure());
    const QImage link = test::inkMask(drawn.window, drawn.area, linkInk);
    ASSERT_GT(link.width(), 20);
    // The link's right edge, then the words' ink to the right of it.
    int linkRight = -1;
    for (int x = drawn.area.left(); x <= drawn.area.right(); ++x) {
        for (int y = drawn.area.top(); y <= drawn.area.bottom(); ++y) {
            if (linkInk(drawn.window.pixel(x, y)))
                linkRight = x;
        }
    }
    const int paperGrey = qGray(drawn.paper.rgb());
    const auto wordInk = [&](QRgb pixel) { return !linkInk(pixel) && std::abs(qGray(pixel) - paperGrey) > 60; };
    const QRect after(linkRight + 1, drawn.area.top(), drawn.area.right() - linkRight, drawn.area.height());
    const QImage words = test::inkMask(drawn.window, after, wordInk);
    const auto alone = [&](const QString &line) {
        const QImage image = test::drawnText(line, drawn.font, drawn.color, drawn.paper);
        return test::inkMask(image, image.rect(), [&](QRgb pixel) { return std::abs(qGray(pixel) - paperGrey) > 60; });
    };
    const double asWritten = test::maskOverlap(words, alone(QStringLiteral("and three more words")));
    const double reversed = test::maskOverlap(words, alone(QStringLiteral("sdrow erom eerht dna")));
    // Grey text on paper matches its lone drawing less closely than the saturated link colour does.
    EXPECT_GT(asWritten, 0.5) << "reversed: " << reversed;
    EXPECT_GT(asWritten, reversed + 0.2);
}

} // namespace
} // namespace tolvic
