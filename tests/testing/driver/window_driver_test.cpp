// The screen driver's commands on a window of their own (offscreen): items found by accessible
// name, clicks, typing, keys, the wheel, dropped files, waits and what the window is read as.
#include "window_driver.h"

#include "support/leak_check_pause.h"
#include "support/run_task.h"

#include <QAccessible>
#include <QFile>
#include <QJsonArray>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvic::driver {
namespace {

// One window with a specimen of everything the tests drive. Its handlers leave their traces in
// properties of the window (saves, leaves, rightClicks, dropped and so on), which the tests read
// back from C++, while the tests change the scene through setProperty() and the row functions.
// Names, sizes and positions are part of the expectations: "Delete" must occur twice, the list
// must be 120 pixels high with rows of 30, and the clipped text must lie outside its parent. Items
// added here also turn up in the dumps the tests compare.
const char kScene[] = R"qml(
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Window

Window {
    id: window
    width: 640
    height: 480
    visible: true

    property int saves: 0
    property int leaves: 0
    property bool leftOnceOpened: false
    property int rightClicks: 0
    property int shortcuts: 0
    property var dropped: []
    property string typed: field.text
    property bool confirmEnabled: false
    property real level: 0
    property color swatch: "#c82828"

    function addRow(text) { rows.append({ label: text }) }
    function insertRow(text) { rows.insert(0, { label: text }) }
    function removeRow(text) {
        for (let i = 0; i < rows.count; ++i) {
            if (rows.get(i).label === text) { rows.remove(i); return }
        }
    }

    Shortcut { sequence: "Ctrl+K"; onActivated: window.shortcuts++ }

    Column {
        x: 10; y: 10; spacing: 4
        Button { text: "Save"; onClicked: window.saves++ }
        Button { text: "Delete"; Accessible.name: "Delete"; objectName: "firstDelete" }
        Button { text: "Delete"; Accessible.name: "Delete"; objectName: "secondDelete" }
        Button { text: "Confirm"; enabled: window.confirmEnabled }
        TextField { id: field; Accessible.name: "Name"; width: 200 }
        TextField { id: secret; Accessible.name: "Secret"; echoMode: TextInput.Password; width: 200 }
        Text { text: "Hidden text"; visible: false }
        Text { text: "See-through text"; opacity: 0 }
        Item {
            width: 100; height: 20; clip: true
            Text { y: 40; text: "Clipped text" }
        }
        MouseArea {
            width: 80; height: 20
            acceptedButtons: Qt.RightButton
            Accessible.role: Accessible.Button
            Accessible.name: "Menu"
            onClicked: window.rightClicks++
        }
        Text { text: "Visit site"; Accessible.role: Accessible.Link; Accessible.name: text
            MouseArea { anchors.fill: parent; onClicked: Qt.openUrlExternally("https://example.com/a?b=1") } }
        DropArea {
            width: 100; height: 20
            Accessible.role: Accessible.Grouping
            Accessible.name: "Drop here"
            onDropped: drop => { window.dropped = drop.urls.map(u => u.toString()); drop.accept(Qt.CopyAction) }
        }
    }

    ListView {
        id: list
        objectName: "list"
        Accessible.name: "Conversations"
        Accessible.role: Accessible.List
        x: 330; y: 10; width: 300; height: 120
        clip: true
        model: ListModel { id: rows }
        delegate: Rectangle {
            required property string label
            required property int index
            width: ListView.view.width; height: 30
            Text { text: label }
            Text { x: 200; text: "#" + index }
        }
    }

    Menu {
        id: menu
        objectName: "menu"
        // No check mark or arrow images: Qt 6.4 leaks the textures of those (QQuickColorImage).
        MenuItem { text: "Reply"; indicator: null; arrow: null }
        MenuItem { text: "Forward"; indicator: null; arrow: null }
        // Transparent at once, but still there (and taking clicks) for a while.
        exit: Transition {
            SequentialAnimation {
                NumberAnimation { property: "opacity"; to: 0; duration: 0 }
                PauseAnimation { duration: 300 }
            }
        }
    }
    MouseArea {
        x: 330; y: 420; width: 100; height: 30
        acceptedButtons: Qt.RightButton
        Accessible.role: Accessible.Button
        Accessible.name: "Options"
        onClicked: mouse => menu.popup()
    }

    Slider {
        x: 330; y: 360; width: 150
        from: 0; to: 100
        value: window.level
        Accessible.name: "Level"
        property QtObject details: QtObject { property string unit: "dB" }
    }

    // A picture with a mark in its middle.
    Rectangle {
        x: 560; y: 420; width: 60; height: 40
        color: window.swatch
        Accessible.role: Accessible.Graphic
        Accessible.name: "Swatch"
        Rectangle { anchors.centerIn: parent; width: 10; height: 10; color: "white" }
    }

    Row {
        x: 10; y: 440; spacing: 8
        Text { text: "Loud"; font.bold: true }
        Text { text: "Quiet" }
        Item {
            width: 120; height: 20
            property var boldTexts: ["@Ann"]
            Accessible.role: Accessible.StaticText
            Accessible.name: "hi @Ann there"
        }
    }

    // Takes a while to come in: its items are already drawn, but it has not opened yet.
    Menu {
        id: slowMenu
        objectName: "slowMenu"
        MenuItem {
            text: "Leave group"; indicator: null; arrow: null
            onTriggered: { window.leaves++; window.leftOnceOpened = slowMenu.opened }
        }
        enter: Transition { PauseAnimation { duration: 400 } }
    }

    // Modal: while it is there it takes every click outside itself, also while it fades out.
    Dialog {
        objectName: "leaveDialog"
        modal: true
        x: 330; y: 150; width: 200; height: 100
        title: "Leave"
        contentItem: Text { text: "Really leave?" }
        exit: Transition {
            SequentialAnimation {
                NumberAnimation { property: "opacity"; to: 0; duration: 0 }
                PauseAnimation { duration: 300 }
            }
        }
    }

    Button { x: 220; y: 10; text: "Pick image"; onClicked: picker.open() }
    Button { x: 220; y: 40; text: "Export"; onClicked: { saver.selectedFile = "file:///tmp/suggested.png"; saver.open() } }
    Button { x: 220; y: 70; text: "Help"; hoverEnabled: true; ToolTip.visible: hovered; ToolTip.text: "Shows the manual" }
    property url picked
    property int pickRejections: 0
    property url saved
    FileDialog {
        id: picker
        title: "Select image"
        fileMode: FileDialog.OpenFile
        nameFilters: ["images (*.jpg *.png)"]
        onAccepted: window.picked = selectedFile
        onRejected: window.pickRejections++
    }
    FileDialog {
        id: saver
        fileMode: FileDialog.SaveFile
        onAccepted: window.saved = selectedFile
    }

    Dialog {
        id: popup
        x: 330; y: 300; width: 200; height: 100
        title: "Question"
        contentItem: Text { text: "Sure?" }
    }

    Rectangle {
        x: 330; y: 200; width: 200; height: 40
        visible: popup.opened
        Accessible.role: Accessible.AlertMessage
        Accessible.name: "Saved"
        Text { text: "All saved" }
    }

    // A picture that changes while `blinking`, and one beside it that never does.
    property bool blinking: false
    Rectangle {
        id: blinker
        // A new shade at every step (two colours in turn could look still to a loaded machine
        // that draws every second step).
        property int step: 0
        x: 560; y: 440; width: 30; height: 30
        color: Qt.rgba((step % 200) / 255, 0.3, 0.6, 1)
        Accessible.role: Accessible.Graphic
        Accessible.name: "Blinker"
        Timer { interval: 30; repeat: true; running: window.blinking; onTriggered: ++blinker.step }
    }
    Rectangle {
        x: 600; y: 440; width: 30; height: 30
        color: "navy"
        Accessible.role: Accessible.Graphic
        Accessible.name: "Still"
    }

    Component.onCompleted: {
        for (let i = 0; i < 10; ++i)
            addRow("Row " + i)
    }
}
)qml";

