/*
 * Finds viewable windows on the X server by title and asks one to close, over the xcb connection
 * that Qt already holds. The search walks the direct children of each screen's root window and
 * waits for the server's reply at each query. The ids it returns are what askX11WindowToClose
 * takes. Without an X11 connection both return at once.
 */
#include "other_windows.h"

#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvic::driver {

namespace {

// xcb allocates its replies with malloc, so they are given back with free, not delete.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template<typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Borrowed from Qt, which owns it: it must not be disconnected here.
xcb_connection_t *connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

QString textProperty(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    // xcb counts the length in 32-bit units, so 1024 reads up to 4096 bytes of the title.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return QString();
    const int length = xcb_get_property_value_length(reply.get());
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
}

} // namespace

std::vector<std::uint32_t> shownX11WindowsTitled(const QString &title)
{
    std::vector<std::uint32_t> found;
    xcb_connection_t *c = connection();
    if (!c)
        return found;
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    for (xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c)); screens.rem; xcb_screen_next(&screens)) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screens.data->root), nullptr));
        if (!tree)
            continue;
        // The array lies inside the reply, so tree has to outlive the loop.
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            // The UTF-8 title comes first; the older WM_NAME is read when that one is absent or
            // empty.
            QString name = netName != XCB_ATOM_NONE ? textProperty(c, children[i], netName, utf8) : QString();
            if (name.isEmpty())
                name = textProperty(c, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            if (name == title)
                found.push_back(children[i]);
        }
    }
    return found;
}

bool askX11WindowToClose(std::uint32_t window)
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    // Format 32 makes the receiver read the data as 32-bit values, which is why data32 is filled
    // below.
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With no event mask the event goes to the client that made the window.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    return xcb_flush(c) > 0;
}

} // namespace tolvic::driver
