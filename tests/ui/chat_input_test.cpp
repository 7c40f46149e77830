// The composer's text logic headless: mentions typed, picked with the keyboard, tracked through
// every kind of edit and deleted whole; submit and the draft; deletion by whole characters; the
// overlay's placement; the emoji picker's table.
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/composer/chat_input_controller.h"
#include "ui/composer/emoji_picker_model.h"
#include "ui/composer/mention_highlighter.h"
#include "ui/composer/mention_text.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::localTime;

// Tests ChatInputController and the text rules around it without a window. Field plays the text
// field: it owns the text and the selection, passes keys to the controller first and reports each
// change with textEdited and then cursorMoved. Edits the controller asks for through editRequested
// are carried out by Field and reported back in the same way. So picking a mention runs the full
// circle before press() returns, and a test can compare the text and the tracked mentions at once.
// The fixture adds a world with a group and a one-to-one conversation; the ChatInputRules and
// EmojiPicker tests need none.
const QString kGroup = QStringLiteral("g-team");
const QString kDirect = QStringLiteral("c-ann");

// The text field as the controller sees it: its text and selection; edits it is asked for are
// applied and reported back, as the real field does.
class Field {
public:
    explicit Field(ChatInputController &controller)
        : m_controller(controller)
    {
        // Replaces [start, end) and puts the cursor where the controller says, with no selection
        // left. The state is changed before it is reported, so a request made from within
        // textEdited would find the new text. The lambda holds `this`, so a Field must not be
        // copied, and no edit may be requested after it is gone.
        QObject::connect(&controller, &ChatInputController::editRequested, &controller,
                         [this](int start, int end, const QString &replacement, int cursor) {
                             text.replace(start, end - start, replacement);
                             anchor = position = cursor;
                             m_controller.textEdited(text, position);
                             m_controller.cursorMoved(position, position, position);
                         });
    }

    QString text;
    int anchor = 0;
    int position = 0;

    // Typing or pasting: replaces the selection.
    void type(const QString &typed)
    {
        // The selection may run either way, so the lower end is the start; typing an empty text
        // removes the selection.
        const int start = std::min(anchor, position);
        text.replace(start, std::abs(position - anchor), typed);
        anchor = position = start + int(typed.size());
        m_controller.textEdited(text, position);
        m_controller.cursorMoved(position, anchor, position);
    }
    void select(int from, int to)
    {
        anchor = from;
        position = to;
        m_controller.cursorMoved(to, from, to);
    }
    void moveTo(int at) { select(at, at); }
    // A key as the window delivers it: the controller first, then the field's own handling of
    // what it left (a selection removed, a line break).
    bool press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false)
    {
        // The result tells whether the controller took the key. What it leaves is done below and
        // still answers false, as with Shift+Return; a plain Return that is left changes nothing
        // in this field.
        if (m_controller.keyPressed(key, int(modifiers), repeat))
            return true;
        if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && anchor != position)
            type(QString());
        else if (key == Qt::Key_Return && (modifiers & Qt::ShiftModifier))
            type(QStringLiteral("\n"));
        return false;
    }

private:
    ChatInputController &m_controller;
};

QStringList names(const ChatInputController &controller)
{
    QStringList list;
    for (const QVariant &entry : controller.candidateEntries())
        list.append(entry.toMap().value(QStringLiteral("name")).toString());
    return list;
}

