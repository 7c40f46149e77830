/*
 * Carries out text commands against one Qt Quick window as a user would and reports their outcome
 * as JSON events. The constructor puts the commands into the queue; a command parses its words
 * into Arguments, builds a Selector where it needs an item, waits for it, sends the input and ends
 * in answer or fail. waitUntil polls with a fresh WindowView per look, while waitUntilDrawn runs
 * its check inside the scene graph's frames. A view lives for one look, so checks copy out what is
 * needed later. The window can go away during a co_await, so m_window is tested again afterwards.
 */
#include "window_driver.h"

#include "other_windows.h"

#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QColor>
#include <QImage>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QMimeData>
#include <QMultiMap>
#include <QTest>
#include <QWheelEvent>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <ctime>

namespace tolvic::driver {

namespace {

// Bounds the Tab presses of focus: Tab goes round in a circle, so an item outside the Tab chain
// would otherwise keep that loop going for ever.
constexpr int kTabLimit = 100;

// The machine's monotonic clock (CLOCK_MONOTONIC) in milliseconds: the same clock in every process
// of the machine, so that times told by several programs can be subtracted.
double monotonicMs()
{
    // Seconds and nanoseconds are joined into one number: tv_sec 12 with tv_nsec 345600000 gives
    // 12345.6. key and wait-text both take their times from here, so a key press can be subtracted
    // from the frame it led to.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// How far apart in time the notches of one turn of the wheel come.
constexpr quint64 kNotchIntervalMs = 40;
// Links with these schemes are led to openUrl. captureExternalOpens and the destructor both walk
// this list, so a scheme added here is installed and removed together.
const QStringList kOpenedSchemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("mailto"),
                                 QStringLiteral("tel"),  QStringLiteral("sms"),   QStringLiteral("ftp")};

QJsonArray jsonTexts(const QStringList &texts)
{
    QJsonArray out;
    for (const QString &text : texts)
        out.append(text);
    return out;
}

QJsonObject focusJson(QQuickWindow *window)
{
    const std::optional<ShownItem> focus = WindowView::focusOf(window);
    // With nothing focused both keys are still there as empty texts, so a reader of the event need
    // not test for them.
    if (!focus)
        return QJsonObject{{"role", QString()}, {"name", QString()}};
    return QJsonObject{{"role", roleName(focus->role)}, {"name", focus->name}};
}

// An absent button= arrives as an empty text and means the left button. An unknown name gives
// NoButton with ok set to false, and the caller must look at ok before it sends anything.
Qt::MouseButton buttonNamed(const QString &name, bool &ok)
{
    ok = true;
    if (name.isEmpty() || name == QLatin1String("left"))
        return Qt::LeftButton;
    if (name == QLatin1String("right"))
        return Qt::RightButton;
    if (name == QLatin1String("middle"))
        return Qt::MiddleButton;
    ok = false;
    return Qt::NoButton;
}

// JSON objects made outside the coroutines: GCC refuses braced lists inside them.
QJsonObject field(const QString &key, const QJsonValue &value)
{
    QJsonObject out;
    out.insert(key, value);
    return out;
}

QJsonObject fields(const QString &key, const QJsonValue &value, const QString &key2, const QJsonValue &value2)
{
    QJsonObject out = field(key, value);
    out.insert(key2, value2);
    return out;
}

QStringList keysOf(const char *const *names, std::size_t count)
{
    QStringList out;
    for (std::size_t i = 0; i < count; ++i)
        out.append(QString::fromLatin1(names[i]));
    return out;
}

// The length is deduced from the array's type, so a key added to one of the tables below is
// counted without a second edit.
template<std::size_t N>
QStringList keysOf(const char *const (&names)[N])
{
    return keysOf(names, N);
}

// The options of each command. Arguments splits "key=value" when the key stands in the command's
// table; otherwise the whole word counts as plain, and a command that expects no such word refuses
// it. An option that a command reads therefore has to be listed here too.
const char *const kClickKeys[] = {"name", "role", "in", "text", "nth", "match", "button", "count", "timeout"};
const char *const kFocusKeys[] = {"name", "role", "in", "text", "nth", "match", "timeout"};
const char *const kScrollKeys[] = {"name", "role", "in", "text", "nth", "match", "steps", "timeout"};
const char *const kDragKeys[] = {"name", "role", "in", "text", "nth", "match", "from", "by", "steps", "property", "timeout"};
const char *const kDropKeys[] = {"name", "role", "in", "text", "nth", "match", "file", "timeout"};
const char *const kKeyKeys[] = {"count"};
const char *const kWaitTextKeys[] = {"role", "in", "match", "bold", "gone", "drawn", "timeout"};
const char *const kWaitRowKeys[] = {"at", "gone", "timeout"};
const char *const kTimeoutKeys[] = {"timeout"};
const char *const kWaitChangeKeys[] = {"name", "role", "in", "text", "nth", "changes", "timeout"};
const char *const kReadKeys[] = {"name", "role", "in", "text", "nth", "match", "property", "timeout"};
const char *const kWaitPropertyKeys[] = {"name",     "role",   "in",  "text",  "nth",   "match",
                                         "property", "equals", "not", "above", "below", "timeout"};
const char *const kColorKeys[] = {"name", "role", "in", "text", "nth", "match", "near", "tolerance", "timeout"};
const char *const kOpenedUrlsKeys[] = {"clear"};

// A property's value as JSON: numbers, texts, truth values, lists and maps as they are; addresses
// and colours as text; sizes, points and rectangles as arrays; an object as its class and name.
QJsonValue jsonOf(QVariant value)
{
    // A property declared as var in QML can arrive wrapped in a QJSValue; it is unwrapped first so
    // that the tests below see the type of the value inside.
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        value = value.value<QJSValue>().toVariant();
    // Objects are not followed here: the class and objectName stand for them, and a null pointer
    // becomes JSON null. Reading on inside an object is done with a dotted path in propertyValue.
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        const QObject *object = value.value<QObject *>();
        if (!object)
            return QJsonValue(QJsonValue::Null);
        return fields(QStringLiteral("class"), QString::fromLatin1(object->metaObject()->className()), QStringLiteral("objectName"),
                      object->objectName());
    }
    switch (value.metaType().id()) {
    case QMetaType::QUrl:
        return value.toUrl().toString();
    case QMetaType::QColor:
        return value.value<QColor>().name(QColor::HexArgb);
    case QMetaType::QSize:
    case QMetaType::QSizeF: {
        const QSizeF size = value.toSizeF();
        return QJsonArray{size.width(), size.height()};
    }
    case QMetaType::QPoint:
    case QMetaType::QPointF: {
        const QPointF point = value.toPointF();
        return QJsonArray{point.x(), point.y()};
    }
    case QMetaType::QRect:
    case QMetaType::QRectF: {
        const QRectF rect = value.toRectF();
        return QJsonArray{rect.x(), rect.y(), rect.width(), rect.height()};
    }
    default:
        break;
    }
    const QJsonValue json = QJsonValue::fromVariant(value);
    // A value that is set but came out of fromVariant as null is given as text when it converts to
    // one, so that it does not look like a property holding nothing.
    if (json.isNull() && value.isValid() && !value.isNull() && value.canConvert<QString>())
        return value.toString();
    return json;
}

// The value of `path` on `object` ("value", or "viewModel.durationMs": each part but the last
// names a property that holds an object). None when a part is not a property there.
std::optional<QJsonValue> propertyValue(QObject *object, const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('.'));
    QVariant value;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray name = parts.at(i).toUtf8();
        // indexOfProperty knows the properties the object's class declares, so a misspelt name
        // (none) stays apart from a property that holds nothing (JSON null). The same test ends a
        // path that goes on past a null object or a plain value, and an empty path, which splits
        // into one empty name.
        if (!object || name.isEmpty() || object->metaObject()->indexOfProperty(name.constData()) < 0)
            return std::nullopt;
        value = object->property(name.constData());
        // For "viewModel.durationMs" the first round reads viewModel and moves object to it; the
        // second reads durationMs and leaves object alone, as no part follows. A value that is no
        // object pointer gives nullptr here, which the next round turns into none.
        if (i + 1 < parts.size())
            object = value.metaType().flags().testFlag(QMetaType::PointerToQObject) ? value.value<QObject *>() : nullptr;
    }
    return jsonOf(value);
}

// Whether a property's value reads as `text`: a number as that number, a truth value as "true"
// or "false", a text as itself, nothing as "null", a list or map as its compact JSON.
bool readsAs(const QJsonValue &value, const QString &text)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return text == (value.toBool() ? QLatin1String("true") : QLatin1String("false"));
    // Both sides are compared as doubles, exactly: 5, 5.0 and 5e0 all read as the number 5, and a
    // text that is no number fits none. A property that holds the text "5" goes to the String case
    // instead, where "5.0" does not fit.
    case QJsonValue::Double: {
        bool ok = false;
        const double number = text.toDouble(&ok);
        return ok && number == value.toDouble();
    }
    case QJsonValue::String:
        return value.toString() == text;
    case QJsonValue::Array:
        // The text has to be spaced as compact JSON is: [1,2] fits, while [1, 2] does not. For a
        // map the order counts as well, since QJsonObject writes its keys sorted.
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)) == text;
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)) == text;
    default:
        return text == QLatin1String("null");
    }
}

