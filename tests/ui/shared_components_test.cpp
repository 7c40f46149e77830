// The shared components every screen draws with: the contrast of their colour pairs, keyboard
// activation and focus rings of the buttons, busy buttons and the toasts' host.
#include "backend/async/clock.h"
#include "qml_harness.h"
#include "support/run_task.h"
#include "ui/components/color_scheme.h"
#include "ui/components/toast_host.h"
#include "ui/screens.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tolvic {
namespace {

// The two schemes of the generated palette, read through QML as the screens read them.
class Palette {
public:
    Palette()
    {
        prepareScreens();
        addScreenImportPaths(m_engine);
        QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/qt/qml/Tolvic/Components/ThemePalette.qml")));
        m_root.reset(component.create());
        m_error = component.errorString();
    }
    QString error() const { return m_error; }
    // A role of the light or dark scheme; invalid when the palette has no such role.
    QColor role(bool dark, const char *name) const
    {
        if (!m_root)
            return {};
        auto *scheme = m_root->property(dark ? "dark" : "light").value<QObject *>();
        return scheme ? scheme->property(name).value<QColor>() : QColor();
    }

private:
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_root;
    QString m_error;
};

// Where a colour comes from: this theme's scheme, the other one (drawn on the inverse surface), or
// the light one in both themes. A name that starts with "#" is that colour itself.
enum class Scheme { Same, Other, Light };

struct RolePair {
    const char *where;
    const char *foreground;
    const char *background;
    double minimum; // 4.5 for text, 3 for large text, icons, outlines and the focus ring
    Scheme foregroundScheme = Scheme::Same;
    Scheme backgroundScheme = Scheme::Same;
};

// Every text, icon, outline and focus-ring colour the components draw, on what they draw it.
const RolePair kPairs[] = {
    {"filled button label", "textOnPrimary", "primary", 4.5},
    {"text button label", "primary", "surface", 4.5},
    {"text button label in a dialog", "primary", "surfaceContainerHigh", 4.5},
    {"outlined button label", "primary", "surface", 4.5},
    {"outlined button outline", "outline", "surface", 3.0},
    {"text field text", "textOnSurface", "surface", 4.5},
    {"text field label, hint, icons and counter", "textOnSurfaceVariant", "surface", 4.5},
    {"text field outline", "outline", "surface", 3.0},
    {"focused text field outline and label", "primary", "surface", 4.5},
    {"error line under a field", "error", "surface", 4.5},
    {"focus ring on the page", "secondary", "surface", 3.0},
    {"focus ring on the navigation bar", "secondary", "surfaceContainer", 3.0},
    {"focus ring in a dialog", "secondary", "surfaceContainerHigh", 3.0},
    {"focus ring in a toast", "secondary", "inverseSurface", 3.0, Scheme::Other},
    {"top bar title and back arrow", "textOnSurface", "surface", 4.5},
    {"navigation bar label, current", "textOnSurface", "surfaceContainer", 4.5},
    {"navigation bar label and icon", "textOnSurfaceVariant", "surfaceContainer", 4.5},
    {"navigation bar icon, current", "textOnSecondaryContainer", "secondaryContainer", 3.0},
    {"unread badge", "textOnError", "error", 4.5},
    {"dialog title", "textOnSurface", "surfaceContainerHigh", 4.5},
    {"dialog text", "textOnSurfaceVariant", "surfaceContainerHigh", 4.5},
    {"dialog error text", "error", "surfaceContainerHigh", 4.5},
    {"forced-update icon", "primary", "surfaceContainerHigh", 3.0},
    {"toast title, text and close icon", "inverseTextOnSurface", "inverseSurface", 4.5},
    {"error toast icon", "error", "inverseSurface", 3.0, Scheme::Other},
    {"success toast icon", "inversePrimary", "inverseSurface", 3.0},
    {"sign-in side panel text", "textOnPrimaryContainer", "primaryContainer", 4.5},
    {"sign-in side panel logo", "textOnPrimary", "primary", 3.0},
    // The call overlay's round buttons: a white icon on red (Decline, Cancel, Close) or green (Accept).
    {"refusing call button icon", "#FFFFFF", "error", 3.0, Scheme::Same, Scheme::Light},
    {"accepting call button icon", "#FFFFFF", "#34A853", 3.0},
};

QColor colourOf(const Palette &palette, bool dark, Scheme scheme, const char *name)
{
    if (name[0] == '#')
        return QColor(QString::fromLatin1(name));
    return palette.role(scheme == Scheme::Light ? false : scheme == Scheme::Other ? !dark : dark, name);
}

TEST(SharedComponents, EveryColourPairReachesItsContrastInBothThemes)
{
    Palette palette;
    ASSERT_TRUE(palette.error().isEmpty()) << qPrintable(palette.error());
    for (bool dark : {false, true}) {
        for (const RolePair &pair : kPairs) {
            const QColor fg = colourOf(palette, dark, pair.foregroundScheme, pair.foreground);
            const QColor bg = colourOf(palette, dark, pair.backgroundScheme, pair.background);
            ASSERT_TRUE(fg.isValid() && bg.isValid()) << pair.where;
            const double ratio = test::contrastRatio(fg, bg);
            EXPECT_GE(ratio, pair.minimum) << (dark ? "dark: " : "light: ") << pair.where << " (" << pair.foreground << " "
                                           << qPrintable(fg.name()) << " on " << pair.background << " " << qPrintable(bg.name()) << ") is "
                                           << ratio << ":1";
        }
    }
}

TEST(SharedComponents, TheDialogScrimDarkensThePageInBothThemes)
{
    Palette palette;
    ASSERT_TRUE(palette.error().isEmpty()) << qPrintable(palette.error());
    constexpr double kScrimOpacity = 0.32; // Theme.scrimOpacity
    auto luminance = [](const QColor &c) { return test::contrastRatio(c, Qt::black); };
    for (bool dark : {false, true}) {
        const QColor page = palette.role(dark, "surface");
        const QColor scrim = palette.role(dark, "scrim");
        const QColor dimmed = QColor::fromRgbF(page.redF() + (scrim.redF() - page.redF()) * kScrimOpacity,
                                               page.greenF() + (scrim.greenF() - page.greenF()) * kScrimOpacity,
                                               page.blueF() + (scrim.blueF() - page.blueF()) * kScrimOpacity);
        EXPECT_LT(luminance(dimmed), luminance(page)) << (dark ? "dark" : "light");
        // The dialog stands out from the dimmed page.
        EXPECT_GT(luminance(palette.role(dark, "surfaceContainerHigh")), luminance(dimmed)) << (dark ? "dark" : "light");
    }
}

const QByteArray kButtonSheet = R"(
import QtQuick
import Tolvic.Components

Rectangle {
    color: Theme.colors.surface
    Column {
        x: 40; y: 40; spacing: 24
        FilledButton { objectName: "filled"; text: "Filled" }
        TextButton { objectName: "text"; text: "Text" }
        OutlinedButton { objectName: "outlined"; text: "Outlined"; medium: true }
        IconButton { objectName: "icon"; glyph: Icons.close; Accessible.name: "Close" }
        FilledButton { objectName: "disabled"; text: "Disabled"; enabled: false }
        FilledButton { objectName: "busy"; text: "Busy"; busy: true; enabled: false }
    }
}
)";