class ChatInputTest : public ::testing::Test {
protected:
    ChatInputTest()
    {
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addUser(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("Stone"));
        world.addConversation(kGroup, ConversationType::group, QStringLiteral("Team"),
                              {test::ScreenWorld::kMe, QStringLiteral("ann"), QStringLiteral("bob")}, localTime(2026, 3, 1, 8, 0));
        world.addConversation(kDirect, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, QStringLiteral("ann")},
                              localTime(2026, 3, 1, 8, 0));
    }

    std::unique_ptr<ChatInputController> composer(const QString &conversation = kGroup)
    {
        auto controller = std::make_unique<ChatInputController>();
        // The properties are set before componentComplete, as QML does when it builds an element.
        controller->setConversationId(conversation);
        controller->setGroup(conversation == kGroup);
        controller->setFocused(true);
        controller->componentComplete();
        // The members of a group arrive through the event loop; without the wait a typed `@` could
        // find no one to offer. The one-to-one conversation is not waited for, since no overlay is
        // expected there.
        if (conversation == kGroup)
            EXPECT_TRUE(test::processEventsUntil([&] { return controller->members().size() == 3; }, 20000));
        return controller;
    }
    // A mention picked the way a user picks it: "@", a query, Tab.
    void mention(Field &field, const QString &query)
    {
        field.type(QStringLiteral("@") + query);
        // The ASSERT leaves only this helper, not the calling test, so a test that depends on the
        // outcome has to check the text itself.
        ASSERT_TRUE(field.press(Qt::Key_Tab)) << qPrintable(query);
    }

    test::ScreenWorld world;
};

