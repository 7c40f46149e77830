// The call window as it opens: the helper (tolvic_call_window, Qt WebEngine) on an X server of the
// test's own, its window made hidden with a page that has not drawn yet (the page's server never
// answers), then shown, as when a call is accepted before its page had drawn. What the X server
// shows of the window from its first painted frame on is read back: the call page is dark, and the
// window shows its colour, never a white one, until the page draws.
#include "xvfb_server.h"

#include "support/run_task.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic::test {
namespace {

constexpr int kWaitMs = 120000;
const QString kTitle = QStringLiteral("Tolvic Call");

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template<typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// A connection to the test's X server that reads what it shows of a window.
class XDisplay {
public:
    explicit XDisplay(const QString &display)
        : m_connection(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {
    }
    ~XDisplay() { xcb_disconnect(m_connection); }
    bool connected() const { return xcb_connection_has_error(m_connection) == 0; }

    // The shown top-level window of that title, if there is one.
    std::optional<xcb_window_t> shownWindow(const QString &title) const
    {
        const xcb_atom_t netName = atom("_NET_WM_NAME");
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, screen->root), nullptr));
        if (!tree)
            return std::nullopt;
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            Reply<xcb_get_property_reply_t> name(
                xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, children[i], netName, utf8, 0, 256), nullptr));
            if (name
                && QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(name.get())),
                                     xcb_get_property_value_length(name.get()))
                       == title)
                return children[i];
        }
        return std::nullopt;
    }

    // How many of the window's pixels show each colour (24-bit RGB), the middle 80 % of it.
    std::vector<std::pair<QRgb, int>> colours(xcb_window_t window) const
    {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (!geometry || geometry->width < 10 || geometry->height < 10)
            return {};
        const int left = geometry->width / 10;
        const int top = geometry->height / 10;
        const int width = geometry->width * 8 / 10;
        const int height = geometry->height * 8 / 10;
        Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(m_connection,
                                xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(left), std::int16_t(top),
                                              std::uint16_t(width), std::uint16_t(height), ~0u),
                                nullptr));
        // 24-bit depth comes as 32 bits a pixel, blue first.
        if (!image || image->depth != 24 || xcb_get_image_data_length(image.get()) < width * height * 4)
            return {};
        const auto *data = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image.get()));
        std::vector<std::pair<QRgb, int>> counts;
        for (int i = 0; i < width * height; ++i) {
            const QRgb pixel = data[i] & 0xffffffu;
            auto it = std::find_if(counts.begin(), counts.end(), [pixel](const auto &entry) { return entry.first == pixel; });
            if (it == counts.end())
                counts.emplace_back(pixel, 1);
            else
                ++it->second;
            if (counts.size() > 64)
                break;
        }
        return counts;
    }

private:
    xcb_atom_t atom(const char *name) const
    {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_ATOM_NONE;
    }

    xcb_connection_t *m_connection;
};

double luminance(QRgb pixel)
{
    return QColor(pixel).lightnessF();
}

TEST(CallWindowOpeningTest, TheWindowOpensInThePagesDarkColourNotWhite)
{
    QString noServer;
    driver::XvfbServer xvfb;
    if (!xvfb.start(800, 600, kWaitMs, noServer))
        GTEST_SKIP() << qPrintable(noServer);
    XDisplay display(xvfb.display());
    ASSERT_TRUE(display.connected());

    // A page server that takes the request and never answers: the page stays undrawn.
    QTcpServer held;
    std::vector<std::unique_ptr<QTcpSocket>> waiting;
    QObject::connect(&held, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = held.nextPendingConnection())
            waiting.emplace_back(socket);
    });
    ASSERT_TRUE(held.listen(QHostAddress::LocalHost));

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), xvfb.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(TOLVIC_CALL_WINDOW), {});
    ASSERT_TRUE(helper.waitForStarted(kWaitMs));
    QByteArray answers;
    QObject::connect(&helper, &QProcess::readyReadStandardOutput, [&] { answers += helper.readAllStandardOutput(); });
    const auto send = [&](const QJsonObject &message) {
        helper.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        const QByteArray reply = "\"id\":" + QByteArray::number(message.value(QStringLiteral("id")).toInt());
        return processEventsUntil([&] { return answers.contains(reply); }, kWaitMs);
    };
    ASSERT_TRUE(send(QJsonObject{{QStringLiteral("op"), QStringLiteral("create")},
                                 {QStringLiteral("id"), 1},
                                 {QStringLiteral("title"), kTitle},
                                 {QStringLiteral("width"), 640},
                                 {QStringLiteral("height"), 480},
                                 {QStringLiteral("hidden"), true}}));
    ASSERT_TRUE(send(QJsonObject{{QStringLiteral("op"), QStringLiteral("launch")},
                                 {QStringLiteral("id"), 2},
                                 {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/call/index.html").arg(held.serverPort())}}));
    ASSERT_TRUE(processEventsUntil([&] { return !waiting.empty(); }, kWaitMs)) << "the page is never asked for";
    ASSERT_TRUE(send(QJsonObject{{QStringLiteral("op"), QStringLiteral("show")}, {QStringLiteral("id"), 3}}));

    // From the first frame that paints the window whole (one colour; the X server's own black
    // before that) on, every frame read back is dark.
    std::vector<std::pair<QRgb, int>> shown;
    const bool painted = processEventsUntil(
        [&] {
            const std::optional<xcb_window_t> window = display.shownWindow(kTitle);
            shown = window ? display.colours(*window) : std::vector<std::pair<QRgb, int>>();
            return shown.size() == 1 && shown.front().first != 0;
        },
        kWaitMs);
    ASSERT_TRUE(painted) << shown.size() << " colours";
    EXPECT_LT(luminance(shown.front().first), 0.2) << "the window opens in " << qPrintable(QColor(shown.front().first).name());
    for (int i = 0; i < 10; ++i) {
        drainEvents(5);
        const std::optional<xcb_window_t> window = display.shownWindow(kTitle);
        ASSERT_TRUE(window);
        for (const auto &[pixel, count] : display.colours(*window))
            EXPECT_LT(luminance(pixel), 0.2) << count << " pixels in " << qPrintable(QColor(pixel).name());
    }

    helper.closeWriteChannel();
    if (!helper.waitForFinished(kWaitMs))
        helper.kill();
}

} // namespace
} // namespace tolvic::test