// The colour most of the middle half of `rect` (window coordinates) shows in `picture`: the
// median of each channel, so that an icon or a rounded corner in it does not count.
std::optional<QColor> middleColor(const QImage &picture, const QRectF &rect)
{
    const qreal ratio = picture.devicePixelRatio();
    // Item rectangles are in logical pixels and the picture is in device pixels. At ratio 2 an
    // item at (10, 20) of 100 x 40 becomes (20, 40) of 200 x 80; a quarter off each side leaves
    // (70, 60) of 100 x 40.
    const QRectF scaled(rect.x() * ratio, rect.y() * ratio, rect.width() * ratio, rect.height() * ratio);
    const QRect middle = scaled.adjusted(scaled.width() / 4, scaled.height() / 4, -scaled.width() / 4, -scaled.height() / 4)
                             .toAlignedRect()
                             .intersected(picture.rect());
    // Empty when the item's middle lies outside the picture or has no area. The medians below need
    // at least one pixel, so this test has to come before them.
    if (middle.isEmpty())
        return std::nullopt;
    std::vector<int> reds;
    std::vector<int> greens;
    std::vector<int> blues;
    // RGB32 stores one QRgb per pixel, which is what lets the scan lines be read through a QRgb
    // pointer below.
    const QImage pixels = picture.copy(middle).convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < pixels.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            reds.push_back(qRed(line[x]));
            greens.push_back(qGreen(line[x]));
            blues.push_back(qBlue(line[x]));
        }
    }
    // Sorts just far enough to put the middle value in its place: 10, 200, 12, 11, 13 gives 12,
    // and the stray 200 has no pull as it would have in a mean. For an even count it is the upper
    // of the two middle values. Reds, greens and blues are taken apart, so the result may be a
    // colour that no single pixel has.
    const auto median = [](std::vector<int> &values) {
        const auto middleOf = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middleOf, values.end());
        return *middleOf;
    };
    return QColor(median(reds), median(greens), median(blues));
}

// The largest difference in one channel, not a sum: #204060 and #244058 differ by 4, 0 and 8, so
// their distance is 8. The tolerance of the color command is measured against this.
int colorDistance(const QColor &a, const QColor &b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

} // namespace

// A command's words: the plain ones in order, and the options ("key=value") it knows.
struct WindowDriver::Arguments {
    QStringList words;
    // Repeated keys are kept, which file= and property= rely on. option and number see the one
    // inserted last, so count=1 count=2 reads as 2.
    QMultiMap<QString, QString> options;
    QString error;

    Arguments(const QStringList &arguments, const QStringList &keys)
    {
        for (const QString &argument : arguments) {
            const qsizetype equals = argument.indexOf(QLatin1Char('='));
            // The first = splits, so file=/tmp/a=b.png keeps its second one in the value. A word
            // with an unknown key, or with = in front, stays plain, so a text such as a=b can
            // still be given as a name.
            if (equals > 0 && keys.contains(argument.left(equals)))
                options.insert(argument.left(equals), argument.mid(equals + 1));
            else
                words.append(argument);
        }
    }

    QString option(const QString &key) const { return options.value(key); }
    bool has(const QString &key) const { return options.contains(key); }
    // A whole number option, `fallback` when absent; sets `error` when it is no number.
    int number(const QString &key, int fallback)
    {
        if (!options.contains(key))
            return fallback;
        bool ok = false;
        const int value = options.value(key).toInt(&ok);
        // The fallback is returned along with the error, so parsing can go on to the end; commands
        // must look at error before they act on the number.
        if (!ok)
            error = QStringLiteral("%1= takes a whole number").arg(key);
        return ok ? value : fallback;
    }
};

// Which item an action is for.
struct WindowDriver::Selector {
    QString name;
    std::optional<QAccessible::Role> role;
    QString in;
    QString text;
    // Counts the matches from 0; a negative value means that none was chosen.
    int nth = -1;
    // The name is only part of the item's name.
    bool nameContained = false;

    // From the first plain word (or name=) and the options; sets arguments.error when they do not fit.
    static Selector from(Arguments &arguments)
    {
        // Takes the name off the words, so whatever is left afterwards is unexpected and the
        // command refuses it; with name= no word is taken. An error does not stop the parsing: a
        // later one replaces an earlier one, and the command reports the one that stands at the
        // end.
        Selector selector;
        if (arguments.has(QStringLiteral("name")))
            selector.name = arguments.option(QStringLiteral("name"));
        else if (!arguments.words.isEmpty())
            selector.name = arguments.words.takeFirst();
        if (arguments.has(QStringLiteral("role"))) {
            selector.role = roleNamed(arguments.option(QStringLiteral("role")));
            if (!selector.role)
                arguments.error = QStringLiteral("Unknown role: ") + arguments.option(QStringLiteral("role"));
        }
        selector.in = arguments.option(QStringLiteral("in"));
        selector.text = arguments.option(QStringLiteral("text"));
        selector.nth = arguments.number(QStringLiteral("nth"), -1);
        const QString match = arguments.option(QStringLiteral("match"));
        if (!match.isEmpty() && match != QLatin1String("exact") && match != QLatin1String("contains"))
            arguments.error = QStringLiteral("match= is exact or contains");
        selector.nameContained = match == QLatin1String("contains");
        // Without a name, a text or a role the selector would fit whatever is shown, so in= and
        // nth= alone are refused.
        if (selector.name.isEmpty() && selector.text.isEmpty() && !selector.role)
            arguments.error = QStringLiteral("Name the item (its accessible name, role= or text=)");
        return selector;
    }

    // Echoes the conditions that were given, for the waitedFor part of a failure. A negative nth
    // is left out, as choose treats it as absent too.
    QJsonObject toJson() const
    {
        QJsonObject out;
        if (!name.isEmpty())
            out.insert(QStringLiteral("name"), name);
        if (role)
            out.insert(QStringLiteral("role"), roleName(*role));
        if (!in.isEmpty())
            out.insert(QStringLiteral("in"), in);
        if (!text.isEmpty())
            out.insert(QStringLiteral("text"), text);
        if (nth >= 0)
            out.insert(QStringLiteral("nth"), nth);
        if (nameContained)
            out.insert(QStringLiteral("match"), QStringLiteral("contains"));
        return out;
    }

    // Whether `item` lies inside something shown under the name `in`.
    static bool inside(const WindowView &view, const ShownItem &item, const QString &in)
    {
        // The container may be an item, a list, a dialog or a toast, and its name has to be equal,
        // not just contained. When several containers share the name, it is enough that one of
        // them holds the item.
        for (const ShownItem &other : view.items()) {
            if (other.name == in && other.item && WindowView::within(item.item, other.item))
                return true;
        }
        for (const ShownList &list : view.lists()) {
            if (list.name == in && WindowView::within(item.item, list.item))
                return true;
        }
        for (const std::vector<ShownDialog> *groups : {&view.dialogs(), &view.toasts()}) {
            for (const ShownDialog &dialog : *groups) {
                if (dialog.name == in && WindowView::within(item.item, dialog.item))
                    return true;
            }
        }
        return false;
    }

    // Turns the search round: it looks for a shown item that carries exactly this text and lies
    // within the given one. So a row or a button can be found by a label somewhere inside it.
    static bool shows(const WindowView &view, const ShownItem &item, const QString &text)
    {
        for (const ShownItem &other : view.items()) {
            if (other.item && WindowView::within(other.item, item.item) && other.texts().contains(text))
                return true;
        }
        return false;
    }

    // The index of the one shown item meant (the nth= of several); -1 with the reason in `problem`.
    int choose(const WindowView &view, QString &problem) const;

    // The indexes of the shown items that fit, in tree order.
    std::vector<int> matches(const WindowView &view) const
    {
        // The results are positions in view.items(), not a running count, and are valid for this
        // view alone. A condition that was not given lets items pass, and the given ones must hold
        // together. Entries without a visual item are left out, as there would be nothing to test
        // for containment or to act on.
        std::vector<int> out;
        const std::vector<ShownItem> &items = view.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const ShownItem &item = items[i];
            if (!item.item)
                continue;
            if (!name.isEmpty() && (nameContained ? !item.name.contains(name) : item.name != name))
                continue;
            if (role && item.role != *role)
                continue;
            if (!in.isEmpty() && !inside(view, item, in))
                continue;
            if (!text.isEmpty() && !shows(view, item, text))
                continue;
            out.push_back(static_cast<int>(i));
        }
        return out;
    }
};

// The item an action found, as it was shown then.
struct WindowDriver::Found {
    // A copy, since the view it came from is gone by the time the command acts. Its rect is where
    // the item was at that look, so input is sent soon after it was found.
    ShownItem item;
};