QQuickItem *childNamed(QQuickItem *root, const QString &name)
{
    for (auto *item : test::allItems(root)) {
        if (item->objectName() == name)
            return item;
    }
    return nullptr;
}

TEST(SharedComponents, ReturnEnterAndSpaceActivateAFocusedButton)
{
    test::QtWarningCapture warnings;
    test::ScreenUnderTest sheet(kButtonSheet, QSize(600, 600));
    ASSERT_TRUE(sheet.error().isEmpty()) << qPrintable(sheet.error());
    for (const char *name : {"filled", "text", "outlined", "icon", "disabled"}) {
        QQuickItem *button = sheet.find(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        QSignalSpy clicks(button, SIGNAL(clicked()));
        button->forceActiveFocus(Qt::TabFocusReason);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            QTest::keyClick(sheet.window(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            test::settle(sheet.window());
        }
        const bool enabled = std::strcmp(name, "disabled") != 0;
        EXPECT_EQ(clicks.count(), enabled ? 3 : 0) << name;
    }
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

TEST(SharedComponents, ABusyButtonShowsProgressInPlaceOfItsLabel)
{
    test::ScreenUnderTest sheet(kButtonSheet, QSize(600, 600));
    ASSERT_TRUE(sheet.error().isEmpty()) << qPrintable(sheet.error());
    for (const char *name : {"filled", "busy"}) {
        QQuickItem *button = sheet.find(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        const bool busy = std::strcmp(name, "busy") == 0;
        EXPECT_EQ(childNamed(button, QStringLiteral("busyIndicator"))->isVisible(), busy) << name;
        EXPECT_EQ(childNamed(button, QStringLiteral("buttonLabel"))->isVisible(), !busy) << name;
        // It still says what it is doing to a screen reader.
        EXPECT_EQ(button->property("text").toString(), busy ? QStringLiteral("Busy") : QStringLiteral("Filled"));
    }
    // Busy is not a look of its own for a button someone can press: the label comes back.
    QQuickItem *busy = sheet.find(QStringLiteral("busy"));
    busy->setProperty("busy", false);
    test::settle(sheet.window());
    EXPECT_FALSE(childNamed(busy, QStringLiteral("busyIndicator"))->isVisible());
    EXPECT_TRUE(childNamed(busy, QStringLiteral("buttonLabel"))->isVisible());
}

// The screens are drawn dark when the system's palette is, and follow it when it changes.
TEST(SharedComponents, TheColourSchemeFollowsTheApplicationsPalette)
{
    ColorScheme scheme;
    EXPECT_FALSE(scheme.dark());
    QSignalSpy changes(&scheme, &ColorScheme::darkChanged);
    test::useDarkPalette(true);
    EXPECT_TRUE(scheme.dark());
    EXPECT_TRUE(ColorScheme::isDarkPalette(QGuiApplication::palette()));
    test::useDarkPalette(std::nullopt);
    EXPECT_FALSE(scheme.dark());
    EXPECT_EQ(changes.count(), 2);
}

TEST(SharedComponents, ButtonsShowTheirKeyboardFocusInBothThemes)
{
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        test::ScreenUnderTest sheet(kButtonSheet, QSize(600, 600));
        ASSERT_TRUE(sheet.error().isEmpty()) << qPrintable(sheet.error());
        EXPECT_EQ(test::tabReachableItems(sheet.root()).size(), 4);
        const QStringList failing = test::controlsWithoutVisibleFocus(sheet.window(), sheet.root());
        EXPECT_TRUE(failing.isEmpty()) << (dark ? "dark: " : "light: ") << qPrintable(failing.join(u'\n'));
    }
    test::useDarkPalette(std::nullopt);
}

// A window with the style's colours as the application's window sets them (popups take theirs from
// the window), and a menu in it.
const QByteArray kMenuWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvic.Components

ApplicationWindow {
    width: 600; height: 600
    visible: true
    color: Theme.colors.surface
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.background: Theme.colors.surface
    Material.foreground: Theme.colors.textOnSurface
    PopupMenu {
        objectName: "menu"
        x: 100; y: 100
        // As the screens' entries: no check mark or arrow images (Qt 6.4 leaks their textures).
        MenuItem { text: "Group Info"; indicator: null; arrow: null }
        MenuItem { text: "Delete Group"; indicator: null; arrow: null }
    }
}
)";

// A menu's edges show against the page: its surface differs from the page's colour, and its
// entries read on it, in both themes; it keeps clear of the window's edges. (Colours as the items hold them: the offscreen renderer
// draws no menu shadow, and the dark theme shows none either.)
TEST(SharedComponents, AMenuStandsOutFromThePageInBothThemes)
{
    prepareScreens();
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        const char *theme = dark ? "dark: " : "light: ";
        QQmlEngine engine;
        addScreenImportPaths(engine);
        QQmlComponent component(&engine);
        component.setData(kMenuWindow, QUrl(QStringLiteral("qrc:/tests/MenuWindow.qml")));
        std::unique_ptr<QObject> object(component.create());
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        ASSERT_NE(window, nullptr) << qPrintable(component.errorString());
        QObject *menu = window->findChild<QObject *>(QStringLiteral("menu"));
        ASSERT_NE(menu, nullptr);
        QMetaObject::invokeMethod(menu, "open");
        ASSERT_TRUE(test::processEventsUntil([&] { return menu->property("opened").toBool(); }));
        auto *background = menu->property("background").value<QQuickItem *>();
        ASSERT_NE(background, nullptr);
        const QColor menuColour = background->property("color").value<QColor>();
        const QColor pageColour = window->color();
        EXPECT_GE(test::contrastRatio(menuColour, pageColour), 1.1)
            << theme << qPrintable(menuColour.name()) << " on " << qPrintable(pageColour.name());
        int entries = 0;
        for (auto *item : test::allItems(background->parentItem())) {
            if (!item->inherits("QQuickText") || !item->isVisible())
                continue;
            ++entries;
            EXPECT_GE(test::contrastRatio(item->property("color").value<QColor>(), menuColour), 4.5)
                << theme << qPrintable(item->property("text").toString());
        }
        EXPECT_EQ(entries, 2) << theme;
        // Asked to open past the window's corner, it keeps clear of the edges.
        menu->setProperty("x", 580);
        menu->setProperty("y", 590);
        test::settle(window);
        const QRectF shown = background->mapRectToScene(QRectF(QPointF(0, 0), background->size()));
        EXPECT_GE(shown.left(), 8) << theme;
        EXPECT_LE(shown.right(), window->width() - 8) << theme;
        EXPECT_LE(shown.bottom(), window->height() - 8) << theme;
        // Closed and drawn once more before the window goes: the scene graph releases its nodes.
        QMetaObject::invokeMethod(menu, "close");
        ASSERT_TRUE(test::processEventsUntil([&] { return !menu->property("visible").toBool(); }));
        test::settle(window);
    }
    test::useDarkPalette(std::nullopt);
}

const QByteArray kBubbleSheet = R"(
import QtQuick
import Tolvic.Components
import Tolvic.Conversation

Rectangle {
    color: Theme.colors.surface
    Column {
        x: 20; y: 20; width: 500; spacing: 16
        ConstrainedBubble { objectName: "mine"; width: parent.width; isSentByMe: true; timeText: "08:59 AM"; PlainLabel { text: "On my way" } }
        ConstrainedBubble { objectName: "theirs"; width: parent.width; timeText: "08:41 AM"; PlainLabel { text: "The code is 4711." } }
    }
}
)";

