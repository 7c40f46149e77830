// The contacts screen's QML over a real database: hostile names drawn as plain text, the
// sections with their floating header as the list scrolls, the search, the empty view and the
// "Message" button reaching the view model.
#include "backend/service_registry.h"
#include "held_toasts.h"
#include "conversation_fakes.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/qt_printers.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/components/user_list_view_model.h"
#include "ui/contacts/contacts_view_model.h"

#include <QImage>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");

class ContactsScreenTest : public ::testing::Test {
protected:
    ContactsScreenTest()
    {
        conversations = std::make_shared<test::RecordingConversationRepository>(ServiceRegistry::instance().find<ConversationRepository>());
        toasts.makeActive();
    }
    ~ContactsScreenTest() override { test::useDarkPalette(std::nullopt); }

    std::unique_ptr<ContactsViewModel> make()
    {
        return std::make_unique<ContactsViewModel>(conversations, navigator, []() -> QCoro::Task<> { co_return; });
    }

    static QQuickItem *visibleNamed(QQuickItem *root, const QString &name, const QString &text = QString())
    {
        for (QQuickItem *item : test::allItems(root)) {
            if (item->objectName() == name && item->isVisible() && (text.isEmpty() || item->property("text").toString() == text))
                return item;
        }
        return nullptr;
    }
    // The section header or contact row drawn at `scenePoint`: the one on top there, looking
    // through hidden and transparent items and those clipped away at that point.
    static QQuickItem *drawnAt(QQuickItem *item, QPointF scenePoint)
    {
        if (!item->isVisible() || item->opacity() <= 0)
            return nullptr;
        const bool inside = item->contains(item->mapFromScene(scenePoint));
        if (item->clip() && !inside)
            return nullptr;
        if (item->objectName() == QStringLiteral("sectionHeader") || item->objectName() == QStringLiteral("userTile"))
            return inside ? item : nullptr;
        QList<QQuickItem *> children = item->childItems();
        std::stable_sort(children.begin(), children.end(), [](QQuickItem *a, QQuickItem *b) { return a->z() < b->z(); });
        for (auto child = children.crbegin(); child != children.crend(); ++child) {
            if (QQuickItem *hit = drawnAt(*child, scenePoint))
                return hit;
        }
        return nullptr;
    }
    static QQuickItem *groupedList(test::ScreenUnderTest &screen) { return screen.find(QStringLiteral("groupedList")); }
    // What is drawn at the top of the list's rows, just below its top padding.
    static QQuickItem *drawnAtTop(test::ScreenUnderTest &screen)
    {
        QQuickItem *list = groupedList(screen);
        const qreal padding = screen.find(QStringLiteral("contactList"))->property("verticalPadding").toReal();
        return drawnAt(screen.window()->contentItem(), list->mapToScene(QPointF(list->width() / 2, padding + 1)));
    }
    // The section whose header is drawn at the top of the list's rows; "<none>" without one.
    static QString sectionAtTop(test::ScreenUnderTest &screen)
    {
        QQuickItem *top = drawnAtTop(screen);
        return top && top->objectName() == QStringLiteral("sectionHeader") ? top->property("section").toString() : QStringLiteral("<none>");
    }
    // The list lays its rows out at the next frame, which may come late on a busy machine.
    static QString sectionAtTopOnceSettled(test::ScreenUnderTest &screen, const QString &expected)
    {
        test::processEventsUntil([&] { return sectionAtTop(screen) == expected; });
        return sectionAtTop(screen);
    }
    static UserListViewModel *listViewModel(test::ScreenUnderTest &screen)
    {
        return qvariant_cast<UserListViewModel *>(screen.find(QStringLiteral("contactList"))->property("viewModel"));
    }
    static void waitSettled(test::ScreenUnderTest &screen)
    {
        UserListViewModel *list = listViewModel(screen);
        ASSERT_TRUE(test::processEventsUntil([&] { return !list->isLoading() && !list->model()->isUpdating(); }));
        test::settle(screen.window());
        // The rows are drawn at the next frame, which may come late on a busy machine.
        test::processEventsUntil([&] { return list->model()->rowCount() == 0 || visibleNamed(screen.root(), QStringLiteral("userTile")); });
    }