using test::LeakCheckPause;

// The clock the driver tells its times in (CLOCK_MONOTONIC, milliseconds).
double monotonicMs()
{
    // Whole seconds and the nanoseconds left over are joined into one figure: 12 s and 345,000,000
    // ns give 12345.0 ms.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// When the window's frames were synchronised and swapped (on the render thread, where there is one).
struct FrameTimes {
    // Guards both lists: the handlers may append on the render thread while the test searches on
    // its own.
    std::mutex lock;
    std::vector<double> synced;
    std::vector<double> swapped;

    // Appends a time to the matching list at each synchronisation and each swap. The clock never
    // runs backwards, so both lists stay in ascending order, which the search in firstFrom()
    // needs.
    void watch(QQuickWindow *window)
    {
        // A direct connection runs the handler in the thread that emits, at the moment of the
        // signal. A queued one would store the time at which the test's event loop got round to
        // it.
        QObject::connect(
            window, &QQuickWindow::afterSynchronizing, window,
            [this] {
                const std::lock_guard<std::mutex> guard(lock);
                synced.push_back(monotonicMs());
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                const std::lock_guard<std::mutex> guard(lock);
                swapped.push_back(monotonicMs());
            },
            Qt::DirectConnection);
    }
    // The first time in `times` at or after `from` (-1 for none).
    double firstFrom(const std::vector<double> &times, double from)
    {
        // The lock covers the whole search, as an append could move the list's storage. With times
        // 10, 26 and 42, a start of 26 finds 26 itself, 27 finds 42, and 43 finds nothing and
        // gives -1.
        const std::lock_guard<std::mutex> guard(lock);
        const auto found = std::lower_bound(times.begin(), times.end(), from);
        return found == times.end() ? -1 : *found;
    }
};

// Gives each test its own engine, window, command queue and driver. A test hands a line to run(),
// which enqueues it and turns the event loop until an event of that command's name has been
// appended to `events`. The driver's answers and the queue's failures both land in that list. It
// is declared before the two members whose callbacks write to it, so it is built before them and
// destroyed after them.
class WindowDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine->loadData(QByteArray(kScene));
        // loadData() returns nothing, so a scene that failed to load shows only as an empty list
        // of root objects.
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        window->requestActivate();
        // A window is exposed some time after it is made visible, once the platform says so. The
        // driver gets it only then, so no command runs against a window that is not drawing yet.
        ASSERT_TRUE(test::processEventsUntil([&] { return window->isExposed(); }));
        driver.setWindow(window);
        driver.setRouteSource([] { return QStringLiteral("/here"); });
        // Shorter than the 10 seconds run() waits, as are the timeouts the tests pass themselves
        // (5000 at most). A command that gives up can therefore still deliver its failure answer.
        driver.setDefaultTimeout(2000);
    }

    void TearDown() override
    {
        // The window and what its scene graph holds go inside the test, deferred deletions too.
        engine.reset();
        // Processing events outside a running event loop, as drainEvents() does, leaves deferred
        // deletions pending, so they are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::drainEvents();
    }

    // Runs one command line and answers its answer.
    QJsonObject run(const QString &line)
    {
        // The search starts behind the events already there. Tests repeat commands, and an earlier
        // `click` answer must not be taken for the one to this line.
        const qsizetype before = events.size();
        // The first word of the line is the command, and its answer carries the same word under
        // "event": for `click Save` that is "click". Other events arriving in between, such as
        // "openUrl", are stepped over.
        const QString name = QProcess::splitCommand(line).value(0);
        queue.enqueue(line);
        QJsonObject answer;
        // The result of the wait is not needed: after 10 seconds without an answer `answer` is
        // still the empty object, which ok() reads as a failure.
        test::processEventsUntil(
            [&] {
                for (qsizetype i = before; i < events.size(); ++i) {
                    if (events.at(i).value(QStringLiteral("event")).toString() == name) {
                        answer = events.at(i);
                        return true;
                    }
                }
                return false;
            },
            10000);
        return answer;
    }

    // The quotes keep a path with spaces, such as `a picture ü.png`, one argument of the command
    // line.
    static QString quotedPath(const QString &path) { return QLatin1Char('"') + path + QLatin1Char('"'); }
    // A missing "ok" reads as false, so the empty object from a timed-out run() counts as a
    // failure too.
    static bool ok(const QJsonObject &answer) { return answer.value(QStringLiteral("ok")).toBool(); }
    static std::string text(const QJsonObject &answer) { return QJsonDocument(answer).toJson().toStdString(); }

    // An unknown name gives an invalid QVariant whose toInt() is 0. When a scene property is
    // renamed, rename it here as well, or a check for 0 would go on passing.
    QVariant property(const char *name) const { return window->property(name); }

    // Held by pointer so that TearDown() can destroy the scene while the driver and the queue
    // still exist.
    std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    // Belongs to the engine, so it is valid only from SetUp() until TearDown() resets the engine.
    QQuickWindow *window = nullptr;
    QList<QJsonObject> events;
    // A command that throws is recorded in the same shape as a failed answer, so a test sees it
    // through ok() like other failures.
    console::CommandQueue queue{[this](const QString &name, std::exception_ptr) {
        events.append(QJsonObject{{"event", name}, {"ok", false}, {"error", "threw"}});
    }};
    WindowDriver driver{queue, [this](const QJsonObject &event) { events.append(event); }};
};