TEST_F(ChatInputTest, TheOverlayOffersMatchingMembersOnlyForAMentionBeingTyped)
{
    struct Case {
        const char *text;
        QStringList shown;
    };
    const QStringList everyone{QStringLiteral("Ann Lee"), QStringLiteral("Bob Stone"), QStringLiteral("Mia Meyer")};
    // A mention starts at an `@` that does not follow a letter, digit or underscore, and its query
    // holds no space. It matches names and addresses without regard to case. `@zz` is a proper
    // start but matches no one, so the overlay stays closed.
    const std::vector<Case> cases{
        {"@", everyone},
        {"hi @an", {QStringLiteral("Ann Lee")}},
        {"hi @AN", {QStringLiteral("Ann Lee")}},
        {"@local", everyone}, // e-mail addresses match too
        {"@bob@", {}},        // "@" after a letter
        {"mail@an", {}},
        {"x_@a", {}},
        {"7@a", {}},
        {"@an ", {}}, // a space ends the query
        {"@bob st", {}},
        {"@zz", {}},
        {"(@b", {QStringLiteral("Bob Stone")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto controller = composer();
        Field field(*controller);
        field.type(QString::fromUtf8(c.text));
        EXPECT_EQ(controller->overlayVisible(), !c.shown.isEmpty());
        EXPECT_EQ(names(*controller), c.shown);
    }

    auto direct = composer(kDirect);
    Field field(*direct);
    field.type(QStringLiteral("@"));
    EXPECT_FALSE(direct->overlayVisible()) << "no mentions in a one-to-one conversation";

    auto group = composer();
    Field groupField(*group);
    groupField.type(QStringLiteral("@a"));
    EXPECT_TRUE(group->overlayVisible());
    group->setFocused(false);
    EXPECT_FALSE(group->overlayVisible()) << "losing the focus closes it";
}

TEST_F(ChatInputTest, PickingAMemberInsertsTheMentionWithOneSpaceAndMovesWhatFollows)
{
    auto controller = composer();
    Field field(*controller);
    field.type(QStringLiteral("hi "));
    // `@an` at 3 to 6 becomes `@Ann Lee` at 3 to 11 with a space behind it, so the cursor lands on
    // 12. The end of a MentionEntry is exclusive.
    mention(field, QStringLiteral("an"));
    EXPECT_EQ(field.text, QStringLiteral("hi @Ann Lee "));
    EXPECT_EQ(field.position, 12);
    EXPECT_FALSE(controller->overlayVisible());
    ASSERT_EQ(controller->mentions().size(), 1u);
    EXPECT_EQ(controller->mentions()[0], (MentionEntry{QStringLiteral("ann"), QStringLiteral("@Ann Lee"), 3, 11}));

    // Before an existing space no second one; a mention after the replaced part moves with it.
    field.type(QStringLiteral("and @bo"));
    field.press(Qt::Key_Tab);
    field.moveTo(0);
    field.type(QStringLiteral("@ x "));
    field.moveTo(1);
    // Completes the `@` put in before: the text is now `@mi x hi @Ann Lee and @Bob Stone `. Typing
    // has moved Ann's mention from 3 by 4 and 2 to 9; Return then swaps 3 characters for 10, which
    // takes it to 16.
    field.type(QStringLiteral("mi"));
    EXPECT_EQ(names(*controller), QStringList{QStringLiteral("Mia Meyer")});
    ASSERT_TRUE(field.press(Qt::Key_Return));
    EXPECT_EQ(field.text, QStringLiteral("@Mia Meyer x hi @Ann Lee and @Bob Stone "));
    EXPECT_EQ(field.position, 10) << "the cursor stays before the space that was there";
    for (const MentionEntry &entry : controller->mentions())
        EXPECT_TRUE(entry.isValidIn(field.text)) << qPrintable(entry.text);
    EXPECT_EQ(controller->mentions().size(), 3u);
}

TEST_F(ChatInputTest, MentionsAreDeletedWholeAndTypingInsideOneMakesItPlainText)
{
    struct Case {
        const char *what;
        std::function<void(Field &)> edit;
        QString text;
        QStringList mentioned;
    };
    // Each case starts from "x @Ann Lee and @Bob Stone y" with the two mentions tracked.
    const std::vector<Case> cases{
        {"backspace on the last letter",
         [](Field &f) {
             // In the start text the mentions lie at 2 to 10 and 15 to 25, each followed by a
             // space. Backspace at 10 hits the final `e`, and the mention goes together with one
             // space, so that `x` and `and` are not left two spaces apart.
             f.moveTo(10);
             f.press(Qt::Key_Backspace);
         },
         QStringLiteral("x and @Bob Stone y"),
         {QStringLiteral("@Bob Stone")}},
        {"backspace on the space after it",
         [](Field &f) {
             // One further on, the key meets the space at 10, outside the mention, so only the
             // space goes.
             f.moveTo(11);
             f.press(Qt::Key_Backspace);
         },
         QStringLiteral("x @Ann Leeand @Bob Stone y"),
         {QStringLiteral("@Ann Lee"), QStringLiteral("@Bob Stone")}},
        {"delete on its first letter",
         [](Field &f) {
             f.moveTo(2);
             f.press(Qt::Key_Delete);
         },
         QStringLiteral("x and @Bob Stone y"),
         {QStringLiteral("@Bob Stone")}},
        {"a selection over parts of both",
         [](Field &f) {
             // 6 lies in the first mention and 19 in the second, so the removal grows to cover
             // both and the space after the second.
             f.select(6, 19);
             f.press(Qt::Key_Backspace);
         },
         QStringLiteral("x y"),
         {}},
        {"a shorter text typed over a part",
         [](Field &f) {
             // The four characters `nn L` give way to one. This edit shortens the mention, so it
             // is removed whole, and the typed `Z` goes with it.
             f.select(4, 8);
             f.type(QStringLiteral("Z"));
         },
         QStringLiteral("x and @Bob Stone y"),
         {QStringLiteral("@Bob Stone")}},
        {"a letter typed inside",
         [](Field &f) {
             // Typing that removes nothing is kept: the text stays, the mention is no longer
             // tracked, and the second one moves by 1.
             f.moveTo(5);
             f.type(QStringLiteral("n"));
         },
         QStringLiteral("x @Annn Lee and @Bob Stone y"),
         {QStringLiteral("@Bob Stone")}},
        {"text typed before",
         [](Field &f) {
             f.moveTo(0);
             f.type(QStringLiteral("Hey "));
         },
         QStringLiteral("Hey x @Ann Lee and @Bob Stone y"),
         {QStringLiteral("@Ann Lee"), QStringLiteral("@Bob Stone")}},
        {"everything cut",
         [](Field &f) {
             f.select(0, int(f.text.size()));
             f.type(QString());
         },
         QString(),
         {}},
        {"an undo to older text",
         [](Field &f) {
             // The whole text is replaced in one go, yet the first mention survives, because the
             // first 10 characters of the old and new text are the same.
             f.select(0, int(f.text.size()));
             f.type(QStringLiteral("x @Ann Lee"));
         },
         QStringLiteral("x @Ann Lee"),
         {QStringLiteral("@Ann Lee")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto controller = composer();
        Field field(*controller);
        field.type(QStringLiteral("x "));
        mention(field, QStringLiteral("ann"));
        field.type(QStringLiteral("and "));
        mention(field, QStringLiteral("bob"));
        field.type(QStringLiteral("y"));
        // The offsets in the table hold for exactly this text, so the test stops here if it was
        // built differently.
        ASSERT_EQ(field.text, QStringLiteral("x @Ann Lee and @Bob Stone y"));
        c.edit(field);
        EXPECT_EQ(field.text, c.text);
        QStringList mentioned;
        for (const MentionEntry &entry : controller->mentions()) {
            EXPECT_TRUE(entry.isValidIn(field.text)) << qPrintable(entry.text);
            mentioned.append(entry.text);
        }
        EXPECT_EQ(mentioned, c.mentioned);
    }
}

TEST_F(ChatInputTest, EnterSubmitsTheTextAsTypedWithShiftedMentionsAndTheDraftStaysUntilItWentOut)
{
    auto controller = composer();
    Field field(*controller);
    QSignalSpy submitted(controller.get(), &ChatInputController::submitted);

    // Nothing takes Enter here, neither the controller nor Field, so the three blanks are still
    // there to be selected below.
    field.type(QStringLiteral("   "));
    EXPECT_FALSE(field.press(Qt::Key_Return)) << "a blank text is no submit: the field takes the key";
    EXPECT_EQ(submitted.count(), 0);
    EXPECT_FALSE(controller->showSendIcon());
    controller->submitFromButton();
    ASSERT_EQ(submitted.count(), 1);
    EXPECT_TRUE(submitted.last().first().isNull()) << "the button reports an empty submit";

    field.select(0, 3);
    field.type(QStringLiteral(" hi "));
    mention(field, QStringLiteral("bo"));
    field.moveTo(0);
    field.type(QStringLiteral(">>"));
    EXPECT_TRUE(controller->showSendIcon());
    // The line break comes from Field, since the controller leaves Shift+Return alone. It moves
    // the mention as typing does: from 4 by 2 for `>>` and 1 for the break to 7.
    EXPECT_FALSE(field.press(Qt::Key_Return, Qt::ShiftModifier));
    EXPECT_EQ(field.text, QStringLiteral(">>\n hi @Bob Stone "));
    ASSERT_TRUE(field.press(Qt::Key_Return));
    ASSERT_EQ(submitted.count(), 2);
    EXPECT_EQ(submitted.last().at(0).toString(), QStringLiteral(">>\n hi @Bob Stone ")) << "leading and trailing white space kept";
    const QVariantMap sent = submitted.last().at(1).toList().first().toMap();
    EXPECT_EQ(sent.value(QStringLiteral("userId")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(sent.value(QStringLiteral("startIndex")).toInt(), 7);
    EXPECT_EQ(sent.value(QStringLiteral("length")).toInt(), 10);

    // While the send runs Enter does nothing; a failed send keeps the draft, a sent one clears it.
    controller->setBusy(true);
    // The key counts as handled, so the field does not act on it either; the count stays at 2.
    EXPECT_TRUE(field.press(Qt::Key_Return));
    EXPECT_EQ(submitted.count(), 2);
    controller->setBusy(false);
    controller->sendFinished(false);
    EXPECT_EQ(field.text, QStringLiteral(">>\n hi @Bob Stone "));
    ASSERT_TRUE(field.press(Qt::Key_Return));
    controller->sendFinished(true);
    EXPECT_EQ(field.text, QString());
    EXPECT_EQ(controller->mentionCount(), 0);
    EXPECT_FALSE(controller->showSendIcon());
    // A further report on the empty field submits nothing: 3 is one from the button and two from
    // Enter.
    controller->sendFinished(true);
    EXPECT_EQ(submitted.count(), 3);
}

TEST_F(ChatInputTest, OverlayKeysMoveStopAndCloseWithoutTouchingTheText)
{
    auto controller = composer();
    Field field(*controller);
    field.type(QStringLiteral("@"));
    QSignalSpy scrolled(controller.get(), &ChatInputController::overlayScrollRequested);
    // Up on the first row is still taken, although there is no row to move to.
    EXPECT_TRUE(field.press(Qt::Key_Up));
    EXPECT_EQ(controller->selectedIndex(), 0);
    EXPECT_TRUE(field.press(Qt::Key_Down));
    EXPECT_TRUE(field.press(Qt::Key_Down));
    EXPECT_TRUE(field.press(Qt::Key_Down));
    EXPECT_EQ(controller->selectedIndex(), 2) << "stops at the last row";
    // Three presses of Down but two moves, 0 to 1 to 2; a press that leaves the row as it is asks
    // for no scrolling.
    EXPECT_EQ(scrolled.count(), 2);
    EXPECT_FALSE(field.press(Qt::Key_Down, Qt::NoModifier, true)) << "repeats are left to the field";
    EXPECT_TRUE(field.press(Qt::Key_Escape));
    EXPECT_FALSE(controller->overlayVisible());
    EXPECT_EQ(field.text, QStringLiteral("@"));
    EXPECT_FALSE(field.press(Qt::Key_Escape)) << "without the overlay Escape is the screen's";
    EXPECT_FALSE(field.press(Qt::Key_Tab));
    EXPECT_FALSE(field.press(Qt::Key_Down));

    // A narrower query keeps the highlighted row where it can.
    field.type(QStringLiteral("n"));
    EXPECT_EQ(names(*controller), (QStringList{QStringLiteral("Ann Lee"), QStringLiteral("Bob Stone")}));
    EXPECT_EQ(controller->selectedIndex(), 1);
    ASSERT_TRUE(field.press(Qt::Key_Enter));
    EXPECT_EQ(field.text, QStringLiteral("@Bob Stone "));
}

TEST(ChatInputRules, BackspaceAndDeleteRemoveWholeCharacters)
{
    struct Case {
        QString text;
        int cursor;
        int key;
        QString result;
    };
    // Cursors count UTF-16 units, and one visible character may take many: thumbs has 4, each flag
    // 4, the family 8 with its two joiners. A press must remove the whole cluster, or a broken
    // part would stay behind.
    const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");                    // thumbs up, medium skin tone
    const QString flags = QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"); // two flags
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const std::vector<Case> cases{
        {QStringLiteral("a") + thumbs, 5, Qt::Key_Backspace, QStringLiteral("a")},
        {flags, 8, Qt::Key_Backspace, QStringLiteral("\U0001F1E9\U0001F1EA")},
        {flags, 4, Qt::Key_Delete, QStringLiteral("\U0001F1E9\U0001F1EA")},
        {QStringLiteral("e\u0301x"), 2, Qt::Key_Backspace, QStringLiteral("x")},
        {family + QStringLiteral("!"), 0, Qt::Key_Delete, QStringLiteral("!")},
        {QStringLiteral("ab"), 1, Qt::Key_Backspace, QStringLiteral("b")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ChatInputController controller;
        controller.componentComplete();
        Field field(controller);
        field.type(c.text);
        field.moveTo(c.cursor);
        EXPECT_TRUE(field.press(c.key));
        EXPECT_EQ(field.text, c.result);
    }
    // Boundaries never fall inside a surrogate pair or a cluster, whatever lies before.
    const QString text = QString(5000, u'x') + flags + thumbs;
    // The flags fill 5000 to 5008 and thumbs 5008 to 5012. From 5002, inside the first flag, the
    // previous boundary is 5000, and from 5001 the next one is 5004.
    EXPECT_EQ(characterStartBefore(text, int(text.size())), 5008);
    EXPECT_EQ(previousCharacterBoundary(text, 5002), 5000);
    EXPECT_EQ(nextCharacterBoundary(text, 5001), 5004);
}

TEST(ChatInputRules, TheChangedRangeNeverSplitsACharacter)
{
    using R = _TextChangeRange;
    // The range lies in the first, older text with an exclusive end; equal texts have none, and an
    // insertion gives an empty range. The common start is matched first, so an `a` added to `aa`
    // counts as added at the end, {2, 2}.
    EXPECT_EQ(R::from(QStringLiteral("abc"), QStringLiteral("abc")), std::nullopt);
    EXPECT_EQ(R::from(QStringLiteral("abc"), QStringLiteral("abXc")), (R{2, 2}));
    EXPECT_EQ(R::from(QStringLiteral("aa"), QStringLiteral("aaa")), (R{2, 2}));
    EXPECT_EQ(R::from(QStringLiteral("x @Ann"), QStringLiteral("xx @Ann")), (R{1, 1}));
    // Two emoji sharing their first code unit: the range covers the whole emoji.
    EXPECT_EQ(R::from(QStringLiteral("a\U0001F600b"), QStringLiteral("a\U0001F601b")), (R{1, 3}));
    // Accents: the range covers the base letter too.
    EXPECT_EQ(R::from(QStringLiteral("e\u0301"), QStringLiteral("e\u0300")), (R{0, 2}));
}

TEST_F(ChatInputTest, AHugePasteMovesTheMentionsAfterIt)
{
    auto controller = composer();
    Field field(*controller);
    field.type(QStringLiteral("start "));
    mention(field, QStringLiteral("ann"));
    // Directly at the mention's start: text put in here moves the mention instead of entering it.
    field.moveTo(6);
    const QString paste = QString(1 << 20, u'p');
    field.type(paste);
    ASSERT_EQ(controller->mentions().size(), 1u);
    EXPECT_EQ(controller->mentions()[0].start, 6 + (1 << 20));
    EXPECT_TRUE(controller->mentions()[0].isValidIn(field.text));
    // Two from the end is one before the mention's end, since a space follows it. Backspace there
    // removes the mention's 8 characters and the space, so `start ` and the paste remain.
    field.moveTo(int(field.text.size()) - 2);
    field.press(Qt::Key_Backspace);
    EXPECT_TRUE(controller->mentions().empty());
    EXPECT_EQ(field.text.size(), 6 + (1 << 20));
}

// The ranges drawn in the mention style (document positions) and the other formats of each paragraph.
struct Drawn {
    std::vector<std::pair<int, int>> mentions;
    std::vector<std::pair<int, int>> others;
};
Drawn drawnIn(const QTextDocument &document)
{
    Drawn drawn;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // A font weight of 600 tells the mention style from other formats here. Ranges of a layout
        // count from the start of their block, so the block's position is added to get document
        // positions.
        for (const QTextLayout::FormatRange &range : block.layout()->formats())
            (range.format.fontWeight() == 600 ? drawn.mentions : drawn.others).emplace_back(block.position() + range.start, range.length);
    }
    return drawn;
}

TEST(ChatInputRules, TheHighlighterFollowsEveryEditAndDrawsOnlyMentionsThatHoldTheirText)
{
    QTextDocument document;
    document.setPlainText(QStringLiteral("hi @Ann Lee and @Bob Stone\nthen @Ann Lee"));
    MentionHighlighter highlighter(&document);
    const MentionEntry ann{QStringLiteral("ann"), QStringLiteral("@Ann Lee"), 3, 11};
    const MentionEntry bob{QStringLiteral("bob"), QStringLiteral("@Bob Stone"), 16, 26};
    const MentionEntry second{QStringLiteral("ann"), QStringLiteral("@Ann Lee"), 32, 40};
    highlighter.setMentions({ann, bob, second});
    using Ranges = std::vector<std::pair<int, int>>;
    EXPECT_EQ(drawnIn(document).mentions, (Ranges{{3, 8}, {16, 10}, {32, 8}}));

    // The edits a field makes, before the composer has told the highlighter anything: the
    // mentions after an edit move with the text, one whose text an edit changed is not drawn.
    struct Edit {
        const char *what;
        int start;
        int end;
        QString text;
        Ranges drawn;
    };
    // Each edit works on the text left by the one before. `oh ` moves all by 3. The `x` at 8 falls
    // into 6 to 14, so the first mention is dropped and the others move by 1. Removing the break
    // at 30 takes the last from 36 to 35, and the new break at 34 brings it back to 36.
    const Edit edits[] = {
        {"typing before every mention", 0, 0, QStringLiteral("oh "), {{6, 8}, {19, 10}, {35, 8}}},
        {"typing after them", 43, 43, QStringLiteral("!"), {{6, 8}, {19, 10}, {35, 8}}},
        {"typing inside the first", 8, 8, QStringLiteral("x"), {{20, 10}, {36, 8}}},
        {"joining the two paragraphs", 30, 31, QString(), {{20, 10}, {35, 8}}},
        {"a line break before the last", 34, 34, QStringLiteral("\n"), {{20, 10}, {36, 8}}},
    };
    for (const Edit &edit : edits) {
        QTextCursor cursor(&document);
        cursor.setPosition(edit.start);
        cursor.setPosition(edit.end, QTextCursor::KeepAnchor);
        cursor.insertText(edit.text);
        // Read straight after the edit, with no setMentions between, so the highlighter must have
        // followed the document by itself.
        EXPECT_EQ(drawnIn(document).mentions, edit.drawn) << edit.what << ": " << qPrintable(document.toPlainText());
    }

    // The composer's own list (the touched mention dropped) draws the same; the input method's
    // formats of the text being composed stay, and the mentions' ranges step over that text.
    highlighter.setMentions({MentionEntry{QStringLiteral("bob"), QStringLiteral("@Bob Stone"), 20, 30},
                             MentionEntry{QStringLiteral("ann"), QStringLiteral("@Ann Lee"), 36, 44}});
    EXPECT_EQ(drawnIn(document).mentions, (Ranges{{20, 10}, {36, 8}}));
    QTextBlock first = document.begin();
    QTextLayout::FormatRange composing;
    composing.start = 2;
    composing.length = 2;
    composing.format.setFontUnderline(true);
    // Text being composed belongs to the layout and not to the document, yet the layout's format
    // ranges count it. Bob's mention is therefore expected at 20 + 1 for the typed `a` + 2 for
    // `ko` = 23, while the one in the second paragraph moves just from 36 to 37.
    first.layout()->setPreeditArea(2, QStringLiteral("ko"));
    first.layout()->setFormats({composing});
    QTextCursor cursor(&document);
    cursor.setPosition(0);
    cursor.insertText(QStringLiteral("a"));
    const Drawn drawn = drawnIn(document);
    EXPECT_EQ(drawn.others, (Ranges{{2, 2}}));
    EXPECT_EQ(drawn.mentions, (Ranges{{23, 10}, {37, 8}})) << "the first paragraph's mention lies two further, past the composed text";

    // Taking every mention away draws none.
    highlighter.setMentions({});
    EXPECT_TRUE(drawnIn(document).mentions.empty());
}

TEST(ChatInputRules, AWordLongerThanAnyLineIsFoundWhereverItIs)
{
    const QString word = QString(ChatInputController::kLongWord, u'w');
    // A space, tab or line break ends a word, so the pieces around it are measured apart. The
    // no-break spaces U+00A0 and U+202F do not, which joins the pieces into one word over the
    // limit.
    const std::pair<QString, bool> cases[] = {
        {QString(), false},
        {QStringLiteral("short words only"), false},
        {word, false}, // as long as the limit: not longer
        {word + u'w', true},
        {QStringLiteral("hello ") + word + QStringLiteral("ww there"), true},
        {word.left(500) + u' ' + word.left(600), false},
        {word.left(500) + u'\n' + word.left(600) + u'\t' + word, false},
        {word.left(500) + QChar::Nbsp + word.left(600), true}, // a no-break space joins them
        {word.left(500) + QChar(0x202F) + word.left(600), true},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(ChatInputController::holdsWordLongerThan(text, ChatInputController::kLongWord), expected) << text.size();
}

TEST(ChatInputRules, TheOverlaySitsAboveTheFieldNeverTallerThanFourRows)
{
    // Ten rows are capped at a height of 240. Placed 8 above the field the top would be 100 - 8 -
    // 240 = -148, so it stops at 8.
    EXPECT_EQ(ChatInputController::overlayGeometry(10, QRectF(16, 100, 300, 48)), QRectF(16, 8, 300, 240));
    // Two rows take 112 and fit: 400 - 8 - 112 = 280. A field of width 0 gets an overlay 320 wide.
    EXPECT_EQ(ChatInputController::overlayGeometry(2, QRectF(16, 400, 0, 48)), QRectF(16, 280, 320, 112));
}

TEST(EmojiPicker, GroupsSearchAndRecentlyUsedFirst)
{
    // The recents belong to the class and not to one model, so they are cleared here and at the
    // end.
    EmojiPickerModel::clearRecents();
    EmojiPickerModel model;
    // Watches the model through the changes below and aborts the program at the first breach of
    // the item model contract.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.categories().size(), 10);
    EXPECT_EQ(model.categories().first(), QStringLiteral("Recent"));
    EXPECT_EQ(model.categories().at(1), QStringLiteral("Smileys & Emotion"));
    EXPECT_EQ(model.categories().last(), QStringLiteral("Flags"));
    EXPECT_TRUE(model.showsNoRecents());

    model.setCurrentCategory(1);
    ASSERT_GT(model.rowCount(), 100);
    EXPECT_EQ(model.data(model.index(0), EmojiPickerModel::EmojiRole).toString(), QStringLiteral("\U0001F600"));
    EXPECT_EQ(model.data(model.index(0), EmojiPickerModel::NameRole).toString(), QStringLiteral("grinning face"));

    // The search trims the blanks, ignores case and looks beyond the chosen category: the thumbs
    // belong to People & Body, while category 1 is current.
    model.setSearchText(QStringLiteral("  THUMBS "));
    QStringList found;
    for (int row = 0; row < model.rowCount(); ++row)
        found.append(model.data(model.index(row), EmojiPickerModel::NameRole).toString());
    EXPECT_EQ(found, (QStringList{QStringLiteral("thumbs up"), QStringLiteral("thumbs down")})) << "no skin-tone variants";

    model.setSearchText(QString());
    model.setCurrentCategory(0);
    // A repeated emoji moves to the front instead of being added again, and a text that is no
    // emoji is ignored. Four calls thus leave two rows, thumbs up before grinning face.
    model.markUsed(QStringLiteral("\U0001F44D"));
    model.markUsed(QStringLiteral("\U0001F600"));
    model.markUsed(QStringLiteral("\U0001F44D"));
    model.markUsed(QStringLiteral("not an emoji"));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), EmojiPickerModel::EmojiRole).toString(), QStringLiteral("\U0001F44D"));
    EXPECT_FALSE(model.showsNoRecents());
    EmojiPickerModel::clearRecents();
}

} // namespace
} // namespace tolvic