WindowDriver::WindowDriver(console::CommandQueue &queue, Sink sink, QObject *parent)
    : QObject(parent)
    , m_queue(queue)
    , m_sink(std::move(sink))
{
    // The clock for the time stamps that scroll puts on its wheel events.
    m_inputClock.start();
    using Member = QCoro::Task<> (WindowDriver::*)(QStringList);
    const std::pair<const char *, Member> commands[] = {
        {"click", &WindowDriver::click},
        {"focus", &WindowDriver::focus},
        {"hover", &WindowDriver::hover},
        {"type", &WindowDriver::type},
        {"key", &WindowDriver::key},
        {"scroll", &WindowDriver::scroll},
        {"drag", &WindowDriver::drag},
        {"drop", &WindowDriver::drop},
        {"wait-text", &WindowDriver::waitText},
        {"wait-row", &WindowDriver::waitRow},
        {"wait-route", &WindowDriver::waitRoute},
        {"wait-change", &WindowDriver::waitChange},
        {"dump", &WindowDriver::dump},
        {"screenshot", &WindowDriver::screenshot},
        {"resize", &WindowDriver::resize},
        {"close-window", &WindowDriver::closeWindow},
        {"read", &WindowDriver::read},
        {"wait-property", &WindowDriver::waitProperty},
        {"color", &WindowDriver::color},
        {"opened-urls", &WindowDriver::openedUrls},
        {"choose-file", &WindowDriver::chooseFile},
        {"windows", &WindowDriver::windows},
    };
    for (const auto &command : commands) {
        const Member member = command.second;
        // Registered for any number of words, because options make the count vary; the methods
        // check their words themselves. The entry keeps this, and the destructor does not take the
        // entries out, so no command may start once the driver is gone.
        m_queue.commands()[QString::fromLatin1(command.first)] = {
            console::CommandQueue::kAnyCount, [this, member](QStringList arguments) { return (this->*member)(std::move(arguments)); }};
    }
}

WindowDriver::~WindowDriver()
{
    // Without a capture the handlers for these schemes are not the driver's, and unsetting them
    // would take away somebody else's.
    if (m_capturing) {
        for (const QString &scheme : kOpenedSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
}

// Has to come before the commands that need a window: until then waitUntil has nothing to look at
// and runs to its timeout.
void WindowDriver::setWindow(QQuickWindow *window)
{
    m_window = window;
}

void WindowDriver::captureExternalOpens()
{
    m_capturing = true;
    // Qt looks the method up by this name at run time, so openUrl must stay callable through the
    // meta object with one QUrl, and renaming it means changing the text here as well.
    for (const QString &scheme : kOpenedSchemes)
        QDesktopServices::setUrlHandler(scheme, this, "openUrl");
}

// Stands in for the desktop: the address is kept for opened-urls and told at once as an event, and
// nothing is opened. Both get the fully encoded form, in which a space reads %20.
void WindowDriver::openUrl(const QUrl &url)
{
    m_openedUrls.append(url.toString(QUrl::FullyEncoded));
    m_sink(QJsonObject{{"event", "openUrl"}, {"url", url.toString(QUrl::FullyEncoded)}});
}

QString WindowDriver::currentRoute() const
{
    return m_route ? m_route() : QString();
}

// What the window shows right now, with the route beside it. Failures attach it as "saw", so that
// a reader can tell what was there instead of the thing waited for.
QJsonObject WindowDriver::screen() const
{
    QJsonObject out = WindowView(m_window).toJson();
    out.insert(QStringLiteral("route"), currentRoute());
    return out;
}

// Event and ok are inserted last and replace entries of the same name in out, so a command must
// not use those two keys for its own data. fail does the same, and adds error to them.
void WindowDriver::answer(const QString &command, QJsonObject out)
{
    out.insert(QStringLiteral("event"), command);
    out.insert(QStringLiteral("ok"), true);
    m_sink(out);
}

void WindowDriver::fail(const QString &command, const QString &error, QJsonObject out)
{
    out.insert(QStringLiteral("event"), command);
    out.insert(QStringLiteral("ok"), false);
    out.insert(QStringLiteral("error"), error);
    m_sink(out);
}

// Asks for the activation without waiting for it. The test is there so that a window which already
// has the focus is not asked again at each command.
void WindowDriver::activate()
{
    if (m_window && QGuiApplication::focusWindow() != m_window)
        m_window->requestActivate();
}

// Looks first and tests the time afterwards, so even a timeout of 0 gets one look, and a condition
// that came true during the last sleep is still seen. With 100 ms the looks come at about 0, 25,
// 50, 75 and 100 ms. The sleep gives the event loop its turn, without which the window could not
// change. While there is no window, time passes without the check being called.
QCoro::Task<bool> WindowDriver::waitUntil(std::function<bool(const WindowView &view)> check, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (m_window) {
            const WindowView view(m_window);
            if (check(view))
                co_return true;
        }
        if (timer.elapsed() >= timeoutMs)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(25));
    }
}

QCoro::Task<std::optional<double>> WindowDriver::waitUntilDrawn(std::function<bool(const WindowView &view)> check, int timeoutMs)
{
    // Works in two steps: once a frame's scene has been synchronised and the check holds in it,
    // inScene is set; the next swap then puts that frame on the screen and its time is taken. So
    // the result is the moment of showing, not the moment at which an item's property changed.
    QQuickWindow *window = m_window;
    if (!window)
        co_return std::nullopt;
    // Set by the scene graph's signals (on the render thread, where there is one; the GUI thread
    // is blocked while a frame's scene is synchronised, so the items hold still for the check).
    struct Frames {
        // Atomic, as the render thread writes them while the coroutine reads on the GUI thread. A
        // negative time means that no fitting frame was swapped yet.
        std::atomic<bool> inScene{false};
        std::atomic<double> drawnAtMs{-1};
    };
    // Shared with both handlers, so it lives as long as whichever of them is let go last.
    const auto frames = std::make_shared<Frames>();
    // The connection must be direct: a queued one would run the check after the frame, when the
    // items may have changed already. The swap handler below needs it too, or its time would
    // include the wait in the event queue.
    const QMetaObject::Connection synced = connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [frames, window, check] {
            // Once set, inScene stays set and the check is not run again, so a condition that
            // holds for one frame counts even if the next frame has lost it.
            if (!frames->inScene && check(WindowView(window)))
                frames->inScene = true;
        },
        Qt::DirectConnection);
    const QMetaObject::Connection swapped = connect(
        window, &QQuickWindow::frameSwapped, window,
        [frames] {
            if (frames->inScene && frames->drawnAtMs < 0)
                frames->drawnAtMs = monotonicMs();
        },
        Qt::DirectConnection);
    // A window that changes nothing draws nothing: one frame now, for a condition that holds already.
    window->update();
    QElapsedTimer timer;
    timer.start();
    // The 5 ms affect how soon the command goes on, not the time it reports, which the swap
    // handler has already taken.
    while (frames->drawnAtMs < 0 && timer.elapsed() < timeoutMs && m_window)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // The check may refer to locals of the calling command, so the handlers have to be cut off
    // before this returns and those locals end.
    disconnect(synced);
    disconnect(swapped);
    const double drawnAtMs = frames->drawnAtMs;
    if (drawnAtMs < 0)
        co_return std::nullopt;
    co_return drawnAtMs;
}

namespace {

// Puts the role before each quoted name, since matches with equal names can often be told apart by
// their roles, and role= is one way to choose among them.
QString describeMatches(const WindowView &view, const std::vector<int> &matches)
{
    QStringList parts;
    for (int index : matches) {
        const ShownItem &item = view.items().at(static_cast<std::size_t>(index));
        parts.append(roleName(item.role) + QLatin1Char(' ') + QLatin1Char('"') + item.name + QLatin1Char('"'));
    }
    return parts.join(QStringLiteral(", "));
}

QJsonObject waitedFor(const QJsonObject &what, int timeoutMs)
{
    return QJsonObject{{"waitedFor", what}, {"timeoutMs", timeoutMs}};
}

// Qt Quick's own file dialog (open or save), when `item` is the visual item of one.
QObject *fileDialogOf(const QQuickItem *item)
{
    // These are class names internal to Qt Quick, with no public header to cast to, so they are
    // compared as texts. If a Qt release renames them, this gives nullptr and choose-file reports
    // that no dialog is open.
    QObject *popup = item && item->inherits("QQuickPopupItem") ? item->parent() : nullptr;
    return popup && popup->inherits("QQuickFileDialogImpl") ? popup : nullptr;
}

// The file dialog's location field: the path bar's text field, shown by Ctrl+L.
QQuickItem *locationFieldOf(QQuickItem *dialogItem)
{
    // Goes through the items level by level, taking from the front and adding children at the
    // back, and stops at the first path bar. nullptr when the dialog has none.
    QList<QQuickItem *> pending{dialogItem};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (item->inherits("QQuickFolderBreadcrumbBar"))
            return item->property("textField").value<QQuickItem *>();
        pending += item->childItems();
    }
    return nullptr;
}

} // namespace

int WindowDriver::Selector::choose(const WindowView &view, QString &problem) const
{
    // Waiting commands call this at each look, so an item that appears late, or a second match
    // that goes away, settles itself as long as there is time. The problem text is that of the
    // latest failed look.
    const std::vector<int> found = matches(view);
    if (found.empty()) {
        problem = QStringLiteral("No shown item matches");
        return -1;
    }
    if (nth >= 0) {
        // nth counts from 0: with two matches, at 3 and 7 in the view, nth=1 returns 7 and nth=2
        // is refused.
        if (nth >= static_cast<int>(found.size())) {
            problem = QStringLiteral("Only %1 shown items match").arg(found.size());
            return -1;
        }
        return found.at(static_cast<std::size_t>(nth));
    }
    // Several matches without nth= are a failure and not the first one taken, so that a script
    // does not click something it did not mean.
    if (found.size() > 1) {
        problem = QStringLiteral("%1 shown items match (%2); say which with role=, in=, text= or nth=")
                      .arg(found.size())
                      .arg(describeMatches(view, found));
        return -1;
    }
    return found.front();
}