// Covers finding an item by name: one match, two matches, a match settled by position, the other
// mouse button and no match at all. Each success is checked through the scene's counters where
// there is one, not through the answer alone.
TEST_F(WindowDriverTest, ClicksTheOneItemOfThatNameAndSaysWhichWhenSeveralMatch)
{
    const QJsonObject saved = run(QStringLiteral("click Save"));
    ASSERT_TRUE(ok(saved)) << text(saved);
    EXPECT_EQ(saved.value(QStringLiteral("item")).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("Button"));
    EXPECT_EQ(property("saves").toInt(), 1);

    // Two buttons carry this name. The driver keeps looking until its timeout in case one of them
    // goes, so a short timeout keeps the test quick.
    const QJsonObject ambiguous = run(QStringLiteral("click Delete timeout=300"));
    EXPECT_FALSE(ok(ambiguous));
    EXPECT_TRUE(ambiguous.value(QStringLiteral("error")).toString().startsWith(QStringLiteral("2 shown items match"))) << text(ambiguous);
    // What it waited for and what the window showed come with the failure.
    EXPECT_EQ(ambiguous.value(QStringLiteral("waitedFor")).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Delete"));
    EXPECT_EQ(ambiguous.value(QStringLiteral("saw")).toObject().value(QStringLiteral("route")).toString(), QStringLiteral("/here"));
    // With a position given, the same name is no longer ambiguous. Neither "Delete" button has a
    // click handler, so the answer is all that can be checked here.
    EXPECT_TRUE(ok(run(QStringLiteral("click Delete nth=1"))));

    // The area behind "Menu" accepts the right button only, so the counter rises only if the
    // driver really pressed that one.
    const QJsonObject right = run(QStringLiteral("click Menu button=right"));
    ASSERT_TRUE(ok(right)) << text(right);
    EXPECT_EQ(property("rightClicks").toInt(), 1);

    EXPECT_FALSE(ok(run(QStringLiteral("click Nowhere timeout=100"))));
    // "Save" is shown, so it is the role alone that makes this fail.
    EXPECT_FALSE(ok(run(QStringLiteral("click Save role=NoSuchRole"))));
}

TEST_F(WindowDriverTest, ClickWaitsForADisabledItemToBeEnabled)
{
    // "Confirm" is bound to confirmEnabled, which starts as false. The item is found, and the
    // error must say it is disabled rather than missing.
    const QJsonObject refused = run(QStringLiteral("click Confirm timeout=200"));
    EXPECT_FALSE(ok(refused));
    EXPECT_EQ(refused.value(QStringLiteral("error")).toString(), QStringLiteral("The item is disabled"));

    // Fires inside the event loop that run() turns, while the click is already waiting. The 100 ms
    // delay against a timeout of 5000 leaves room for a slow machine.
    QTimer::singleShot(100, window, [this] { window->setProperty("confirmEnabled", true); });
    EXPECT_TRUE(ok(run(QStringLiteral("click Confirm timeout=5000"))));
}

// Types into a plain field and into a password field, then searches everything the driver has
// answered so far, along with a fresh dump, for both texts.
TEST_F(WindowDriverTest, TypesIntoTheFocusedFieldWithoutEverPrintingWhatItTyped)
{
    ASSERT_TRUE(ok(run(QStringLiteral("click Name role=EditableText"))));
    // The text mixes umlauts, Chinese characters, an emoji that takes two UTF-16 units, and markup
    // that must arrive as plain characters. The quotes keep its spaces within one argument.
    const QJsonObject typed = run(QStringLiteral("type \"Grüße, 東京 😀 <b>x</b>\""));
    ASSERT_TRUE(ok(typed)) << text(typed);
    EXPECT_EQ(property("typed").toString(), QStringLiteral("Grüße, 東京 😀 <b>x</b>"));
    EXPECT_EQ(typed.value(QStringLiteral("into")).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Name"));

    ASSERT_TRUE(ok(run(QStringLiteral("click Secret role=EditableText"))));
    ASSERT_TRUE(ok(run(QStringLiteral("type Hidden#Word1"))));
    // The field's value is read back, the password field's never.
    const QByteArray everything = [&] {
        // Collects the answers of the whole test, the one to the `type` command included, since a
        // password could leak through that as easily as through the dump.
        QByteArray all;
        for (const QJsonObject &event : events)
            all += QJsonDocument(event).toJson(QJsonDocument::Compact);
        // The dump runs after the loop has ended: run() appends to `events`, which must not grow
        // while it is being iterated.
        return all + QJsonDocument(run(QStringLiteral("dump"))).toJson(QJsonDocument::Compact);
    }();
    // Compact JSON has no space after the colon and keeps non-ASCII characters as UTF-8, so the
    // source literal can be compared byte for byte.
    EXPECT_TRUE(everything.contains("\"value\":\"Grüße, 東京 😀 <b>x</b>\"")) << everything.toStdString();
    EXPECT_FALSE(everything.contains("Hidden#Word1"));
    EXPECT_TRUE(everything.contains("\"password\":true"));

    // Without quotes these are two arguments, which `type` must refuse instead of typing just one
    // of them.
    EXPECT_FALSE(ok(run(QStringLiteral("type two words"))));
}

TEST_F(WindowDriverTest, PressesKeysAndMovesTheFocusWithTab)
{
    // The focus starts in a text field, so the shortcut that follows must work while a field is
    // taking keys.
    ASSERT_TRUE(ok(run(QStringLiteral("click Name role=EditableText"))));
    ASSERT_TRUE(ok(run(QStringLiteral("key Ctrl+K count=2"))));
    EXPECT_EQ(property("shortcuts").toInt(), 2);

    const QJsonObject focused = run(QStringLiteral("focus Secret"));
    ASSERT_TRUE(ok(focused)) << text(focused);
    // The focus was in "Name", so reaching "Secret" takes at least one Tab. The exact number is
    // left open, as it depends on which controls lie between in the tab order.
    EXPECT_GE(focused.value(QStringLiteral("tabs")).toInt(), 1);
    // Reads the focus a second way, from what the window shows, instead of relying on the `focus`
    // command's own answer.
    EXPECT_EQ(run(QStringLiteral("dump"))
                  .value(QStringLiteral("screen"))
                  .toObject()
                  .value(QStringLiteral("focus"))
                  .toObject()
                  .value(QStringLiteral("name")),
              QStringLiteral("Secret"));
    EXPECT_FALSE(ok(run(QStringLiteral("key NoSuchKey"))));
}

// Drives the list through its ten initial rows, an insertion at the top and a removal, and checks
// the row's position each time.
TEST_F(WindowDriverTest, WaitsForRowsAndReadsThemTopToBottom)
{
    // Both texts must belong to the same row: the delegate draws the label and, to its right, "#"
    // with the index. `at=0` also asks for the topmost position.
    const QJsonObject first = run(QStringLiteral("wait-row Conversations \"Row 0\" #0 at=0"));
    ASSERT_TRUE(ok(first)) << text(first);
    EXPECT_EQ(first.value(QStringLiteral("row")).toObject().value(QStringLiteral("texts")).toArray(), (QJsonArray{"Row 0", "#0"}));

    // A row that comes later is waited for; one that goes too.
    QTimer::singleShot(100, window, [this] { QMetaObject::invokeMethod(window, "insertRow", Q_ARG(QVariant, QStringLiteral("Late"))); });
    const QJsonObject late = run(QStringLiteral("wait-row Conversations Late at=0 timeout=5000"));
    ASSERT_TRUE(ok(late)) << text(late);
    EXPECT_EQ(late.value(QStringLiteral("index")).toInt(), 0);
    // The insertion at the top has pushed "Row 0" down by one, from position 0 to position 1.
    EXPECT_TRUE(ok(run(QStringLiteral("wait-row Conversations \"Row 0\" at=1 timeout=5000"))));
    QTimer::singleShot(100, window, [this] { QMetaObject::invokeMethod(window, "removeRow", Q_ARG(QVariant, QStringLiteral("Row 0"))); });
    EXPECT_TRUE(ok(run(QStringLiteral("wait-row Conversations \"Row 0\" gone=1 timeout=5000"))));
    // "Late" was inserted and never removed, so waiting for it to go must run out.
    EXPECT_FALSE(ok(run(QStringLiteral("wait-row Conversations Late gone=1 timeout=100"))));

    const QJsonObject missing = run(QStringLiteral("wait-row Conversations Nothing timeout=100"));
    EXPECT_FALSE(ok(missing));
    EXPECT_EQ(missing.value(QStringLiteral("waitedFor")).toObject().value(QStringLiteral("list")).toString(),
              QStringLiteral("Conversations"));
    // A list reads only its rows on screen (120 pixels: four rows of 30).
    const QJsonArray lists = missing.value(QStringLiteral("saw")).toObject().value(QStringLiteral("lists")).toArray();
    ASSERT_EQ(lists.size(), 1);
    // The model holds ten rows again at this point (ten, one added, one removed). Four rows fill
    // the 120 pixels, and a fifth is allowed for; an answer with the whole model would have ten.
    EXPECT_LE(lists.at(0).toObject().value(QStringLiteral("rows")).toArray().size(), 5);
}

// Turns the wheel over the list and follows its contentY, first down from the top and then in
// single notches both ways.
TEST_F(WindowDriverTest, TheWheelScrollsTheListUnderIt)
{
    auto *list = window->findChild<QObject *>(QStringLiteral("list"));
    ASSERT_NE(list, nullptr);
    const qreal before = list->property("contentY").toReal();
    ASSERT_TRUE(ok(run(QStringLiteral("scroll Conversations steps=3"))));
    // The list may still be moving when the command has answered, so the new position is waited
    // for instead of read once.
    EXPECT_TRUE(test::processEventsUntil([&] { return list->property("contentY").toReal() > before; }));
    // Being scrolled out of view counts as gone: the model still holds "Row 0", but the list reads
    // only what is on screen.
    EXPECT_TRUE(ok(run(QStringLiteral("wait-row Conversations \"Row 0\" gone=1"))));

    // Each later turn scrolls further, notch by notch, down and then up.
    for (int i = 10; i < 200; ++i)
        QMetaObject::invokeMethod(window, "addRow", Q_ARG(QVariant, QStringLiteral("Row %1").arg(i)));
    // The model now has 200 rows of 30 pixels, 6000 in all, with 120 shown. The three turns down
    // therefore do not run into the end of the list, and the two turns up have somewhere to go
    // back to.
    for (const int steps : {1, 1, 1, -1, -1}) {
        // Movement left over from the turn before would shift the starting point, and could even
        // look like an answer to the next turn, so the list must have come to rest first.
        ASSERT_TRUE(test::processEventsUntil([&] { return !list->property("moving").toBool(); }));
        const qreal from = list->property("contentY").toReal();
        ASSERT_TRUE(ok(run(QStringLiteral("scroll Conversations steps=%1").arg(steps))));
        EXPECT_TRUE(test::processEventsUntil([&] {
            const qreal now = list->property("contentY").toReal();
            return steps > 0 ? now > from : now < from;
        })) << "a turn of "
            << steps << " from " << from;
    }
}

TEST_F(WindowDriverTest, DropsFilesOntoTheItem)
{
    QTemporaryDir dir;
    // Neither file is created: what is dropped is a list of URLs, and the scene only notes them. A
    // repeated `file=` adds to the list, in the order given.
    const QJsonObject dropped = run(QStringLiteral("drop \"Drop here\" file=%1/a.txt file=%1/b.pdf").arg(dir.path()));
    ASSERT_TRUE(ok(dropped)) << text(dropped);
    // The scene stores the URLs as strings, so the expected paths go through QUrl as well to get
    // the same spelling.
    EXPECT_EQ(property("dropped").toStringList(),
              (QStringList{QUrl::fromLocalFile(dir.filePath("a.txt")).toString(), QUrl::fromLocalFile(dir.filePath("b.pdf")).toString()}));
    // "Save" has no drop area, so nothing accepts the files, and the command must report that.
    EXPECT_FALSE(ok(run(QStringLiteral("drop Save file=/tmp/x timeout=200"))));
}

TEST_F(WindowDriverTest, LinksAreReportedNotOpened)
{
    // Has to come before the click: until then, Qt.openUrlExternally() would hand the link to the
    // desktop.
    driver.captureExternalOpens();
    ASSERT_TRUE(ok(run(QStringLiteral("click \"Visit site\""))));
    // run() returns at the answer to the click. The "openUrl" event is separate and may come
    // before or after it, so the whole list is searched until it is there.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return std::any_of(events.begin(), events.end(), [](const QJsonObject &e) { return e.value("event") == QLatin1String("openUrl"); });
    }));
    const auto found =
        std::find_if(events.begin(), events.end(), [](const QJsonObject &e) { return e.value("event") == QLatin1String("openUrl"); });
    EXPECT_EQ(found->value(QStringLiteral("url")).toString(), QStringLiteral("https://example.com/a?b=1"));
}

