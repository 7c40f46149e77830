// A long message text, dense with emoji, laid out by the bubble's text item in a window that goes on
// drawing (an animation runs beside it): given the text, and again when its width changes, the item
// lays it out in steps between which the window draws frames, keeps the height it had until the
// new layout is complete (a list around it does not jump), and ends with the same lines as the
// paragraphs laid out whole. A mention and a link near the end keep their places. A long paragraph
// with a right-to-left letter or mark in it is laid out in steps too.
//
// (In process, not through the screen driver: the driver acts between the window's own events,
// so it cannot tell whether frames were drawn while the text was being laid out.)
#include "qml_harness.h"

#include "ui/components/emoji_text.h"
#include "ui/conversation/span_text.h"

#include "support/run_task.h"

#include <QFontMetricsF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace tolvic {
namespace {

constexpr int kWaitMs = 240000;

const QString kEmoji[] = {QStringLiteral("\U0001f600"), QStringLiteral("\U0001f44d\U0001f3fd"), QStringLiteral("\U0001f1e9\U0001f1ea"),
                          QStringLiteral("\u2764\ufe0f\u200d\U0001f525"), QStringLiteral("\U0001f389")};

// Paragraphs of prose with an emoji every ~8 characters: long ones (laid out in parts) between
// short ones, ending with a mention and a link of their own paragraph.
QString denseText(int paragraphs)
{
    static const char *const kWords[] = {"message", "a", "long", "text", "keeps", "going", "on", "and", "wraps", "x"};
    QString text;
    int word = 0;
    for (int p = 0; p < paragraphs; ++p) {
        const int words = p % 3 == 0 ? 2400 : 12 + p % 7;
        for (int i = 0; i < words; ++i, ++word) {
            text += QString::fromLatin1(kWords[(word * 7 + word / 3) % 10]);
            text += QChar(u' ');
            if (word % 2 == 1) {
                text += kEmoji[word % 5];
                text += QChar(u' ');
            }
        }
        text += QChar(u'\n');
    }
    return text + QStringLiteral("@Ann Lee\nhttps://example.com/end");
}

QVariantList spansOf(const QString &text)
{
    const int mention = int(text.lastIndexOf(QStringLiteral("@Ann Lee")));
    const int link = int(text.lastIndexOf(QStringLiteral("https://")));
    return {QVariantMap{{"start", mention}, {"end", mention + 8}, {"kind", "mention"}},
            QVariantMap{{"start", link}, {"end", int(text.size())}, {"kind", "link"}}};
}

// The lines and the height of the text's paragraphs each laid out whole, with each emoji in the
// colour emoji font (installed here), as one layout of the whole text used to lay them out.
std::pair<int, qreal> wholeParagraphs(const QString &text, const QFont &font, qreal width)
{
    int lines = 0;
    qreal height = 0;
    for (const QString &paragraph : text.split(QChar(u'\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QTextCharFormat emojiFormat;
        emojiFormat.setFontFamilies({QString::fromLatin1(emoji_text::kFamily)});
        emojiFormat.setFontStyleStrategy(QFont::NoFontMerging);
        QList<QTextLayout::FormatRange> formats;
        for (const emoji_text::Range &emoji : emoji_text::emojiRanges(paragraph))
            formats.append(QTextLayout::FormatRange{emoji.start, emoji.end - emoji.start, emojiFormat});
        layout.setFormats(formats);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height));
            height += line.height();
            ++lines;
        }
        layout.endLayout();
    }
    return {lines, height};
}