int WindowDriver::chooseOne(const WindowView &view, const Selector &selector, bool mustBeEnabled, QString &problem)
{
    // The tests go from the item itself to what lies around it: is there exactly one, is it
    // enabled, is something over it, is its own dialog still opening. With mustBeEnabled false the
    // first is enough, which suits commands that read, hover, scroll or drop.
    const int chosen = selector.choose(view, problem);
    if (chosen < 0)
        return -1;
    const ShownItem &item = view.items().at(static_cast<std::size_t>(chosen));
    if (mustBeEnabled && !item.enabled) {
        problem = QStringLiteral("The item is disabled");
        return -1;
    }
    // A user waits for a dialog or menu over the item to go (also while it fades out: until
    // then it takes the click).
    if (mustBeEnabled) {
        if (const ShownDialog *over = view.coveredBy(chosen)) {
            problem = QStringLiteral("The item is covered by \"%1\" (%2)").arg(over->name, roleName(over->role));
            return -1;
        }
        if (const ShownDialog *opening = view.openingAround(chosen)) {
            problem = QStringLiteral("\"%1\" (%2) is still opening").arg(opening->name, roleName(opening->role));
            return -1;
        }
    }
    return chosen;
}

QCoro::Task<std::optional<WindowDriver::Found>> WindowDriver::find(QString command, Selector selector, bool mustBeEnabled, int timeoutMs)
{
    std::optional<Found> found;
    QString problem;
    // The lambda writes to locals of this coroutine by reference. They stay in its frame while it
    // waits, so they are still there at the next look.
    const bool seen = co_await waitUntil(
        [&](const WindowView &view) {
            const int chosen = chooseOne(view, selector, mustBeEnabled, problem);
            if (chosen < 0)
                return false;
            // The item is copied out here because the view ends with this look.
            found = Found();
            found->item = view.items().at(static_cast<std::size_t>(chosen));
            return true;
        },
        timeoutMs);
    if (!seen) {
        // The failure is sent from here, under the calling command's name. A caller that gets none
        // therefore just returns; a second fail would answer the command twice.
        QJsonObject failure = waitedFor(selector.toJson(), timeoutMs);
        failure.insert(QStringLiteral("saw"), screen());
        fail(command, problem, failure);
        co_return std::nullopt;
    }
    co_return found;
}

QCoro::Task<> WindowDriver::click(QStringList arguments)
{
    // All options are read before the first error is looked at, and the tests below may replace an
    // earlier message. Nothing is sent to the window until the parsing is known to be good.
    Arguments parsed(arguments, keysOf(kClickKeys));
    const Selector selector = Selector::from(parsed);
    bool buttonOk = false;
    const Qt::MouseButton button = buttonNamed(parsed.option(QStringLiteral("button")), buttonOk);
    const int count = parsed.number(QStringLiteral("count"), 1);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (!buttonOk)
        parsed.error = QStringLiteral("button= is left, right or middle");
    if (count != 1 && count != 2)
        parsed.error = QStringLiteral("count= is 1 or 2");
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("click"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("click"), selector, true, timeoutMs);
    if (!found || !m_window)
        co_return;
    activate();
    // The middle of the item as it was found. Whatever takes a press at that point gets it, which
    // is why find was asked for an enabled and uncovered item.
    const QPoint point = found->item.rect.center().toPoint();
    if (count == 2)
        QTest::mouseDClick(m_window, button, Qt::NoModifier, point);
    else
        QTest::mouseClick(m_window, button, Qt::NoModifier, point);
    answer(QStringLiteral("click"), field(QStringLiteral("item"), found->item.toJson()));
}

QCoro::Task<> WindowDriver::focus(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kFocusKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("focus"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("focus"), selector, true, timeoutMs);
    if (!found || !m_window)
        co_return;
    activate();
    // Focus inside the item counts too: a text field's inner editor may hold it while the selector
    // named the outer control.
    const auto holdsFocus = [&] {
        QQuickItem *focused = m_window->activeFocusItem();
        return focused && found->item.item && WindowView::within(focused, found->item.item);
    };
    QJsonArray passed;
    int presses = 0;
    // Moves as a keyboard user does, so an item that Tab cannot reach fails here even if a program
    // could focus it. The test comes before the press: an item that has the focus already is
    // answered with 0 tabs.
    while (!holdsFocus() && presses < kTabLimit && found->item.item) {
        QTest::keyClick(m_window, Qt::Key_Tab);
        ++presses;
        // The first 20 stops are kept for the failure report, enough to see the way Tab took
        // without printing up to 100 of them.
        if (passed.size() < 20)
            passed.append(focusJson(m_window));
    }
    if (!holdsFocus()) {
        fail(QStringLiteral("focus"), QStringLiteral("Tab never reached the item"),
             fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("passed"), passed));
        co_return;
    }
    answer(QStringLiteral("focus"), fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("tabs"), presses));
}

QCoro::Task<> WindowDriver::hover(QStringList arguments)
{
    // The options of focus.
    Arguments parsed(arguments, keysOf(kFocusKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("hover"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    // A disabled or covered item may be hovered as well, hence false; its tooltip can be what a
    // script is after.
    const std::optional<Found> found = co_await find(QStringLiteral("hover"), selector, false, timeoutMs);
    if (!found || !m_window)
        co_return;
    activate();
    QTest::mouseMove(m_window, found->item.rect.center().toPoint());
    answer(QStringLiteral("hover"), field(QStringLiteral("item"), found->item.toJson()));
}

QCoro::Task<> WindowDriver::type(QStringList arguments)
{
    // The words are not run through Arguments, so a text such as name=x is typed as it stands.
    // Typing goes to whatever holds the focus; a click or focus command comes before it.
    if (arguments.size() != 1) {
        fail(QStringLiteral("type"), QStringLiteral("Give the text as one argument (in quotes)"));
        co_return;
    }
    if (!m_window || !m_window->activeFocusItem()) {
        fail(QStringLiteral("type"), QStringLiteral("Nothing holds the keyboard focus"), field(QStringLiteral("saw"), screen()));
        co_return;
    }
    activate();
    // Noted before the typing, since a key may move the focus or close the field.
    const QJsonObject into = focusJson(m_window);
    const QString text = arguments.first();
    qsizetype characters = 0;
    // Goes by code points, not by UTF-16 units: an emoji outside the basic plane is two units, but
    // it is sent in one event and counted as one character.
    for (const char32_t codePoint : text.toUcs4()) {
        if (!m_window)
            break;
        const QString character = QString::fromUcs4(&codePoint, 1);
        // Printable ASCII, from space to the tilde, has key codes and is sent as a key click.
        // Other characters have no key that could be named here and travel as the text of an event
        // with an unknown key.
        if (codePoint >= 0x20 && codePoint < 0x7f)
            QTest::keyClick(m_window, static_cast<char>(codePoint));
        else
            QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_unknown, character, Qt::NoModifier);
        ++characters;
    }
    // What was typed is never printed: it may be a password.
    answer(QStringLiteral("type"), fields(QStringLiteral("characters"), static_cast<qint64>(characters), QStringLiteral("into"), into));
}

QCoro::Task<> WindowDriver::key(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kKeyKeys));
    const int count = parsed.number(QStringLiteral("count"), 1);
    // The combination must be a single word. An empty message here means that the count of words
    // or count= is at fault, so the general hint is given.
    if (parsed.words.size() != 1 || !parsed.error.isEmpty() || count < 1) {
        fail(QStringLiteral("key"), parsed.error.isEmpty() ? QStringLiteral("Give one key combination, as \"Ctrl+Return\"") : parsed.error);
        co_return;
    }
    const QKeySequence sequence = QKeySequence::fromString(parsed.words.first(), QKeySequence::PortableText);
    // sequence[0] exists only when the sequence is not empty, so the order of the two tests
    // matters.
    if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) {
        fail(QStringLiteral("key"), QStringLiteral("Unknown key: ") + parsed.words.first());
        co_return;
    }
    if (!m_window) {
        fail(QStringLiteral("key"), QStringLiteral("No window"));
        co_return;
    }
    activate();
    // Taken before the first press and on the clock that wait-text drawn=1 uses: a press at 5000.0
    // and a frame at 5032.5 make 32.5 ms from key to screen.
    const double pressedAtMs = monotonicMs();
    // A sequence may hold several combinations pressed in turn: "Ctrl+K, Ctrl+S" with count=3
    // makes six key clicks. The window is tested before each, because a key may have closed it.
    for (int i = 0; i < count && m_window; ++i) {
        for (int k = 0; k < sequence.count() && m_window; ++k)
            QTest::keyClick(m_window, sequence[k].key(), sequence[k].keyboardModifiers());
    }
    QJsonObject out = fields(QStringLiteral("key"), sequence.toString(QKeySequence::PortableText), QStringLiteral("count"), count);
    out.insert(QStringLiteral("pressedAtMs"), pressedAtMs);
    answer(QStringLiteral("key"), out);
}