TEST_F(WindowDriverTest, TheUrlHandlersRecordIsReadAndCleared)
{
    EXPECT_FALSE(ok(run(QStringLiteral("opened-urls")))) << "nothing records before the handler is installed";
    driver.captureExternalOpens();
    const QJsonObject none = run(QStringLiteral("opened-urls"));
    ASSERT_TRUE(ok(none)) << text(none);
    // toArray() gives an empty array for a missing value too; the check of ok() above is what
    // makes this mean an empty record.
    EXPECT_EQ(none.value(QStringLiteral("urls")).toArray(), QJsonArray());
    ASSERT_TRUE(ok(run(QStringLiteral("click \"Visit site\""))));
    ASSERT_TRUE(ok(run(QStringLiteral("click \"Visit site\""))));
    // The answer still holds what was recorded; the clearing shows only in the next reading, which
    // must be empty.
    const QJsonObject two = run(QStringLiteral("opened-urls clear=1"));
    // Both clicks opened the same address, and both must be listed: the record keeps repeats.
    EXPECT_EQ(two.value(QStringLiteral("urls")).toArray(), (QJsonArray{"https://example.com/a?b=1", "https://example.com/a?b=1"}))
        << text(two);
    EXPECT_EQ(run(QStringLiteral("opened-urls")).value(QStringLiteral("urls")).toArray(), QJsonArray());
}