    test::ScreenWorld world;
    std::shared_ptr<test::RecordingConversationRepository> conversations;
    std::shared_ptr<test::RecordingNavigator> navigator = std::make_shared<test::RecordingNavigator>();
    test::HeldToasts toasts;
};

TEST_F(ContactsScreenTest, HostileNamesLoadCleanInBothThemesAndSizes)
{
    world.addUser(QStringLiteral("h1"), kHostile, QString(300, QChar(u'x')));
    world.addUser(QStringLiteral("h2"), QString::fromUtf8("\xe2\x80\xae") + QStringLiteral("evil"), kHostile);
    world.addUser(QStringLiteral("h3"), QString(), QString());
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            test::QtWarningCapture warnings;
            auto contacts = make();
            test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml"),
                                         {{QStringLiteral("viewModel"), QVariant::fromValue(contacts.get())}}, size);
            ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
            waitSettled(screen);
            EXPECT_TRUE(test::shows(screen.root(), kHostile + QLatin1Char(' ') + QString(300, QChar(u'x'))));
            EXPECT_NE(visibleNamed(screen.root(), QStringLiteral("userAction"), QStringLiteral("Message")), nullptr);
            EXPECT_TRUE(screen.find(QStringLiteral("masterPane"))->isVisible());
            EXPECT_EQ(screen.find(QStringLiteral("masterPane"))->width(), size.width() > 600 ? 400 : size.width());
            EXPECT_TRUE(test::richTextItems(screen.root()).isEmpty()) << qPrintable(test::richTextItems(screen.root()).join(u'\n'));
            EXPECT_TRUE(test::controlsWithoutAccessibleName(screen.root()).isEmpty())
                << qPrintable(test::controlsWithoutAccessibleName(screen.root()).join(u'\n'));
            EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
            // Tab reaches the search field, each shown row's "Message" and the navigation bar.
            const QStringList unfocused = test::controlsWithoutVisibleFocus(screen.window(), screen.root());
            EXPECT_TRUE(unfocused.isEmpty()) << qPrintable(unfocused.join(u'\n'));
        }
    }
}

// The "Message" label reads on its button in both themes: as the items hold the colours and as
// the window draws them (the label's strongest pixel against the button's fill beside it).
TEST_F(ContactsScreenTest, TheMessageLabelReadsOnItsButtonInBothThemes)
{
    world.addUser(QStringLiteral("c1"), QStringLiteral("Carol"), QStringLiteral("Contrast"));
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        const char *theme = dark ? "dark: " : "light: ";
        auto contacts = make();
        test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml"),
                                     {{QStringLiteral("viewModel"), QVariant::fromValue(contacts.get())}}, QSize(600, 600));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        waitSettled(screen);
        QQuickItem *button = visibleNamed(screen.root(), QStringLiteral("userAction"), QStringLiteral("Message"));
        ASSERT_NE(button, nullptr) << theme;
        QQuickItem *label = visibleNamed(button, QStringLiteral("buttonLabel"));
        auto *fill = button->property("background").value<QQuickItem *>();
        ASSERT_TRUE(label && fill) << theme;
        const QColor labelColour = label->property("color").value<QColor>();
        const QColor fillColour = fill->property("color").value<QColor>();
        EXPECT_GE(test::contrastRatio(labelColour, fillColour), 4.5)
            << theme << qPrintable(labelColour.name()) << " on " << qPrintable(fillColour.name());

        const QImage picture = screen.window()->grabWindow();
        ASSERT_FALSE(picture.isNull());
        const qreal scale = picture.devicePixelRatio();
        const QRectF labelRect = label->mapRectToScene(QRectF(QPointF(0, 0), label->size()));
        const QRectF buttonRect = button->mapRectToScene(QRectF(QPointF(0, 0), button->size()));
        const QColor drawnFill =
            picture.pixelColor(QPoint(int((buttonRect.left() + buttonRect.height() / 2) * scale), int(buttonRect.center().y() * scale)));
        double strongest = 1;
        QColor strongestColour;
        for (int y = int(labelRect.top() * scale); y < int(labelRect.bottom() * scale); ++y) {
            for (int x = int(labelRect.left() * scale); x < int(labelRect.right() * scale); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                if (const double ratio = test::contrastRatio(pixel, drawnFill); ratio > strongest) {
                    strongest = ratio;
                    strongestColour = pixel;
                }
            }
        }
        EXPECT_GE(strongest, 4.5) << theme << "drawn " << qPrintable(strongestColour.name()) << " on " << qPrintable(drawnFill.name());
    }
}