TEST(LongTextLayoutTest, ALongEmojiDenseTextIsLaidOutInStepsWhileTheWindowDrawsAndEndsWithTheWholeParagraphsLines)
{
    // Counted by the window as it draws: made before it, gone after it.
    std::atomic<int> frames{0};
    test::ScreenUnderTest screen(
        QByteArrayLiteral("import QtQuick\nimport Tolvic.Conversation\n"
                          "Rectangle {\n"
                          "  color: \"white\"\n"
                          "  Rectangle {\n"
                          "    width: 40; height: 40; x: 540; y: 20; color: \"steelblue\"\n"
                          "    NumberAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }\n"
                          "  }\n"
                          "  Flickable {\n"
                          "    anchors.fill: parent\n"
                          "    clip: true\n"
                          "    contentHeight: text.height + 20\n"
                          "    SpanText {\n"
                          "      id: text\n"
                          "      objectName: \"text\"\n"
                          "      x: 10; y: 10\n"
                          "      width: implicitWidth; height: implicitHeight\n"
                          "      maximumWidth: 360\n"
                          "      font.family: \"Noto Sans\"\n"
                          "      font.pixelSize: 14\n"
                          "      color: \"black\"\n"
                          "    }\n"
                          "  }\n"
                          "}\n"),
        QSize(600, 500));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    auto *text = qobject_cast<SpanText *>(screen.find(QStringLiteral("text")));
    ASSERT_NE(text, nullptr);
    test::settle(screen.window());

    QObject::connect(
        screen.window(), &QQuickWindow::frameSwapped, screen.window(), [&] { ++frames; }, Qt::DirectConnection);
    // Frames drawn from the change (the signal the item gives as it takes it) until it is laid out,
    // and how often its height changed meanwhile.
    int framesAtChange = -1;
    int framesWhileLayingOut = -1;
    int heightChanges = 0;
    QObject::connect(text, &SpanText::textChanged, [&] { framesAtChange = frames; });
    QObject::connect(text, &SpanText::maximumWidthChanged, [&] {
        framesAtChange = frames;
        heightChanges = 0;
    });
    QObject::connect(text, &QQuickItem::implicitHeightChanged, [&] { ++heightChanges; });
    QObject::connect(text, &SpanText::laidOut, [&] { framesWhileLayingOut = frames - framesAtChange; });

    const QString source = denseText(18);
    ASSERT_GT(source.size(), 100000);
    text->setProperty("spans", spansOf(source));
    framesWhileLayingOut = -1;
    text->setProperty("text", source);
    ASSERT_TRUE(test::processEventsUntil([&] { return framesWhileLayingOut >= 0; }, kWaitMs)) << "the text is never laid out";
    EXPECT_GE(framesWhileLayingOut, 3) << "the window drew no frames while the text was laid out";

    const QFont font = text->font();
    for (const qreal width : {360.0, 250.0}) {
        SCOPED_TRACE(width);
        if (width != text->maximumWidth()) {
            const qreal before = text->implicitHeight();
            framesWhileLayingOut = -1;
            text->setMaximumWidth(width);
            ASSERT_TRUE(test::processEventsUntil([&] { return framesWhileLayingOut >= 0; }, kWaitMs)) << "never laid out again";
            EXPECT_GE(framesWhileLayingOut, 3) << "the window drew no frames while the text was laid out again";
            EXPECT_EQ(heightChanges, 1) << "the height changed before the new layout was complete";
            EXPECT_GT(text->implicitHeight(), before);
        }
        const auto [lines, height] = wholeParagraphs(source, font, width);
        EXPECT_EQ(text->lineCount(), lines);
        EXPECT_EQ(text->implicitHeight(), std::ceil(height));
        EXPECT_EQ(text->boldTexts(), QStringList{QStringLiteral("@Ann Lee")});
        // The link fills the last line, from its left edge.
        const qreal lineHeight = QFontMetricsF(font).height();
        EXPECT_EQ(text->linkAt(QPointF(4, text->implicitHeight() - lineHeight / 2)), 1);
        EXPECT_EQ(text->linkAt(QPointF(4, text->implicitHeight() - 2.5 * lineHeight)), -1);
    }
}

// One long paragraph holding a single right-to-left letter or direction mark is laid out in steps
// like any other, in parts in the paragraph's direction, and ends with the whole paragraph's lines.
TEST(LongTextLayoutTest, ALongParagraphWithOneRightToLeftLetterOrMarkIsLaidOutInStepsToo)
{
    std::atomic<int> frames{0};
    test::ScreenUnderTest screen(
        QByteArrayLiteral("import QtQuick\nimport Tolvic.Conversation\n"
                          "Rectangle {\n"
                          "  color: \"white\"\n"
                          "  Rectangle {\n"
                          "    width: 40; height: 40; x: 540; y: 20; color: \"steelblue\"\n"
                          "    NumberAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }\n"
                          "  }\n"
                          "  SpanText {\n"
                          "    objectName: \"text\"\n"
                          "    maximumWidth: 360\n"
                          "    font.family: \"Noto Sans\"\n"
                          "    font.pixelSize: 14\n"
                          "  }\n"
                          "}\n"),
        QSize(600, 500));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    auto *text = qobject_cast<SpanText *>(screen.find(QStringLiteral("text")));
    ASSERT_NE(text, nullptr);
    test::settle(screen.window());
    QObject::connect(
        screen.window(), &QQuickWindow::frameSwapped, screen.window(), [&] { ++frames; }, Qt::DirectConnection);
    int framesAtChange = 0;
    int framesWhileLayingOut = -1;
    QObject::connect(text, &SpanText::textChanged, [&] { framesAtChange = frames; });
    QObject::connect(text, &SpanText::laidOut, [&] { framesWhileLayingOut = frames - framesAtChange; });

    // One paragraph: the first of denseText's, long, with emoji.
    const QString paragraph = denseText(1).section(QChar(u'\n'), 0, 0);
    ASSERT_GT(paragraph.size(), 15000);
    const struct {
        const char *name;
        QString inserted;
    } cases[] = {{"a right-to-left mark", QStringLiteral("\u200f")}, {"a Hebrew letter", QStringLiteral("\u05d0")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString source = paragraph;
        source.insert(source.indexOf(QChar(u' '), source.size() / 2) + 1, c.inserted + QChar(u' '));
        framesWhileLayingOut = -1;
        text->setProperty("text", source);
        ASSERT_TRUE(test::processEventsUntil([&] { return framesWhileLayingOut >= 0; }, kWaitMs)) << "the text is never laid out";
        EXPECT_GE(framesWhileLayingOut, 3) << "the window drew no frames while the paragraph was laid out";
        const auto [lines, height] = wholeParagraphs(source, text->font(), 360);
        EXPECT_EQ(text->lineCount(), lines);
        EXPECT_EQ(text->implicitHeight(), std::ceil(height));
    }
}

} // namespace
} // namespace tolvic