// Reads properties of the slider, nested ones included, then goes through the conditions of
// `wait-property`: ones that hold, one that comes to hold later, ones that never do, and lines
// that are refused.
TEST_F(WindowDriverTest, ReadsPropertiesAndWaitsForOneToHold)
{
    // Several properties go into one command. The dotted name steps into the object held by
    // `details` and reads its `unit`.
    const QJsonObject read = run(QStringLiteral("read Level property=value property=details.unit property=pressed"));
    ASSERT_TRUE(ok(read)) << text(read);
    const QJsonObject properties = read.value(QStringLiteral("properties")).toObject();
    EXPECT_EQ(properties.value(QStringLiteral("value")), QJsonValue(0));
    EXPECT_EQ(properties.value(QStringLiteral("details.unit")), QJsonValue(QStringLiteral("dB")));
    EXPECT_EQ(properties.value(QStringLiteral("pressed")), QJsonValue(false));
    EXPECT_EQ(read.value(QStringLiteral("item")).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("Slider"));
    // `details` exists but has no `volume`. The error must give the whole dotted name, not just
    // the part that was found.
    const QJsonObject unknown = run(QStringLiteral("read Level property=details.volume"));
    EXPECT_FALSE(ok(unknown));
    EXPECT_TRUE(unknown.value(QStringLiteral("error")).toString().contains(QStringLiteral("no property details.volume"))) << text(unknown);
    // Without a property there is nothing to read, so the line fails although the item exists.
    EXPECT_FALSE(ok(run(QStringLiteral("read Level"))));
    // A part of the name finds it too.
    const QJsonObject part = run(QStringLiteral("read eve match=contains property=value"));
    ASSERT_TRUE(ok(part)) << text(part);
    EXPECT_EQ(part.value(QStringLiteral("item")).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Level"));
    // The same part of a name without `match=contains`: by default the name must match as a whole,
    // so "eve" does not find "Level".
    EXPECT_FALSE(ok(run(QStringLiteral("read eve property=value timeout=100"))));
    EXPECT_FALSE(ok(run(QStringLiteral("read eve match=roughly property=value"))));

    // A value that comes later is waited for; one that never comes answers the last value seen.
    QTimer::singleShot(100, window, [this] { window->setProperty("level", 40); });
    // The slider's value is bound to `level`, so setting that to 40 from the timer lifts it over
    // the limit of 30 while the command waits.
    const QJsonObject above = run(QStringLiteral("wait-property Level property=value above=30 timeout=5000"));
    ASSERT_TRUE(ok(above)) << text(above);
    EXPECT_EQ(above.value(QStringLiteral("value")), QJsonValue(40));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-property Level property=value equals=40"))));
    // The value on the command line is text, yet it has to match a boolean property.
    EXPECT_TRUE(ok(run(QStringLiteral("wait-property Level property=pressed equals=false"))));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-property Level property=details.unit not=Hz"))));
    const QJsonObject below = run(QStringLiteral("wait-property Level property=value below=10 timeout=200"));
    EXPECT_FALSE(ok(below));
    // The last value seen comes with the failure, so whoever reads it can tell a value that stayed
    // at 40 from a property that could not be read.
    EXPECT_EQ(below.value(QStringLiteral("last")), QJsonValue(40)) << text(below);
    EXPECT_FALSE(ok(run(QStringLiteral("wait-property Level property=value not=40 timeout=200"))));
    // A text is no number: above= never holds for it.
    EXPECT_FALSE(ok(run(QStringLiteral("wait-property Level property=details.unit above=0 timeout=200"))));
    // The error must name the missing property, not report that time ran out.
    const QJsonObject missing = run(QStringLiteral("wait-property Level property=volume equals=1 timeout=5000"));
    EXPECT_FALSE(ok(missing));
    EXPECT_TRUE(missing.value(QStringLiteral("error")).toString().contains(QStringLiteral("no property volume"))) << text(missing);
    // The four lines have, in turn, no condition, a limit that is not a number, two conditions at
    // once, and no property.
    for (const QString &wrong :
         {QStringLiteral("wait-property Level property=value"), QStringLiteral("wait-property Level property=value above=x"),
          QStringLiteral("wait-property Level property=value above=1 below=2"), QStringLiteral("wait-property Level equals=1")}) {
        const QJsonObject refused = run(wrong);
        EXPECT_FALSE(ok(refused)) << wrong.toStdString();
        // Failures that come after waiting carry "saw", the state of the window. Its absence is
        // how this test tells that the line itself was turned down.
        EXPECT_FALSE(refused.contains(QStringLiteral("saw"))) << "refused before waiting: " << wrong.toStdString();
    }
}

TEST_F(WindowDriverTest, TellsTheColourAnItemShowsAndWaitsForOne)
{
    // Blinker and Still lie over the lower part of the swatch. Of its 60 by 40 = 2400 pixels they
    // hide 600 and 400, and the white mark shows in 75 more, which leaves 1325 in the swatch's own
    // colour. Moving those items changes that majority.
    const QJsonObject shown = run(QStringLiteral("color Swatch"));
    ASSERT_TRUE(ok(shown)) << text(shown);
    // The white mark in the middle does not count.
    EXPECT_EQ(shown.value(QStringLiteral("color")).toString(), QStringLiteral("#c82828"));
    // The failed wait must still tell the colour that was there, which is far from the one asked
    // for: the red parts alone are 200 and 20.
    const QJsonObject other = run(QStringLiteral("color Swatch near=#1478c8 timeout=200"));
    EXPECT_FALSE(ok(other));
    EXPECT_EQ(other.value(QStringLiteral("color")).toString(), QStringLiteral("#c82828")) << text(other);

    // The three parts spell #1478c8, the colour the next command waits for.
    QTimer::singleShot(100, window, [this] { window->setProperty("swatch", QColor(0x14, 0x78, 0xc8)); });
    const QJsonObject changed = run(QStringLiteral("color Swatch near=#1478c8 timeout=5000"));
    ASSERT_TRUE(ok(changed)) << text(changed);
    EXPECT_EQ(changed.value(QStringLiteral("color")).toString(), QStringLiteral("#1478c8"));
    // This colour is 10 above the shown one in each channel (1e against 14, 82 against 78, d2
    // against c8). A tolerance of 10 just admits it, and the 5 in the next line does not.
    EXPECT_TRUE(ok(run(QStringLiteral("color Swatch near=#1e82d2 tolerance=10"))));
    EXPECT_FALSE(ok(run(QStringLiteral("color Swatch near=#1e82d2 tolerance=5 timeout=200"))));
    EXPECT_FALSE(ok(run(QStringLiteral("color Swatch near=blueish"))));
}

// Opens the "Question" dialog, which also brings up the "Saved" alert, and checks that a dump
// sorts texts into dialogs, toasts and plain items without repeating them.
TEST_F(WindowDriverTest, ReadsOnlyWhatIsOnScreenWithDialogsAndToastsApart)
{
    QObject *popup = nullptr;
    for (QObject *object : window->findChildren<QObject *>()) {
        // Menus and the other dialog match as well, and the loop keeps the last one found. That
        // must be the "Question" dialog, which the scene declares after the other popups; one
        // declared behind it would be opened instead.
        if (object->inherits("QQuickPopup"))
            popup = object;
    }
    ASSERT_NE(popup, nullptr);
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(ok(run(QStringLiteral("wait-text \"Sure?\" in=Question"))));
    // The alert is bound to the dialog's `opened`, so it appears only when the dialog has finished
    // opening.
    ASSERT_TRUE(ok(run(QStringLiteral("wait-text \"All saved\" in=Saved"))));
    // An alert is found by its own name too, as a screen reader says it.
    const QJsonObject alert = run(QStringLiteral("wait-text Saved"));
    ASSERT_TRUE(ok(alert));
    EXPECT_EQ(alert.value(QStringLiteral("item")).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("AlertMessage"));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text Saved role=AlertMessage"))));
    // The alert is the one item of that name, so asking for a static text must fail. Its inner
    // text is "All saved", which does not match as a whole.
    EXPECT_FALSE(ok(run(QStringLiteral("wait-text Saved role=StaticText timeout=100"))));

    const QJsonObject screen = run(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject();
    const QByteArray json = QJsonDocument(screen).toJson(QJsonDocument::Compact);
    // Three texts are left out for three reasons: the first is not visible, the second has an
    // opacity of 0, and the third sits at y 40 in a clipping parent only 20 high.
    EXPECT_FALSE(json.contains("Hidden text"));
    EXPECT_FALSE(json.contains("See-through text"));
    EXPECT_FALSE(json.contains("Clipped text"));
    EXPECT_EQ(screen.value(QStringLiteral("width")).toInt(), 640);
    const QJsonArray dialogs = screen.value(QStringLiteral("dialogs")).toArray();
    ASSERT_EQ(dialogs.size(), 1) << json.toStdString();
    EXPECT_EQ(dialogs.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Question"));
    EXPECT_TRUE(QJsonDocument(dialogs.at(0).toObject()).toJson().contains("Sure?"));
    const QJsonArray toasts = screen.value(QStringLiteral("toasts")).toArray();
    ASSERT_EQ(toasts.size(), 1) << json.toStdString();
    EXPECT_EQ(toasts.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Saved"));
    // The dialog's and the toast's texts are not read again among the window's own items.
    for (const auto &item : screen.value(QStringLiteral("items")).toArray()) {
        EXPECT_NE(item.toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Sure?"));
        EXPECT_NE(item.toObject().value(QStringLiteral("name")).toString(), QStringLiteral("All saved"));
    }

    // Closing the dialog hides the alert too, through the same binding, so both are waited for
    // below.
    QMetaObject::invokeMethod(popup, "close");
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text \"Sure?\" gone=1"))));
    EXPECT_FALSE(ok(run(QStringLiteral("wait-text \"Sure?\" timeout=100"))));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text Saved gone=1"))));
}

TEST_F(WindowDriverTest, TellsWhichPartsOfATextAreDrawnBold)
{
    // Here boldness comes from the font of an ordinary Text. The next item draws no Text at all
    // and lists its bold parts in a `boldTexts` property.
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text Loud bold=Loud"))));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text \"hi @Ann there\" bold=@Ann"))));
    // "there" is part of the item's name but not in its `boldTexts`, so finding the text is not
    // enough.
    EXPECT_FALSE(ok(run(QStringLiteral("wait-text \"hi @Ann there\" bold=there timeout=100"))));
    EXPECT_FALSE(ok(run(QStringLiteral("wait-text Quiet bold=Quiet timeout=100"))));
    const QJsonArray items =
        run(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject().value(QStringLiteral("items")).toArray();
    const auto styled = std::find_if(items.begin(), items.end(), [](const QJsonValue &item) {
        return item.toObject().value(QStringLiteral("name")).toString() == QLatin1String("hi @Ann there");
    });
    ASSERT_NE(styled, items.end());
    // The dump must name just the bold part, not the whole text of the item.
    EXPECT_EQ(styled->toObject().value(QStringLiteral("bold")).toArray(), QJsonArray{QStringLiteral("@Ann")});
}