TEST_F(ContactsScreenTest, TheFloatingHeaderFollowsTheSectionUnderItAndSearchNarrowsTheList)
{
    for (int i = 0; i < 12; ++i) {
        world.addUser(QStringLiteral("a%1").arg(i), QStringLiteral("Adam%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("Alpha"));
        world.addUser(QStringLiteral("b%1").arg(i), QStringLiteral("Bea%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("Beta"));
    }
    auto contacts = make();
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml"),
                                 {{QStringLiteral("viewModel"), QVariant::fromValue(contacts.get())}}, QSize(1280, 720));
    waitSettled(screen);
    EXPECT_EQ(sectionAtTopOnceSettled(screen, QStringLiteral("A")), QStringLiteral("A"));

    QQuickItem *list = groupedList(screen);
    ASSERT_NE(list, nullptr);
    // Scroll until the first B row reaches the top, then back.
    const int firstB = 12;
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, firstB), Q_ARG(int, 0 /* ListView.Beginning */));
    test::settle(screen.window());
    EXPECT_EQ(sectionAtTopOnceSettled(screen, QStringLiteral("B")), QStringLiteral("B"));
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, firstB - 1), Q_ARG(int, 0));
    test::settle(screen.window());
    EXPECT_EQ(sectionAtTopOnceSettled(screen, QStringLiteral("A")), QStringLiteral("A"));
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    test::settle(screen.window());
    EXPECT_EQ(sectionAtTopOnceSettled(screen, QStringLiteral("A")), QStringLiteral("A"));

    // Typing "  bea03 " (blanks around) filters by "bea03".
    QQuickItem *field = nullptr;
    for (QQuickItem *item : test::allItems(screen.find(QStringLiteral("contactSearchField"))))
        field = item->inherits("QQuickTextInput") ? item : field;
    field = field ? field : screen.find(QStringLiteral("contactSearchField"));
    field->forceActiveFocus();
    for (QChar c : QStringLiteral("  bea03 "))
        QTest::keyClick(screen.window(), c.toLatin1());
    EXPECT_EQ(contacts->filter(), QStringLiteral("bea03"));
    waitSettled(screen);
    EXPECT_EQ(listViewModel(screen)->model()->rowCount(), 1);
    EXPECT_EQ(sectionAtTopOnceSettled(screen, QStringLiteral("B")), QStringLiteral("B"));

    // "Message" on the row reaches the view model, which opens the conversation.
    QQuickItem *button = nullptr;
    test::processEventsUntil([&] {
        for (QQuickItem *tile : test::allItems(screen.root())) {
            if (tile->objectName() == QStringLiteral("userTile") && tile->isVisible()
                && tile->property("fullName").toString() == QStringLiteral("Bea03 Beta"))
                button = visibleNamed(tile, QStringLiteral("userAction"), QStringLiteral("Message"));
        }
        return button != nullptr;
    });
    ASSERT_NE(button, nullptr);
    QMetaObject::invokeMethod(button, "clicked");
    ASSERT_TRUE(test::processEventsUntil([&] { return !navigator->steps.isEmpty(); }));
    EXPECT_EQ(navigator->steps[0].argument.toString(), QStringLiteral("c-b3"));

    // No match: the screen's own empty view.
    for (QChar c : QStringLiteral("zz"))
        QTest::keyClick(screen.window(), c.toLatin1());
    waitSettled(screen);
    test::processEventsUntil([&] { return visibleNamed(screen.root(), QStringLiteral("noContacts")) != nullptr; });
    EXPECT_NE(visibleNamed(screen.root(), QStringLiteral("noContacts")), nullptr);
    EXPECT_TRUE(test::shows(screen.root(), QStringLiteral("No contacts")));
}