QCoro::Task<> WindowDriver::scroll(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kScrollKeys));
    const Selector selector = Selector::from(parsed);
    const int steps = parsed.number(QStringLiteral("steps"), 3);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    // Zero steps would send nothing and still be answered with ok, so it is refused.
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty() || steps == 0) {
        fail(QStringLiteral("scroll"), parsed.error.isEmpty() ? QStringLiteral("Give the item and steps= (not 0)") : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("scroll"), selector, false, timeoutMs);
    if (!found || !m_window)
        co_return;
    const QPointF point = found->item.rect.center();
    const QPointF global = m_window->mapToGlobal(point);
    // One wheel notch after the other, as a mouse wheel turns: each a moment after the one before
    // (Flickable takes no notch that comes at the same time as the previous one).
    for (int i = 0; i < std::abs(steps) && m_window; ++i) {
        // Qt counts wheel angles in eighths of a degree, and 120 is one notch of 15 degrees.
        // Positive steps turn the wheel towards the user (a negative angle), which moves the view
        // down, and negative ones move it up. The pixel delta stays empty, as with a plain wheel
        // mouse.
        QWheelEvent wheel(point, global, QPoint(), QPoint(0, steps > 0 ? -120 : 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        // The stamp is the later of the clock and the last stamp plus 40. With the last at 1000
        // and the clock at 1005, three notches get 1040, 1080 and 1120, though they are sent
        // without a pause. A following scroll goes on from 1120 if the clock is still behind, so
        // the stamps keep rising across commands.
        m_lastWheelTimestamp = std::max<quint64>(m_lastWheelTimestamp + kNotchIntervalMs, static_cast<quint64>(m_inputClock.elapsed()));
        wheel.setTimestamp(m_lastWheelTimestamp);
        QGuiApplication::sendEvent(m_window, &wheel);
    }
    answer(QStringLiteral("scroll"), fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("steps"), steps));
}

namespace {

// Two numbers written "X,Y"; none when they are not.
std::optional<QPointF> pairOf(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    bool xOk = false;
    bool yOk = false;
    // An empty text splits into one part and ends here too, so a missing by= is reported as a
    // wrong pair.
    if (parts.size() != 2)
        return std::nullopt;
    const double x = parts.at(0).toDouble(&xOk);
    const double y = parts.at(1).toDouble(&yOk);
    if (!xOk || !yOk)
        return std::nullopt;
    return QPointF(x, y);
}

} // namespace

QCoro::Task<> WindowDriver::drag(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kDragKeys));
    const Selector selector = Selector::from(parsed);
    // Fractions of the item's size, so the default presses in its middle. by= has no default: it
    // is in pixels and has to be given.
    const std::optional<QPointF> from =
        pairOf(parsed.has(QStringLiteral("from")) ? parsed.option(QStringLiteral("from")) : QStringLiteral("0.5,0.5"));
    const std::optional<QPointF> by = pairOf(parsed.option(QStringLiteral("by")));
    const int steps = parsed.number(QStringLiteral("steps"), 10);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    QStringList names = parsed.options.values(QStringLiteral("property"));
    std::reverse(names.begin(), names.end()); // QMultiMap gives the last inserted first
    if (!from || !by)
        parsed.error = QStringLiteral("by=DX,DY (pixels) and from=FX,FY (fractions of the item) are two numbers each");
    if (steps < 1)
        parsed.error = QStringLiteral("steps= is at least 1");
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("drag"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("drag"), selector, true, timeoutMs);
    if (!found || !m_window)
        co_return;
    activate();
    const QRectF rect = found->item.rect;
    // For an item at (100, 40) of 200 x 20, from=0.25,0.5 starts at (150, 50).
    const QPointF start(rect.left() + from->x() * rect.width(), rect.top() + from->y() * rect.height());
    // Guarded, because the item may be destroyed while the frames are drawn, for example when a
    // drag rebuilds a list.
    QPointer<QQuickItem> item = found->item.item;
    // What the item reads once the window has drawn a frame after an input.
    const auto readItem = [&]() -> QJsonObject {
        QJsonObject values;
        for (const QString &name : names) {
            // A property that is missing, or an item that is gone, gives null here and the drag
            // goes on; the read command, in contrast, fails on a missing property. With the button
            // down, stopping halfway would leave the window in the middle of a drag.
            const std::optional<QJsonValue> value = item ? propertyValue(item, name) : std::nullopt;
            values.insert(name, value ? *value : QJsonValue());
        }
        return values;
    };
    // The check holds for whatever is shown, so this waits for the next frame synchronised and
    // swapped. The result is not looked at: when no frame comes in time, the drag goes on after
    // the timeout.
    const auto drawn = [this](int ms) { return waitUntilDrawn([](const WindowView &) { return true; }, ms); };
    QTest::mouseMove(m_window, start.toPoint());
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, start.toPoint());
    co_await drawn(timeoutMs);
    QJsonArray moves;
    QPoint at = start.toPoint();
    // The pointer moves by whole pixels, a step at a time, a frame drawn after each (as a hand
    // moves a mouse: the window draws between its moves).
    for (int step = 1; step <= steps && m_window; ++step) {
        // Worked out from the start at each step, so rounding does not add up. From x = 100 with
        // by=45,0 in 10 steps the exact places are 104.5, 109, 113.5 and so on; the pointer goes
        // to 105, 109, 114 and ends at 145.
        at = (start + *by * (double(step) / steps)).toPoint();
        QTest::mouseMove(m_window, at);
        co_await drawn(timeoutMs);
        QJsonObject move = readItem();
        move.insert(QStringLiteral("pointer"), QJsonArray{at.x(), at.y()});
        moves.append(move);
    }
    if (!m_window)
        co_return;
    // Released where the last move ended, so the release adds no movement of its own.
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, at);
    co_await drawn(timeoutMs);
    // moves has an entry per step, with the pointer and the wanted properties after that step's
    // frame; released has the same properties once the button is up, where a snap back or a commit
    // shows.
    QJsonObject out = fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("moves"), moves);
    out.insert(QStringLiteral("released"), readItem());
    out.insert(QStringLiteral("pressedAt"), QJsonArray{start.toPoint().x(), start.toPoint().y()});
    answer(QStringLiteral("drag"), out);
}

QCoro::Task<> WindowDriver::drop(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kDropKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    QList<QUrl> urls;
    QStringList files = parsed.options.values(QStringLiteral("file"));
    std::reverse(files.begin(), files.end()); // QMultiMap gives the last inserted first
    // A relative path counts from the driver's working directory. Whether the file exists is not
    // tested here, so a script can also drop a path that leads nowhere.
    for (const QString &file : files)
        urls.append(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty() || urls.isEmpty()) {
        fail(QStringLiteral("drop"), parsed.error.isEmpty() ? QStringLiteral("Give the item and file=PATH for each file") : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("drop"), selector, false, timeoutMs);
    if (!found || !m_window)
        co_return;
    const QPointF point = found->item.rect.center();
    // The events point to this object and do not own it. sendEvent delivers them before it
    // returns, so it has to live until the last of them and no longer.
    QMimeData data;
    data.setUrls(urls);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    // Enter and move come before the drop as in a real drag: Qt Quick picks the drop area that is
    // under the pointer from them, and a drop alone would find none.
    QDragEnterEvent enter(point.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(m_window, &enter);
    QDragMoveEvent move(point.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QGuiApplication::sendEvent(m_window, &move);
    bool accepted = false;
    // The answer to the move decides. Accepted, the files are dropped; refused, a leave follows,
    // so that an area which lit up at the enter is put back.
    if (move.isAccepted() && m_window) {
        QDropEvent dropped(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &dropped);
        accepted = dropped.isAccepted();
    } else if (m_window) {
        QDragLeaveEvent leave;
        QGuiApplication::sendEvent(m_window, &leave);
    }
    // accepted stays false when the move was refused as well as when the drop itself was, and both
    // are told as the same failure.
    if (!accepted) {
        fail(QStringLiteral("drop"), QStringLiteral("The item did not take the files"),
             field(QStringLiteral("item"), found->item.toJson()));
        co_return;
    }
    answer(QStringLiteral("drop"),
           fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("files"), static_cast<int>(urls.size())));
}

QCoro::Task<> WindowDriver::waitText(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kWaitTextKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    // gone= and drawn= are numbers used as switches: 0 or absent is off, another whole number is
    // on, and a word such as yes is an error.
    const bool gone = parsed.number(QStringLiteral("gone"), 0) != 0;
    const bool drawn = parsed.number(QStringLiteral("drawn"), 0) != 0;
    const QString match = parsed.option(QStringLiteral("match"));
    std::optional<QAccessible::Role> role;
    if (parsed.has(QStringLiteral("role"))) {
        role = roleNamed(parsed.option(QStringLiteral("role")));
        if (!role)
            parsed.error = QStringLiteral("Unknown role: ") + parsed.option(QStringLiteral("role"));
    }
    if (!match.isEmpty() && match != QLatin1String("exact") && match != QLatin1String("contains"))
        parsed.error = QStringLiteral("match= is exact or contains");
    if (parsed.words.size() != 1 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("wait-text"), parsed.error.isEmpty() ? QStringLiteral("Give the text as one argument") : parsed.error);
        co_return;
    }
    const QString text = parsed.words.first();
    const QString in = parsed.option(QStringLiteral("in"));
    const QString bold = parsed.option(QStringLiteral("bold"));
    const bool contains = match == QLatin1String("contains");
    QJsonObject item;
    // One check serves both directions: a fit returns !gone, and running out of candidates returns
    // gone. With gone=1 and the text still shown, the fit gives false and the wait goes on; once
    // nothing fits, the end gives true. item is written at a fit, for the answer.
    const std::function<bool(const WindowView &)> holds = [&](const WindowView &view) {
        for (const ShownItem &shown : view.items()) {
            if (role && shown.role != *role)
                continue;
            if (!in.isEmpty() && !Selector::inside(view, shown, in))
                continue;
            const QStringList texts = shown.texts();
            const bool fits = contains ? std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return t.contains(text); })
                                       : texts.contains(text);
            if (fits && (bold.isEmpty() || shown.bold.contains(bold))) {
                item = shown.toJson();
                return !gone;
            }
        }
        // An alert says its text as its name (a line whose label is not read apart), and so does
        // a tooltip.
        const auto saysAsName = [&](QAccessible::Role kind) { return (!role || *role == kind) && in.isEmpty() && bold.isEmpty(); };
        // These carry no separate text items to search, so in= and bold= cannot be applied and
        // leave them out. role= lets in the kind that it names; without it both kinds are looked
        // at.
        std::vector<ShownDialog> named = saysAsName(QAccessible::AlertMessage) ? view.toasts() : std::vector<ShownDialog>{};
        if (saysAsName(QAccessible::ToolTip))
            std::copy_if(view.dialogs().begin(), view.dialogs().end(), std::back_inserter(named),
                         [](const ShownDialog &dialog) { return dialog.role == QAccessible::ToolTip; });
        for (const ShownDialog &popup : named) {
            if (contains ? popup.name.contains(text) : popup.name == text) {
                item = QJsonObject{{QStringLiteral("name"), popup.name}, {QStringLiteral("role"), roleName(popup.role)}};
                return !gone;
            }
        }
        return gone;
    };
    std::optional<double> drawnAtMs;
    // Taken before the first look, on the same clock as the frame's time, so a reader sees how
    // much of the delay fell within this wait.
    const double waitedFromMs = monotonicMs();
    bool reached = false;
    if (drawn) {
        // With drawn=1 the text must have reached the screen in a frame, not just be present in
        // the items. holds then runs between the frames, but the locals it writes are read after
        // the wait has ended.
        drawnAtMs = co_await waitUntilDrawn(holds, timeoutMs);
        reached = drawnAtMs.has_value();
    } else {
        reached = co_await waitUntil(holds, timeoutMs);
    }
    QJsonObject what = field(QStringLiteral("text"), text);
    if (gone)
        what.insert(QStringLiteral("gone"), true);
    if (role)
        what.insert(QStringLiteral("role"), roleName(*role));
    if (!in.isEmpty())
        what.insert(QStringLiteral("in"), in);
    if (!bold.isEmpty())
        what.insert(QStringLiteral("bold"), bold);
    if (drawn)
        what.insert(QStringLiteral("drawn"), true);
    if (!reached) {
        QJsonObject failure = waitedFor(what, timeoutMs);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("wait-text"), QStringLiteral("Timed out"), failure);
        co_return;
    }
    // With gone=1 there is nothing left to show, and item may still hold the last fit from before
    // it went, so it is left out.
    QJsonObject out = gone ? QJsonObject() : field(QStringLiteral("item"), item);
    if (drawnAtMs) {
        out.insert(QStringLiteral("waitedFromMs"), waitedFromMs);
        out.insert(QStringLiteral("drawnAtMs"), *drawnAtMs);
    }
    answer(QStringLiteral("wait-text"), out);
}