// Opens the menu with the right button, closes it with Escape, and makes sure that the window
// underneath can be used again. The menu turns transparent at once but stays for another 300 ms,
// so looking at its opacity alone would end the wait too early.
TEST_F(WindowDriverTest, AMenuOpensWhereClickedAndEscapeClosesIt)
{
    ASSERT_TRUE(ok(run(QStringLiteral("click Options button=right"))));
    const QJsonObject shown = run(QStringLiteral("wait-text Forward role=MenuItem"));
    ASSERT_TRUE(ok(shown)) << text(shown);
    const QJsonArray dialogs =
        run(QStringLiteral("dump")).value(QStringLiteral("screen")).toObject().value(QStringLiteral("dialogs")).toArray();
    // An open menu is listed among the dialogs, told apart by its role.
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("PopupMenu"));
    ASSERT_TRUE(ok(run(QStringLiteral("key Escape"))));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text Forward gone=1"))));
    // Gone means closed: a popup that has faded out but is still there would take the next click.
    EXPECT_FALSE(window->findChild<QObject *>(QStringLiteral("menu"))->property("visible").toBool());
    // The window takes clicks again.
    EXPECT_TRUE(ok(run(QStringLiteral("click Save"))));
    EXPECT_EQ(property("saves").toInt(), 1);
}

TEST_F(WindowDriverTest, ThePointerRestingOnAnItemShowsItsToolTipNamedByItsText)
{
    // The starting point: with the pointer not on "Help" the tip must not be found, or the later
    // check would prove nothing.
    EXPECT_FALSE(ok(run(QStringLiteral("wait-text \"Shows the manual\" role=ToolTip timeout=300"))));
    const QJsonObject hovered = run(QStringLiteral("hover Help"));
    ASSERT_TRUE(ok(hovered)) << text(hovered);
    const QJsonObject shown = run(QStringLiteral("wait-text \"Shows the manual\" role=ToolTip"));
    EXPECT_TRUE(ok(shown)) << text(shown);
    // Nothing was pressed.
    EXPECT_EQ(property("saves").toInt(), 0);
    // Moving to another item takes the pointer off "Help", and the tip's visibility is bound to
    // that hover. "Save" is chosen because a press on it would be counted, as the last check makes
    // sure.
    ASSERT_TRUE(ok(run(QStringLiteral("hover Save"))));
    EXPECT_TRUE(ok(run(QStringLiteral("wait-text \"Shows the manual\" role=ToolTip gone=1"))));
    EXPECT_EQ(property("saves").toInt(), 0);
}