// The opaque colour `over` shows when drawn with its alpha on `under`.
QColor blended(const QColor &over, const QColor &under)
{
    const double a = over.alphaF();
    return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                            over.blueF() * a + under.blueF() * (1 - a));
}

// A message's time is small text: it reads on my bubble and on others' in both themes.
TEST(SharedComponents, AMessagesTimeReadsOnEitherBubbleInBothThemes)
{
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        test::ScreenUnderTest sheet(kBubbleSheet, QSize(600, 600));
        ASSERT_TRUE(sheet.error().isEmpty()) << qPrintable(sheet.error());
        for (const char *which : {"mine", "theirs"}) {
            QQuickItem *bubble = sheet.find(QString::fromLatin1(which));
            ASSERT_NE(bubble, nullptr);
            QQuickItem *time = childNamed(bubble, QStringLiteral("messageTime"));
            ASSERT_NE(time, nullptr) << which;
            // The bubble's fill: the shell's first rectangle.
            QQuickItem *fill = bubble->childItems().value(0);
            ASSERT_TRUE(fill && fill->inherits("QQuickRectangle")) << which;
            const QColor under = fill->property("color").value<QColor>();
            const QColor shown = blended(time->property("color").value<QColor>(), under);
            EXPECT_GE(test::contrastRatio(shown, under), 4.5)
                << (dark ? "dark, " : "light, ") << which << ": " << qPrintable(shown.name()) << " on " << qPrintable(under.name());
        }
    }
    test::useDarkPalette(std::nullopt);
}