QCoro::Task<> WindowDriver::waitRow(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kWaitRowKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    const bool gone = parsed.number(QStringLiteral("gone"), 0) != 0;
    const int at = parsed.number(QStringLiteral("at"), -1);
    if (parsed.words.size() < 2 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("wait-row"),
             parsed.error.isEmpty() ? QStringLiteral("Give the list's name and the row's texts") : parsed.error);
        co_return;
    }
    // The first word names the list and the others are texts that the row must show together, in
    // whatever order.
    const QString listName = parsed.words.takeFirst();
    const QStringList wanted = parsed.words;
    QJsonObject row;
    int index = -1;
    const bool reached = co_await waitUntil(
        [&](const WindowView &view) {
            // A list that is not shown is no answer in either direction: with gone=1 the list
            // itself must be there, without the row.
            const ShownList *list = view.list(listName);
            if (!list)
                return false;
            for (std::size_t i = 0; i < list->rows.size(); ++i) {
                const QStringList texts = list->rows[i].texts(view.items());
                // Whole texts are compared, not parts of them. A text given twice is satisfied by
                // a single one in the row.
                const bool fits = std::all_of(wanted.begin(), wanted.end(), [&](const QString &t) { return texts.contains(t); });
                // at= counts rows from 0 and ties the fit to that place. With gone=1 and at=0 the
                // wait is over as soon as the first row is another one, even if the wanted row now
                // stands further down.
                if (fits && (at < 0 || at == static_cast<int>(i))) {
                    row = view.rowJson(*list, list->rows[i]);
                    index = static_cast<int>(i);
                    return !gone;
                }
            }
            return gone;
        },
        timeoutMs);
    QJsonObject what = fields(QStringLiteral("list"), listName, QStringLiteral("texts"), jsonTexts(wanted));
    if (at >= 0)
        what.insert(QStringLiteral("at"), at);
    if (gone)
        what.insert(QStringLiteral("gone"), true);
    if (!reached) {
        QJsonObject failure = waitedFor(what, timeoutMs);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("wait-row"), QStringLiteral("Timed out"), failure);
        co_return;
    }
    answer(QStringLiteral("wait-row"), gone ? QJsonObject() : fields(QStringLiteral("row"), row, QStringLiteral("index"), index));
}

QCoro::Task<> WindowDriver::closeWindow(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kTimeoutKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (parsed.words.size() != 1 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("close-window"), parsed.error.isEmpty() ? QStringLiteral("Give the window's title") : parsed.error);
        co_return;
    }
    const QString title = parsed.words.first();
    std::vector<std::uint32_t> windows;
    // Exactly one window must carry the title, since closing one of several would be a guess.
    // Looking again covers a window that is still opening, or an older one of the same title on
    // its way out.
    const bool shown = co_await waitUntil(
        [&](const WindowView &) {
            windows = shownX11WindowsTitled(title);
            return windows.size() == 1;
        },
        timeoutMs);
    if (!shown) {
        fail(QStringLiteral("close-window"), QStringLiteral("No single window with that title is shown (%1 are)").arg(windows.size()),
             waitedFor(field(QStringLiteral("title"), title), timeoutMs));
        co_return;
    }
    // The id is kept and looked for below, so a new window with the same title, opened meanwhile,
    // does not count as the old one staying.
    const std::uint32_t target = windows.front();
    askX11WindowToClose(target);
    const bool closed = co_await waitUntil(
        [&](const WindowView &) {
            const std::vector<std::uint32_t> left = shownX11WindowsTitled(title);
            // A window that is unmapped drops out of the list as well as one that is destroyed, so
            // hiding counts as closing here.
            return std::find(left.begin(), left.end(), target) == left.end();
        },
        timeoutMs);
    if (!closed) {
        fail(QStringLiteral("close-window"), QStringLiteral("The window stayed"),
             waitedFor(field(QStringLiteral("title"), title), timeoutMs));
        co_return;
    }
    answer(QStringLiteral("close-window"), field(QStringLiteral("title"), title));
}

QCoro::Task<> WindowDriver::windows(QStringList arguments)
{
    Arguments parsed(arguments, {});
    if (parsed.words.size() != 1 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("windows"), parsed.error.isEmpty() ? QStringLiteral("Give the window's title") : parsed.error);
        co_return;
    }
    const QString title = parsed.words.first();
    // Looks once without waiting, and none found is a good answer with count 0. A script can use
    // it to state that a window is absent.
    const auto shown = static_cast<qint64>(shownX11WindowsTitled(title).size());
    answer(QStringLiteral("windows"), fields(QStringLiteral("title"), title, QStringLiteral("count"), shown));
}