TEST_F(WindowDriverTest, AClickWaitsUntilNoModalDialogIsLeftOverTheWindow)
{
    QObject *dialog = window->findChild<QObject *>(QStringLiteral("leaveDialog"));
    ASSERT_NE(dialog, nullptr);
    QMetaObject::invokeMethod(dialog, "open");
    // Makes sure that the dialog is up before the click, so the refusal below cannot come from a
    // dialog still on its way in.
    ASSERT_TRUE(ok(run(QStringLiteral("wait-text \"Really leave?\" in=Leave"))));
    // "Save" is not under the dialog, but the dialog takes the click: the driver says so.
    const QJsonObject refused = run(QStringLiteral("click Save timeout=300"));
    EXPECT_FALSE(ok(refused));
    EXPECT_TRUE(refused.value(QStringLiteral("error")).toString().startsWith(QStringLiteral("The item is covered by \"Leave\"")))
        << text(refused);
    EXPECT_EQ(property("saves").toInt(), 0);

    // Closed, it fades for a while: the click waits until it has gone and then reaches "Save".
    QMetaObject::invokeMethod(dialog, "close");
    // The state this part depends on: close() has been called, but the 300 ms pause in the exit
    // transition keeps the dialog there. Without that pause the click would have nothing to wait
    // for.
    ASSERT_TRUE(dialog->property("visible").toBool());
    const QJsonObject saved = run(QStringLiteral("click Save"));
    ASSERT_TRUE(ok(saved)) << text(saved);
    // Checked right after the answer to the click, so the dialog must have gone by the time the
    // driver reports success.
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_EQ(property("saves").toInt(), 1);
}

TEST_F(WindowDriverTest, AClickInAMenuWaitsUntilTheMenuHasOpened)
{
    QObject *menu = window->findChild<QObject *>(QStringLiteral("slowMenu"));
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "open");
    // The enter transition lasts 400 ms, so the menu is still opening when the click is asked for.
    // If this fails, the test no longer covers the wait.
    ASSERT_FALSE(menu->property("opened").toBool());
    const QJsonObject left = run(QStringLiteral("click \"Leave group\""));
    ASSERT_TRUE(ok(left)) << text(left);
    EXPECT_EQ(property("leaves").toInt(), 1);
    // The handler noted whether the menu had opened at the moment it was triggered. A click that
    // came too early would leave this false even though `leaves` went up.
    EXPECT_TRUE(property("leftOnceOpened").toBool());
}

