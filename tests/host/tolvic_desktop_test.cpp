/*
 * Runs the built desktop program as a child process and judges it from outside, through X11 and
 * its exit status. The first test starts a private Xvfb server, points the program at it through
 * environment variables, polls until its window is mapped, opaque and drawn, then sends the close
 * message and waits for the process to end. The second test starts the program with no usable
 * display and checks its error output and status. The X helpers share one connection owned by the
 * display object, which has to start successfully before anything asks it for a connection or root
 * window.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

// The program itself on an X server of its own (Xvfb): its window appears at 1280 x 720 once
// drawn, and closing it the way a window manager does ends the process with status 0.
namespace {

// XCB hands out replies allocated with malloc, and the caller has to release them with free rather
// than delete, hence the deleter. A failed request gives a null reply, which this pointer holds
// without calling free.
template<typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template<typename T>
XcbReply<T> own(T *reply)
{
    return XcbReply<T>(reply, &std::free);
}

// The 0 is only_if_exists: the server creates an atom it doesn't know yet, so XCB_ATOM_NONE comes
// back only when the request itself fails.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    auto reply = own(xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads at most 1024 units of four bytes, so 4096 bytes. A failed request, a property that isn't
// set (format 0) and a property with no content all give an empty array, and callers can't tell
// them apart.
QByteArray property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t atom)
{
    auto reply =
        own(xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!reply || reply->format == 0)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
}

// Owns both the server process and the connection to it. connection() and root() are usable only
// after start() has returned true; before that the connection is null.
class XvfbDisplay {
public:
    bool start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return false;
        // A lock file or a socket marks a display number as taken, so those numbers are passed
        // over. With :140 and :141 in use, the first attempt is :142.
        for (int number = 140; number < 200; ++number) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
                || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
                continue;
            m_name = QStringLiteral(":%1").arg(number);
            m_server.start(xvfb, {m_name, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                                  QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            // This reports only that the process was launched. The server may not listen yet,
            // which is why connecting is retried below for up to ten seconds.
            if (!m_server.waitForStarted(5000))
                continue;
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 10000 && m_server.state() == QProcess::Running) {
                m_connection = xcb_connect(m_name.toLatin1().constData(), nullptr);
                // xcb_connect never returns null: a failed attempt still gives an object that
                // carries the error and has to be released with xcb_disconnect before the next
                // try.
                if (!xcb_connection_has_error(m_connection))
                    return true;
                xcb_disconnect(m_connection);
                m_connection = nullptr;
                QThread::msleep(100);
            }
            // The same QProcess is started again for the next number, and it can't start while its
            // previous process still runs, so the end is awaited here.
            m_server.kill();
            m_server.waitForFinished();
        }
        return false;
    }

    // The connection is closed while its server still runs. The server then gets five seconds to
    // end by itself before it is killed, so no Xvfb outlives the test.
    ~XvfbDisplay()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000)) {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
    }

    const QString &name() const { return m_name; }
    xcb_connection_t *connection() const { return m_connection; }
    // Takes the first screen, the one given as screen 0 on the command line. Dereferences the
    // setup of the connection, so start() must have succeeded.
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }

private:
    QProcess m_server;
    QString m_name;
    xcb_connection_t *m_connection = nullptr;
};

// The mapped top-level window titled `title`.
std::optional<xcb_window_t> findWindow(xcb_connection_t *connection, xcb_window_t root, const QByteArray &title)
{
    // Looks at direct children of the root only. That is enough because no window manager runs on
    // this server to put the window inside a frame of its own.
    auto tree = own(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attributes = own(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr));
        // A window can vanish between the tree query and this one, which gives a null reply.
        // Viewable also demands that all ancestors are mapped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        if (property(connection, children[i], XCB_ATOM_WM_NAME) == title)
            return children[i];
    }
    return std::nullopt;
}

} // namespace

TEST(TolvicDesktop, ShowsItsDrawnWindowAndEndsWithStatusZeroWhenClosed)
{
    XvfbDisplay display;
    // A machine without Xvfb skips the test instead of failing it.
    if (!display.start())
        GTEST_SKIP() << "no Xvfb to run the program on";
    xcb_connection_t *x = display.connection();

    // Declared after the display, so it is destroyed first: when an assertion leaves the test
    // early, the program is killed before its X server goes away.
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    // Both settings keep Qt on the private server; with a Wayland display left in the environment,
    // a program might open its window in the developer's own session.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Leaks inside the system's D-Bus and graphics libraries at exit are not the program's.
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Sanitizer options are separated by colons and a later one overrides an earlier one, so
    // appending wins: "verbosity=1" becomes "verbosity=1:detect_leaks=0".
    environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizerOptions.isEmpty() ? QStringLiteral("detect_leaks=0")
                                                                                  : sanitizerOptions + QStringLiteral(":detect_leaks=0"));
    // A home of its own: the program keeps its preferences and keys there.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    environment.insert(QStringLiteral("HOME"), home.path());
    // The XDG directories take precedence over HOME when set, so the temporary home takes effect
    // only once they are gone.
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS"})
        environment.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TOLVIC_DESKTOP_BINARY), {QStringLiteral("Grüße"), QStringLiteral("東京 😀")});
    ASSERT_TRUE(program.waitForStarted(10000));

    // Shown means mapped and fully opaque: the window stays see-through until its first frame.
    const xcb_atom_t opacity = internAtom(x, "_NET_WM_WINDOW_OPACITY");
    std::optional<xcb_window_t> window;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && program.state() == QProcess::Running) {
        window = findWindow(x, display.root(), "TolvicDesktop");
        if (window) {
            const QByteArray value = property(x, *window, opacity);
            // Opacity is one 32-bit value, and 0xffffffff means fully opaque. All four bytes are
            // equal then, so byte order doesn't matter. A missing property also counts as opaque,
            // as X11 compositors treat it.
            if (value.isEmpty() || value == QByteArray(4, '\xff'))
                break;
        }
        // Forgets a window that is still see-through, so that running out of time leaves no value
        // and the assertion below fails.
        window.reset();
        QThread::msleep(100);
    }
    ASSERT_TRUE(window.has_value()) << "no drawn window titled TolvicDesktop";

    auto geometry = own(xcb_get_geometry_reply(x, xcb_get_geometry(x, *window), nullptr));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 720);

    // Grab what the window shows until its first frames have landed (more than a few colours).
    QImage shot;
    QSet<QRgb> colours;
    timer.restart();
    do {
        // ~0u asks for all colour planes. The assertion inside the loop covers a window that has
        // disappeared meanwhile, for which the server returns an error and the reply is null.
        auto image = own(xcb_get_image_reply(
            x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, *window, 0, 0, geometry->width, geometry->height, ~0u), nullptr));
        ASSERT_TRUE(image);
        // QImage only wraps the reply's memory, which is freed at the end of this pass; copy()
        // gives the picture its own pixels, as it is still needed after the loop.
        shot = QImage(xcb_get_image_data(image.get()), geometry->width, geometry->height, QImage::Format_RGB32).copy();
        colours.clear();
        // Every fourth pixel in both directions is enough: 320 x 180, or 57600 samples of a 1280 x
        // 720 window. The mask drops the unused top byte, which would otherwise make equal colours
        // differ.
        for (int y = 0; y < shot.height(); y += 4) {
            for (int x0 = 0; x0 < shot.width(); x0 += 4)
                colours.insert(shot.pixel(x0, y) & 0xffffff);
        }
        if (colours.size() > 3)
            break;
        QThread::msleep(100);
    } while (timer.elapsed() < 60000 && program.state() == QProcess::Running);
    EXPECT_GT(colours.size(), 3) << "the window shows nothing drawn (" << colours.size() << " colours after " << timer.elapsed() << " ms)";
    const QString file = QDir::current().absoluteFilePath(QStringLiteral("tolvic_desktop_xvfb.png"));
    // The check above doesn't end the test, so the picture is saved for a blank window too and can
    // be looked at after a failure.
    shot.save(file);
    std::printf("screenshot: %s\n", qPrintable(file));

    const xcb_atom_t protocols = internAtom(x, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internAtom(x, "WM_DELETE_WINDOW");
    // The ICCCM close request: a client message of type WM_PROTOCOLS whose first word is
    // WM_DELETE_WINDOW and whose second is a timestamp. It asks the program to close the window,
    // whereas destroying the window from here would bypass its own shutdown.
    xcb_client_message_event_t close = {};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = *window;
    close.type = protocols;
    close.data.data32[0] = deleteWindow;
    close.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. XCB only buffers the request, so without the flush the wait below could run out with
    // nothing sent.
    xcb_send_event(x, 0, *window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&close));
    xcb_flush(x);

    ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not end after its window was closed";
    // The exit code means something only after a normal exit, so a crash is ruled out separately.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// Without a display the program says in one line that it needs a graphical session and ends
// with status 1 (instead of Qt's page about platform plug-ins and an abort).
TEST(TolvicDesktop, WithoutADisplayItSaysSoInOneLine)
{
    // A null display or platform leaves that variable unset. The second case names the platform,
    // so the program gets as far as trying to connect and fails there.
    const struct {
        const char *what;
        const char *display;
        const char *platform;
    } cases[] = {
        {"no display at all", nullptr, nullptr},
        {"a display nobody serves", ":4187", "xcb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Skipping the colon turns ":4187" into the socket path /tmp/.X11-unix/X4187.
        if (c.display && QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(c.display + 1)))
            continue; // someone serves it after all
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Anything inherited from a desktop session could lead the program to a working display,
        // so all four go before the case adds its own.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        if (c.display)
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        if (c.platform)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        environment.insert(QStringLiteral("HOME"), home.path());
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(TOLVIC_DESKTOP_BINARY), QStringList{});
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(program.waitForFinished(60000)) << "the program did not end";
        // Trimming removes the line's own ending, so any newline still found below separates two
        // lines of text.
        const QByteArray error = program.readAllStandardError().trimmed();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << error.toStdString();
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_TRUE(error.contains("needs a graphical session")) << error.toStdString();
        EXPECT_FALSE(error.contains('\n')) << "more than one line: " << error.toStdString();
        EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    }
}