QCoro::Task<> WindowDriver::chooseFile(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kTimeoutKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (parsed.words.size() != 1 || parsed.words.first().isEmpty() || !parsed.error.isEmpty()) {
        fail(QStringLiteral("choose-file"), parsed.error.isEmpty() ? QStringLiteral("Give the file's path") : parsed.error);
        co_return;
    }
    // Made absolute at once, since the typed text, the field's content and the dialog's final
    // choice are all compared with it.
    const QString path = QFileInfo(parsed.words.first()).absoluteFilePath();
    // The dialog, once it has opened (while it comes in it does not take keys yet).
    QPointer<QQuickItem> dialogItem;
    const bool open = co_await waitUntil(
        [&](const WindowView &view) {
            for (const ShownDialog &dialog : view.dialogs()) {
                const QObject *popup = fileDialogOf(dialog.item);
                if (popup && popup->property("opened").toBool()) {
                    dialogItem = dialog.item;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (!open || !dialogItem || !m_window) {
        QJsonObject failure = waitedFor(field(QStringLiteral("fileDialog"), true), timeoutMs);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("choose-file"), QStringLiteral("No file dialog is open"), failure);
        co_return;
    }
    // Guarded, as the program may destroy the dialog once a file is chosen; the closing test below
    // counts that as closed.
    QPointer<QObject> dialog = fileDialogOf(dialogItem);
    const QString title = dialog->property("title").toString();
    activate();
    // As a user does: Ctrl+L shows the location field (it toggles: only when hidden), the whole
    // path typed over what it holds, Return.
    QPointer<QQuickItem> location = locationFieldOf(dialogItem);
    if (location && !location->isVisible())
        QTest::keyClick(m_window, Qt::Key_L, Qt::ControlModifier);
    // Typing before the field has the focus would send the path's letters to another part of the
    // dialog, so visibility alone is not enough.
    const bool ready =
        co_await waitUntil([&](const WindowView &) { return location && location->isVisible() && location->hasActiveFocus(); }, timeoutMs);
    if (!ready || !m_window) {
        fail(QStringLiteral("choose-file"), QStringLiteral("The file dialog's location field did not take the focus"),
             field(QStringLiteral("saw"), screen()));
        co_return;
    }
    // The dialog may still set its own folder and suggested name into the field just after it
    // opens: the path is typed again until the field holds it and keeps it.
    bool typed = false;
    for (int attempt = 0; attempt < 5 && !typed && m_window && location; ++attempt) {
        // Selects what the field holds, so the first character replaces it and a new attempt does
        // not append to the last one.
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        for (const char32_t codePoint : path.toUcs4()) {
            if (!m_window)
                break;
            if (codePoint >= 0x20 && codePoint < 0x7f)
                QTest::keyClick(m_window, static_cast<char>(codePoint));
            else
                QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_unknown, QString::fromUcs4(&codePoint, 1), Qt::NoModifier);
        }
        const auto holdsPath = [&] { return location && location->property("text").toString() == path; };
        // A shorter limit than the command's, so that a lost attempt leaves time for the next.
        // Five attempts take at most about 5 x (2000 + 150) ms, and less with a small timeout=.
        typed = co_await waitUntil([&](const WindowView &) { return holdsPath(); }, std::min(timeoutMs, 2000));
        if (typed) {
            // A late reset of the field by the dialog shows within a few passes of the event loop.
            co_await QCoro::sleepFor(std::chrono::milliseconds(150));
            typed = holdsPath();
        }
    }
    if (!typed || !m_window) {
        QJsonObject failure = fields(QStringLiteral("dialog"), title, QStringLiteral("path"), path);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("choose-file"), QStringLiteral("The file dialog's location field did not keep the typed path"), failure);
        co_return;
    }
    QTest::keyClick(m_window, Qt::Key_Return);
    // Gone or hidden both mean closed. A dialog that stays has refused the path, for example
    // because it asks something first or the file does not exist.
    const bool closed = co_await waitUntil([&](const WindowView &) { return !dialog || !dialog->property("visible").toBool(); }, timeoutMs);
    if (!closed) {
        QJsonObject failure = fields(QStringLiteral("dialog"), title, QStringLiteral("path"), path);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("choose-file"), QStringLiteral("The file dialog did not take the path: it is still open"), failure);
        co_return;
    }
    QJsonObject chosen = fields(QStringLiteral("dialog"), title, QStringLiteral("path"), path);
    const QString selected = dialog ? dialog->property("selectedFile").toUrl().toLocalFile() : QString();
    chosen.insert(QStringLiteral("selected"), selected);
    // A closed dialog has not necessarily taken this file, so its choice is compared with the
    // path; the event carries both, in the failure as in the answer.
    if (QFileInfo(selected).absoluteFilePath() != path) {
        fail(QStringLiteral("choose-file"), QStringLiteral("The file dialog took another file than the typed path"), chosen);
        co_return;
    }
    answer(QStringLiteral("choose-file"), chosen);
}

QCoro::Task<> WindowDriver::waitRoute(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kTimeoutKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (parsed.words.size() != 1 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("wait-route"), parsed.error.isEmpty() ? QStringLiteral("Give the route") : parsed.error);
        co_return;
    }
    const QString route = parsed.words.first();
    // The whole route has to be equal, including what follows its name. It comes from the source
    // set by the owner; with no source it reads as empty.
    const bool reached = co_await waitUntil([&](const WindowView &) { return currentRoute() == route; }, timeoutMs);
    if (!reached) {
        QJsonObject failure = waitedFor(field(QStringLiteral("route"), route), timeoutMs);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("wait-route"), QStringLiteral("Timed out"), failure);
        co_return;
    }
    answer(QStringLiteral("wait-route"), field(QStringLiteral("route"), route));
}

QCoro::Task<> WindowDriver::waitChange(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kWaitChangeKeys));
    const Selector selector = Selector::from(parsed);
    // The first picture is the base and counts as no change, so the default of 2 needs at least
    // three drawings. Pictures A, B, B, C give 2 changes in 4 drawings.
    const int wanted = parsed.number(QStringLiteral("changes"), 2);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    if (wanted < 1 && parsed.error.isEmpty())
        parsed.error = QStringLiteral("changes= is at least 1");
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("wait-change"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    // The item is looked for again before every drawing: it may move (a list scrolls) meanwhile.
    QElapsedTimer timer;
    timer.start();
    QImage before;
    QJsonObject item;
    QString problem;
    int changes = 0;
    int drawings = 0;
    while (changes < wanted) {
        if (m_window) {
            const WindowView view(m_window);
            const int chosen = selector.choose(view, problem);
            if (chosen >= 0) {
                const ShownItem &shown = view.items().at(static_cast<std::size_t>(chosen));
                item = shown.toJson();
                // grabWindow gives the window in device pixels, so the item's rectangle is scaled
                // by the ratio before it is cut out, and it is clipped to the picture for an item
                // that is partly outside.
                const QImage drawn = m_window->grabWindow();
                const qreal ratio = drawn.devicePixelRatio();
                const QRect part =
                    QRectF(shown.rect.topLeft() * ratio, shown.rect.size() * ratio).toAlignedRect().intersected(drawn.rect());
                const QImage picture = drawn.copy(part);
                ++drawings;
                // A cut of another size differs as well, so an item that grows counts as changed.
                // While the item is not found, before keeps the last picture and the comparison
                // goes on from there.
                if (!before.isNull() && picture != before)
                    ++changes;
                before = picture;
            }
        }
        // The time is tested after the look, so the last one still counts, and a wait that is
        // satisfied skips the sleep.
        if (changes >= wanted || timer.elapsed() >= timeoutMs)
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(40));
    }
    QJsonObject out = fields(QStringLiteral("changes"), changes, QStringLiteral("drawings"), drawings);
    if (changes < wanted) {
        out.insert(QStringLiteral("waitedFor"), selector.toJson());
        out.insert(QStringLiteral("timeoutMs"), timeoutMs);
        if (!item.isEmpty())
            out.insert(QStringLiteral("item"), item);
        out.insert(QStringLiteral("saw"), screen());
        // An empty item means that the selector did not fit at any look, so its own problem is
        // told; otherwise the item was there and changed too seldom.
        fail(QStringLiteral("wait-change"), item.isEmpty() ? problem : QStringLiteral("Timed out"), out);
        co_return;
    }
    out.insert(QStringLiteral("item"), item);
    answer(QStringLiteral("wait-change"), out);
}

QCoro::Task<> WindowDriver::dump(QStringList)
{
    answer(QStringLiteral("dump"), field(QStringLiteral("screen"), screen()));
    // Nothing is awaited here; this statement is what makes the function a coroutine that returns
    // a finished task.
    co_return;
}

QCoro::Task<> WindowDriver::screenshot(QStringList arguments)
{
    if (arguments.size() != 1) {
        fail(QStringLiteral("screenshot"), QStringLiteral("Give the PNG file's path"));
        co_return;
    }
    if (!m_window) {
        fail(QStringLiteral("screenshot"), QStringLiteral("No window"));
        co_return;
    }
    const QString path = QFileInfo(arguments.first()).absoluteFilePath();
    const QImage image = m_window->grabWindow();
    // Written as PNG whatever the path's ending says, and an existing file is replaced.
    if (image.isNull() || !image.save(path, "PNG")) {
        fail(QStringLiteral("screenshot"), QStringLiteral("The window's picture could not be saved"), field(QStringLiteral("path"), path));
        co_return;
    }
    // The picture's size in device pixels: a window of 1280 x 720 at ratio 2 is reported as 2560 x
    // 1440, whereas resize speaks of 1280 x 720.
    QJsonObject shot = fields(QStringLiteral("width"), image.width(), QStringLiteral("height"), image.height());
    shot.insert(QStringLiteral("path"), path);
    answer(QStringLiteral("screenshot"), shot);
}

QCoro::Task<> WindowDriver::resize(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kTimeoutKeys));
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    bool widthOk = false;
    bool heightOk = false;
    // A missing word arrives as an empty text and fails the conversion, so too few words need no
    // test before this.
    const int width = parsed.words.value(0).toInt(&widthOk);
    const int height = parsed.words.value(1).toInt(&heightOk);
    if (parsed.words.size() != 2 || !widthOk || !heightOk || width <= 0 || height <= 0 || !parsed.error.isEmpty()) {
        fail(QStringLiteral("resize"), parsed.error.isEmpty() ? QStringLiteral("Give the width and the height") : parsed.error);
        co_return;
    }
    if (!m_window) {
        fail(QStringLiteral("resize"), QStringLiteral("No window"));
        co_return;
    }
    // The window keeps to its own minimum and maximum, as it does for a user's drag.
    const QSize wanted = QSize(width, height).expandedTo(m_window->minimumSize()).boundedTo(m_window->maximumSize());
    m_window->resize(wanted);
    // Resizing is a request to the window system and takes effect later. The wait is for the
    // clamped size: asked for 300 x 900 with a minimum of 800 x 600, it waits for 800 x 900, and
    // the answer gives the size that the window really has.
    const bool reached = co_await waitUntil([&](const WindowView &) { return m_window && m_window->size() == wanted; }, timeoutMs);
    if (!reached || !m_window) {
        fail(
            QStringLiteral("resize"), QStringLiteral("The window did not take the size"),
            fields(QStringLiteral("width"), m_window ? m_window->width() : 0, QStringLiteral("height"), m_window ? m_window->height() : 0));
        co_return;
    }
    answer(QStringLiteral("resize"), fields(QStringLiteral("width"), m_window->width(), QStringLiteral("height"), m_window->height()));
}

} // namespace tolvic::driver