// From the search field, Tab reaches the list's first row (its "Message" takes no Tab: the list
// is one stop); what is typed there goes on into the search field (its space too), which filters
// the list: nothing opens a conversation. Return, Enter and Space on the focused row press its
// "Message".
TEST_F(ContactsScreenTest, TextTypedOnAFocusedRowGoesToTheSearchFieldAndItsKeysPressMessage)
{
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Archer"));
    world.addUser(QStringLiteral("dave"), QStringLiteral("Dave"), QStringLiteral("Demo"));
    world.addUser(QStringLiteral("zed"), QStringLiteral("Zed"), QStringLiteral("Zulu"));
    auto contacts = make();
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml"),
                                 {{QStringLiteral("viewModel"), QVariant::fromValue(contacts.get())}}, QSize(1280, 720));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    waitSettled(screen);
    QQuickItem *field = screen.find(QStringLiteral("contactSearchField"));
    ASSERT_NE(field, nullptr);
    const auto rowFocused = [&] {
        QQuickItem *focused = screen.window()->activeFocusItem();
        return focused && focused->objectName() == QStringLiteral("userTile");
    };

    test::click(field);
    ASSERT_TRUE(field->hasActiveFocus());
    QTest::keyClick(screen.window(), Qt::Key_Tab);
    ASSERT_TRUE(rowFocused()) << "Tab goes from the search field to the first row";
    for (char c : std::string("dave demo"))
        QTest::keyClick(screen.window(), c);
    test::settle(screen.window());
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("dave demo"));
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(contacts->filter(), QStringLiteral("dave demo"));
    waitSettled(screen);
    EXPECT_EQ(listViewModel(screen)->model()->rowCount(), 1);
    EXPECT_TRUE(navigator->steps.isEmpty()) << "no conversation opened";
    EXPECT_FALSE(conversations->operations().contains(QStringLiteral("fetchOneOnOneConversationId")));

    // On purpose: Tab to Dave's row, then each activation key opens his conversation.
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        field->forceActiveFocus(Qt::MouseFocusReason);
        const qsizetype before = navigator->steps.size();
        QTest::keyClick(screen.window(), Qt::Key_Tab);
        ASSERT_TRUE(rowFocused()) << key;
        QTest::keyClick(screen.window(), key);
        ASSERT_TRUE(test::processEventsUntil([&] { return navigator->steps.size() == before + 1; })) << key;
        EXPECT_EQ(navigator->steps.last().argument.toString(), QStringLiteral("c-dave")) << key;
        EXPECT_EQ(field->property("text").toString(), QStringLiteral("dave demo")) << key;
    }
}

