// The contacts screen's QML over a real database: hostile names drawn as plain text, the
// sections with their floating header as the list scrolls, the search, the empty view and the
// "Message" button reaching the view model.
#include "backend/service_registry.h"
#include "conversation_fakes.h"
#include "qml_harness.h"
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
    static QString floatingSection(QQuickItem *root)
    {
        for (QQuickItem *item : test::allItems(root)) {
            if (item->objectName() == QStringLiteral("floatingHeader"))
                return item->property("section").toString();
        }
        return QStringLiteral("<none>");
    }
    // The list lays its rows out at the next frame, which may come late on a busy machine.
    static QString floatingSectionOnceSettled(QQuickItem *root, const QString &expected)
    {
        test::processEventsUntil([&] { return floatingSection(root) == expected; });
        return floatingSection(root);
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
    ToastHost toasts;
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
            EXPECT_TRUE(test::showsText(screen.root(), kHostile + QLatin1Char(' ') + QString(300, QChar(u'x'))));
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
    EXPECT_EQ(floatingSectionOnceSettled(screen.root(), QStringLiteral("A")), QStringLiteral("A"));

    auto *list = qobject_cast<QQuickItem *>(screen.find(QStringLiteral("groupedList")));
    ASSERT_NE(list, nullptr);
    // Scroll until the first B row reaches below the floating header, then back.
    const int firstB = 12;
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, firstB), Q_ARG(int, 0 /* ListView.Beginning */));
    test::settle(screen.window());
    EXPECT_EQ(floatingSectionOnceSettled(screen.root(), QStringLiteral("B")), QStringLiteral("B"));
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, firstB - 1), Q_ARG(int, 0));
    test::settle(screen.window());
    EXPECT_EQ(floatingSectionOnceSettled(screen.root(), QStringLiteral("A")), QStringLiteral("A"));
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    test::settle(screen.window());
    EXPECT_EQ(floatingSectionOnceSettled(screen.root(), QStringLiteral("A")), QStringLiteral("A"));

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
    EXPECT_EQ(floatingSectionOnceSettled(screen.root(), QStringLiteral("B")), QStringLiteral("B"));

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
    EXPECT_TRUE(test::showsText(screen.root(), QStringLiteral("No contacts")));
}

} // namespace
} // namespace tolvic