namespace tolvic::driver {

QCoro::Task<> WindowDriver::read(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kReadKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    QStringList names = parsed.options.values(QStringLiteral("property"));
    std::reverse(names.begin(), names.end()); // QMultiMap gives the last inserted first
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty() || names.isEmpty()) {
        fail(QStringLiteral("read"),
             parsed.error.isEmpty() ? QStringLiteral("Give the item and property=NAME for each property") : parsed.error);
        co_return;
    }
    const std::optional<Found> found = co_await find(QStringLiteral("read"), selector, false, timeoutMs);
    if (!found || !found->item.item)
        co_return;
    QJsonObject values;
    for (const QString &name : names) {
        // One missing property fails the whole command, with the first in the order given named in
        // the message. The values read up to then are not reported.
        const std::optional<QJsonValue> value = propertyValue(found->item.item, name);
        if (!value) {
            fail(QStringLiteral("read"),
                 QStringLiteral("The item (%1) has no property %2")
                     .arg(QString::fromLatin1(found->item.item->metaObject()->className()), name),
                 field(QStringLiteral("item"), found->item.toJson()));
            co_return;
        }
        values.insert(name, *value);
    }
    answer(QStringLiteral("read"), fields(QStringLiteral("item"), found->item.toJson(), QStringLiteral("properties"), values));
}

QCoro::Task<> WindowDriver::waitProperty(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kWaitPropertyKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    const QString name = parsed.option(QStringLiteral("property"));
    QString test;
    for (const char *key : {"equals", "not", "above", "below"}) {
        // The first condition found sets test to its key, and a further one turns it into
        // "several", which is refused below like none at all. So exactly one of the four is in
        // force after the parsing.
        if (parsed.has(QString::fromLatin1(key)))
            test = test.isEmpty() ? QString::fromLatin1(key) : QStringLiteral("several");
    }
    const QString operand = test.isEmpty() || test == QLatin1String("several") ? QString() : parsed.option(test);
    bool numeric = false;
    const double bound = operand.toDouble(&numeric);
    if (test.isEmpty() || test == QLatin1String("several"))
        parsed.error = QStringLiteral("Give one condition: equals=, not=, above= or below=");
    else if ((test == QLatin1String("above") || test == QLatin1String("below")) && !numeric)
        parsed.error = QStringLiteral("%1= takes a number").arg(test);
    if (name.isEmpty() && parsed.error.isEmpty())
        parsed.error = QStringLiteral("Give the property with property=NAME");
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("wait-property"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    const auto holds = [&](const QJsonValue &value) {
        if (test == QLatin1String("equals"))
            return readsAs(value, operand);
        if (test == QLatin1String("not"))
            return !readsAs(value, operand);
        // above= and below= ask for a number: while the property holds something else, the
        // condition is unmet and the wait goes on. The bound itself does not count, so above=5
        // needs more than 5. not=, in contrast, also holds for a value of another type.
        if (!value.isDouble())
            return false;
        return test == QLatin1String("above") ? value.toDouble() > bound : value.toDouble() < bound;
    };
    QString problem;
    QJsonObject item;
    // Undefined stands for no value read yet and keeps apart from null, which a property may
    // really hold; the failure leaves "last" out in that case.
    QJsonValue last = QJsonValue(QJsonValue::Undefined);
    bool missing = false;
    const bool reached = co_await waitUntil(
        [&](const WindowView &view) {
            const int chosen = chooseOne(view, selector, false, problem);
            if (chosen < 0)
                return false;
            const ShownItem &shown = view.items().at(static_cast<std::size_t>(chosen));
            item = shown.toJson();
            const std::optional<QJsonValue> value = propertyValue(shown.item, name);
            if (!value) {
                // Returns true to end the wait at once, as the item's class will not gain the
                // property by waiting. missing then turns this into a failure after the wait.
                missing = true;
                problem = QStringLiteral("The item (%1) has no property %2")
                              .arg(QString::fromLatin1(shown.item->metaObject()->className()), name);
                return true;
            }
            last = *value;
            // Set ahead of the test, so that if this was the last look, the message says that time
            // ran out and not what an earlier look had missed.
            problem = QStringLiteral("Timed out");
            return holds(*value);
        },
        timeoutMs);
    QJsonObject what = selector.toJson();
    what.insert(QStringLiteral("property"), name);
    what.insert(test, operand);
    if (!reached || missing) {
        QJsonObject failure = waitedFor(what, timeoutMs);
        if (!last.isUndefined())
            failure.insert(QStringLiteral("last"), last);
        if (!item.isEmpty())
            failure.insert(QStringLiteral("item"), item);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("wait-property"), problem, failure);
        co_return;
    }
    QJsonObject out = fields(QStringLiteral("item"), item, QStringLiteral("property"), name);
    out.insert(QStringLiteral("value"), last);
    answer(QStringLiteral("wait-property"), out);
}

QCoro::Task<> WindowDriver::color(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kColorKeys));
    const Selector selector = Selector::from(parsed);
    const int timeoutMs = parsed.number(QStringLiteral("timeout"), m_defaultTimeoutMs);
    // The default lets a channel differ by up to 24 of 255, which leaves room for smoothing and
    // slight blending.
    const int tolerance = parsed.number(QStringLiteral("tolerance"), 24);
    std::optional<QColor> wanted;
    if (parsed.has(QStringLiteral("near"))) {
        const QColor near = QColor::fromString(parsed.option(QStringLiteral("near")));
        if (near.isValid())
            wanted = near;
        else
            parsed.error = QStringLiteral("near= takes a colour (#rrggbb)");
    }
    if (tolerance < 0 || tolerance > 255)
        parsed.error = QStringLiteral("tolerance= is 0 to 255");
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("color"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    QString problem;
    QJsonObject item;
    std::optional<QColor> seen;
    // Without near= the first look answers; with it, the look is repeated until the colour is there.
    const bool reached = co_await waitUntil(
        [&](const WindowView &view) {
            const int chosen = chooseOne(view, selector, false, problem);
            if (chosen < 0)
                return false;
            const ShownItem &shown = view.items().at(static_cast<std::size_t>(chosen));
            item = shown.toJson();
            // Draws the window anew at each look, so the colour belongs to the same moment as the
            // item's rectangle in this view.
            seen = middleColor(m_window->grabWindow(), shown.rect);
            // Looked for again and not failed at once: an item that is scrolled or faded in may
            // soon show enough of its middle.
            if (!seen) {
                problem = QStringLiteral("The item shows too little of itself");
                return false;
            }
            problem = QStringLiteral("Timed out");
            return !wanted || colorDistance(*seen, *wanted) <= tolerance;
        },
        timeoutMs);
    if (!reached) {
        QJsonObject what = selector.toJson();
        if (wanted)
            what.insert(QStringLiteral("near"), wanted->name());
        QJsonObject failure = waitedFor(what, timeoutMs);
        // The colour last seen goes into the failure next to the wanted one, so a tolerance that
        // was just missed can be told from a quite different colour.
        if (seen)
            failure.insert(QStringLiteral("color"), seen->name());
        if (!item.isEmpty())
            failure.insert(QStringLiteral("item"), item);
        failure.insert(QStringLiteral("saw"), screen());
        fail(QStringLiteral("color"), problem, failure);
        co_return;
    }
    answer(QStringLiteral("color"), fields(QStringLiteral("item"), item, QStringLiteral("color"), seen->name()));
}

QCoro::Task<> WindowDriver::openedUrls(QStringList arguments)
{
    Arguments parsed(arguments, keysOf(kOpenedUrlsKeys));
    const bool clear = parsed.number(QStringLiteral("clear"), 0) != 0;
    if (!parsed.error.isEmpty() || !parsed.words.isEmpty()) {
        fail(QStringLiteral("opened-urls"),
             parsed.error.isEmpty() ? QStringLiteral("Unexpected words: ") + parsed.words.join(u' ') : parsed.error);
        co_return;
    }
    // Refused, because an empty list would otherwise look as if the program had opened nothing.
    if (!m_capturing) {
        fail(QStringLiteral("opened-urls"), QStringLiteral("No URL handler is installed"));
        co_return;
    }
    // Copied before the clearing, so the answer still holds what clear=1 removes. Without clear=
    // the list goes on growing from one command to the next.
    const QJsonArray urls = jsonTexts(m_openedUrls);
    if (clear)
        m_openedUrls.clear();
    answer(QStringLiteral("opened-urls"), field(QStringLiteral("urls"), urls));
}

} // namespace tolvic::driver