TEST_F(WindowDriverTest, WaitsUntilAnItemsPictureHasChangedAndNotWhenItStaysTheSame)
{
    // Starts a timer that changes the shade every 30 ms. The 200 shades come round again only
    // after 6 seconds, so neighbouring drawings do not look alike by chance.
    window->setProperty("blinking", true);
    const QJsonObject blinked = run(QStringLiteral("wait-change Blinker changes=3"));
    ASSERT_TRUE(ok(blinked)) << text(blinked);
    EXPECT_EQ(blinked.value(QStringLiteral("changes")).toInt(), 3);
    // The first drawing has nothing to be compared with, so three changes take at least four
    // drawings.
    EXPECT_GE(blinked.value(QStringLiteral("drawings")).toInt(), 4);
    EXPECT_EQ(blinked.value(QStringLiteral("item")).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Blinker"));

    // Right beside the blinking one, a picture that stays as it is.
    const QJsonObject still = run(QStringLiteral("wait-change Still role=Graphic timeout=500"));
    EXPECT_FALSE(ok(still)) << text(still);
    EXPECT_EQ(still.value(QStringLiteral("error")).toString(), QStringLiteral("Timed out"));
    EXPECT_EQ(still.value(QStringLiteral("changes")).toInt(), 0);
    // At least two drawings were compared, which makes the count of 0 changes a finding and not
    // the result of never having looked twice.
    EXPECT_GE(still.value(QStringLiteral("drawings")).toInt(), 2);

    const QJsonObject missing = run(QStringLiteral("wait-change Nowhere timeout=100"));
    EXPECT_FALSE(ok(missing));
    // An item that is not there gives its own error, so it can be told from one that is there but
    // does not change.
    EXPECT_EQ(missing.value(QStringLiteral("error")).toString(), QStringLiteral("No shown item matches"));
    const QJsonObject none = run(QStringLiteral("wait-change Blinker changes=0"));
    EXPECT_FALSE(ok(none));
    EXPECT_EQ(none.value(QStringLiteral("error")).toString(), QStringLiteral("changes= is at least 1"));
}

// Compares the time the driver gives with the test's own record of synchronisations and swaps, for
// a row that comes, a row that goes, a text already there and texts that are never shown.
TEST_F(WindowDriverTest, TellsWhenTheFirstFrameShowingATextWasSwapped)
{
    // Connected before the driver's own: in a swap, these times come first.
    FrameTimes frames;
    frames.watch(window);
    // Frames keep coming, so that a frame later than the right one would be told.
    window->setProperty("blinking", true);

    // A row that comes while the driver waits: the frame told is the first one synchronised
    // after the row came, not an earlier one and not a later one.
    double insertedAt = -1;
    // Delayed by 300 ms so that the command is already waiting when the row comes; the check of
    // "waitedFromMs" below confirms that it was.
    QTimer::singleShot(300, window, [&] {
        insertedAt = monotonicMs();
        QMetaObject::invokeMethod(window, "insertRow", Q_ARG(QVariant, QStringLiteral("Late row")));
    });
    const QJsonObject late = run(QStringLiteral("wait-text \"Late row\" in=Conversations drawn=1"));
    ASSERT_TRUE(ok(late)) << text(late);
    ASSERT_GT(insertedAt, 0);
    const double drawnAt = late.value(QStringLiteral("drawnAtMs")).toDouble();
    EXPECT_LT(late.value(QStringLiteral("waitedFromMs")).toDouble(), insertedAt);
    // A change can be in a picture only if the frame was synchronised after it. With a row
    // inserted at 100, synchronisations at 95, 111 and 127 and swaps at 104, 120 and 136, the swap
    // at 104 still shows the old scene; the first synchronisation is 111 and the right swap 120.
    const double firstSync = frames.firstFrom(frames.synced, insertedAt);
    ASSERT_GT(firstSync, 0);
    const double firstSwap = frames.firstFrom(frames.swapped, firstSync);
    ASSERT_GT(firstSwap, 0);
    EXPECT_GE(drawnAt, firstSwap);
    // nextafter() gives the smallest double above firstSwap, so the search passes over that swap
    // and finds the one behind it.
    const double nextSwap = frames.firstFrom(frames.swapped, std::nextafter(firstSwap, firstSwap + 1));
    // Without a later swap on record the result is -1, and there is no upper limit to check.
    if (nextSwap > 0)
        EXPECT_LT(drawnAt, nextSwap) << "a later frame than the first one that showed it";
    EXPECT_EQ(late.value(QStringLiteral("item")).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Late row"));

    // Its removal, the same way.
    double removedAt = -1;
    QTimer::singleShot(300, window, [&] {
        removedAt = monotonicMs();
        QMetaObject::invokeMethod(window, "removeRow", Q_ARG(QVariant, QStringLiteral("Late row")));
    });
    const QJsonObject gone = run(QStringLiteral("wait-text \"Late row\" gone=1 drawn=1"));
    ASSERT_TRUE(ok(gone)) << text(gone);
    ASSERT_GT(removedAt, 0);
    // The same two steps as for the insertion, nested: from the removal to the next
    // synchronisation, and from there to the next swap. Only the lower limit is checked this time.
    EXPECT_GE(gone.value(QStringLiteral("drawnAtMs")).toDouble(),
              frames.firstFrom(frames.swapped, frames.firstFrom(frames.synced, removedAt)));

    // A text shown already: the next frame (a still window is asked for one).
    const QJsonObject shown = run(QStringLiteral("wait-text Loud drawn=1"));
    ASSERT_TRUE(ok(shown)) << text(shown);
    EXPECT_GE(shown.value(QStringLiteral("drawnAtMs")).toDouble(), shown.value(QStringLiteral("waitedFromMs")).toDouble());

    // Never drawn: hidden, or there but not shown.
    for (const QString &line : {QStringLiteral("wait-text \"Hidden text\" drawn=1 timeout=300"),
                                QStringLiteral("wait-text \"Clipped text\" drawn=1 timeout=300")}) {
        const QJsonObject never = run(line);
        EXPECT_FALSE(ok(never)) << line.toStdString();
        EXPECT_EQ(never.value(QStringLiteral("error")).toString(), QStringLiteral("Timed out"));
        // A wait that failed must not give a time, which could be mistaken for a real frame.
        EXPECT_FALSE(never.contains(QStringLiteral("drawnAtMs")));
    }

    // Without drawn=1 no frame is waited for and no time told.
    const QJsonObject plain = run(QStringLiteral("wait-text Loud"));
    ASSERT_TRUE(ok(plain)) << text(plain);
    EXPECT_FALSE(plain.contains(QStringLiteral("drawnAtMs")));
}

TEST_F(WindowDriverTest, TellsWhenAKeyWentIn)
{
    // Taken on the same clock as the driver's times, on both sides of the command, so the time it
    // reports has to fall between the two.
    const double before = monotonicMs();
    const QJsonObject pressed = run(QStringLiteral("key Ctrl+K"));
    const double after = monotonicMs();
    ASSERT_TRUE(ok(pressed)) << text(pressed);
    EXPECT_EQ(property("shortcuts").toInt(), 1);
    const double at = pressed.value(QStringLiteral("pressedAtMs")).toDouble();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
}

TEST_F(WindowDriverTest, ResizesAsAUserDragsAndTakesScreenshots)
{
    const QJsonObject resized = run(QStringLiteral("resize 600 400"));
    ASSERT_TRUE(ok(resized)) << text(resized);
    EXPECT_EQ(window->size(), QSize(600, 400));
    QTemporaryDir dir;
    const QJsonObject shot = run(QStringLiteral("screenshot %1").arg(dir.filePath(QStringLiteral("w.png"))));
    ASSERT_TRUE(ok(shot)) << text(shot);
    // The window's size is in logical pixels and the picture's in physical ones: at a ratio of 2,
    // 600 by 400 would give a picture of 1200 by 800.
    EXPECT_EQ(QImage(dir.filePath(QStringLiteral("w.png"))).size(), window->size() * window->devicePixelRatio());
}

TEST_F(WindowDriverTest, AnswersOpenAndSaveFileDialogsThroughTheirLocationField)
{
    // Qt 6.4's file dialog leaks the textures of its icons (QQuickIconImage): what this test
    // allocates is not leak-checked.
    const LeakCheckPause pause;
    // Makes Qt show its own dialog, built from items the driver can find and click; a native one
    // would not be part of the scene. It must be set before the first dialog opens.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("a picture ü.png"));
    QFile file(picture);
    // Creates the file, as the open dialog is to be given one that exists. The space and the
    // umlaut in its name test the quoting and the encoding.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    const QJsonObject none = run(QStringLiteral("choose-file %1 timeout=200").arg(quotedPath(picture)));
    EXPECT_FALSE(ok(none));
    EXPECT_EQ(none.value(QStringLiteral("error")).toString(), QStringLiteral("No file dialog is open"));

    ASSERT_TRUE(ok(run(QStringLiteral("click \"Pick image\""))));
    const QJsonObject picked = run(QStringLiteral("choose-file %1").arg(quotedPath(picture)));
    ASSERT_TRUE(ok(picked)) << text(picked);
    EXPECT_EQ(picked.value(QStringLiteral("dialog")).toString(), QStringLiteral("Select image"));
    // The answer gives a plain path, while the scene's property holds the dialog's URL, so the two
    // are compared in different forms.
    EXPECT_EQ(picked.value(QStringLiteral("selected")).toString(), picture);
    EXPECT_EQ(property("picked").toUrl(), QUrl::fromLocalFile(picture));

    // A file that is not there: the open dialog stays, and Cancel closes it.
    ASSERT_TRUE(ok(run(QStringLiteral("click \"Pick image\""))));
    const QJsonObject missing =
        run(QStringLiteral("choose-file %1 timeout=1000").arg(quotedPath(dir.filePath(QStringLiteral("gone.png")))));
    EXPECT_FALSE(ok(missing));
    EXPECT_TRUE(missing.value(QStringLiteral("error")).toString().startsWith(QStringLiteral("The file dialog did not take the path")))
        << text(missing);
    // The dialog is picked out by its title, so a "Cancel" elsewhere could not be clicked by
    // mistake.
    ASSERT_TRUE(ok(run(QStringLiteral("click Cancel in=\"Select image\""))));
    ASSERT_TRUE(ok(run(QStringLiteral("wait-text Cancel gone=1"))));
    // One rejection, and the picture chosen the first time is still in place: the path that was
    // not taken has left no trace.
    EXPECT_EQ(property("pickRejections").toInt(), 1);
    EXPECT_EQ(property("picked").toUrl(), QUrl::fromLocalFile(picture));

    // A save dialog takes a file that does not exist yet, over the name it suggested.
    ASSERT_TRUE(ok(run(QStringLiteral("click Export"))));
    // Not created beforehand, unlike the picture above, and in another directory than the
    // suggested file, so the whole location has to be replaced.
    const QString target = dir.filePath(QStringLiteral("saved copy.png"));
    const QJsonObject saved = run(QStringLiteral("choose-file %1").arg(quotedPath(target)));
    ASSERT_TRUE(ok(saved)) << text(saved);
    EXPECT_EQ(property("saved").toUrl(), QUrl::fromLocalFile(target));
}

} // namespace
} // namespace tolvic::driver