// Each section opens with its header right above its first row, and no header stands between two
// rows of one section; the header of the section at the top stays drawn there while the list
// scrolls through it, until the next section's takes its place.
TEST_F(ContactsScreenTest, EachSectionOpensWithItsHeaderAndTheTopOneStaysWhileScrolling)
{
    const struct {
        QChar letter;
        int count;
    } sections[] = {{u'A', 12}, {u'B', 12}, {u'C', 3}};
    for (const auto &section : sections) {
        for (int i = 0; i < section.count; ++i)
            world.addUser(QStringLiteral("%1%2").arg(section.letter).arg(i),
                          QStringLiteral("%1%2").arg(section.letter).arg(i, 2, 10, QChar(u'0')), QStringLiteral("Person"));
    }
    auto contacts = make();
    test::ScreenUnderTest screen(QStringLiteral("qrc:/qt/qml/Tolvic/Contacts/ContactsRoute.qml"),
                                 {{QStringLiteral("viewModel"), QVariant::fromValue(contacts.get())}}, QSize(1280, 720));
    waitSettled(screen);
    UserListModel *model = listViewModel(screen)->model();
    // The world's own user, Mia Meyer, is a contact too: her section closes the list.
    const int firstB = 12;
    const int last = model->rowCount() - 1;
    ASSERT_EQ(last, 27);
    ASSERT_EQ(model->at(firstB).section, QStringLiteral("B"));
    ASSERT_EQ(model->at(last).section, QStringLiteral("M"));
    QQuickItem *list = groupedList(screen);
    ASSERT_NE(list, nullptr);

    enum Mode { Beginning = 0, Center = 1, End = 2 }; // ListView.PositionMode
    const struct {
        int row;
        Mode mode;
        QString top;
    } cases[] = {
        {0, Beginning, QStringLiteral("A")},          // the list's start: the first row's own header
        {5, Beginning, QStringLiteral("A")},          // a row inside A at the top, its header over it
        {firstB, Center, QStringLiteral("A")},        // B opens mid-list, A still at the top
        {firstB, Beginning, QStringLiteral("B")},     // B's first row at the top
        {firstB - 1, Beginning, QStringLiteral("A")}, // and back: A's last row at the top
        {last, End, QStringLiteral("B")},             // the end: C and M open below B's rows
    };
    int opened = 0;
    for (const auto &c : cases) {
        const QString where = QStringLiteral("row %1, mode %2: ").arg(c.row).arg(int(c.mode));
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, c.row), Q_ARG(int, int(c.mode)));
        test::settle(screen.window());
        EXPECT_EQ(sectionAtTopOnceSettled(screen, c.top), c.top) << qPrintable(where);
        QQuickItem *top = drawnAtTop(screen);
        ASSERT_NE(top, nullptr) << qPrintable(where);
        const qreal underTop = top->mapToScene(QPointF(0, top->height())).y();
        const QRectF viewport = list->mapRectToScene(QRectF(QPointF(0, 0), list->size()));

        // Every row drawn below the top's header: what is drawn just above it is its section's
        // header when it opens the section, else the row before it.
        for (QQuickItem *tile : test::allItems(list)) {
            if (tile->objectName() != QStringLiteral("userTile") || !tile->isVisible())
                continue;
            const QPointF above = tile->mapToScene(QPointF(tile->width() / 2, -1));
            if (above.y() < underTop || !viewport.contains(above))
                continue;
            int row = 0;
            while (row < model->rowCount() && model->at(row).fullName != tile->property("fullName").toString())
                ++row;
            ASSERT_LT(row, model->rowCount()) << qPrintable(where + tile->property("fullName").toString());
            const bool opens = row == 0 || model->at(row - 1).section != model->at(row).section;
            QQuickItem *hit = drawnAt(screen.window()->contentItem(), above);
            ASSERT_NE(hit, nullptr) << qPrintable(where + model->at(row).fullName);
            if (opens) {
                ++opened;
                EXPECT_EQ(hit->objectName(), QStringLiteral("sectionHeader")) << qPrintable(where + model->at(row).fullName);
                EXPECT_EQ(hit->property("section").toString(), model->at(row).section) << qPrintable(where + model->at(row).fullName);
            } else {
                EXPECT_EQ(hit->property("fullName").toString(), model->at(row - 1).fullName) << qPrintable(where + model->at(row).fullName);
            }
        }
    }
    // B's header mid-list (twice), C's and M's at the end were seen.
    EXPECT_GE(opened, 4);
}

} // namespace
} // namespace tolvic