TEST(ToastHost, AnIdenticalToastIsShownOnceAndStaysTheFullTimeFromTheRepeat)
{
    ManualClock clock;
    ToastHost host;
    host.setClock(clock);
    host.setAutoCloseMs(5000);
    host.show(ToastHost::Error, QStringLiteral("Invalid email or password"));
    clock.advance(std::chrono::milliseconds(3000));
    host.show(ToastHost::Error, QStringLiteral("Invalid email or password"));
    EXPECT_EQ(host.rowCount(), 1);
    // Another text, or the same text as a success, is a toast of its own.
    host.show(ToastHost::Error, QStringLiteral("Something else"));
    host.show(ToastHost::Success, QStringLiteral("Invalid email or password"));
    EXPECT_EQ(host.rowCount(), 3);

    clock.advance(std::chrono::milliseconds(3000)); // 6 s after the first, 3 s after the repeat
    ASSERT_EQ(host.rowCount(), 3);
    EXPECT_EQ(host.messageAt(0), QStringLiteral("Invalid email or password"));
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(host.rowCount(), 0);

    // Closed by hand, its timer finds nothing later; a new one starts afresh.
    host.show(ToastHost::Error, QStringLiteral("x"));
    host.dismiss(host.data(host.index(0), ToastHost::IdRole).toInt());
    clock.advance(std::chrono::milliseconds(5000));
    host.show(ToastHost::Error, QStringLiteral("x"));
    EXPECT_EQ(host.rowCount(), 1);
    test::drainEvents();
}

} // namespace
} // namespace tolvic
