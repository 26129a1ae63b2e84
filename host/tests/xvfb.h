/*
 * Looks at and acts on the windows of a display over an XCB connection of its own. Each query
 * sends its request, waits for the reply, frees it and turns a missing reply into an empty result,
 * so a window that vanishes midway does not stop a test. Lookup by name builds on the walk over
 * the root's children, and reading pixels builds on the geometry. The calls that change something
 * end in a round trip, so the server has processed them before the test goes on.
 */
#pragma once
// Test helpers for the host under a real X server (testsupport's Xvfb) and
// an XCB view of its windows (no window manager runs, so what the host asks
// for is exactly what the server does).
#include <xcb/xcb.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QString>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/xvfb_server.h"

namespace kavro::test {

class XView {
public:
    explicit XView(const QString& display) {
        connection_ = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        // xcb_connect returns an object even when it fails, so this check is what finds the
        // failure, and it has to come before the setup is read.
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X connection");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XView() { xcb_disconnect(connection_); }
    // The object owns its connection; a copy would disconnect it a second time.
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    // Mapped top-level windows, bottom of the stack first.
    std::vector<xcb_window_t> mappedTopLevels() {
        std::vector<xcb_window_t> result;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree) return result;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes =
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            // The window may be gone since the tree was read, which leaves no attributes. Viewable
            // means that its ancestors are mapped as well.
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) result.push_back(children[i]);
            std::free(attributes);
        }
        std::free(tree);
        return result;
    }
    // Matches the whole title exactly and keeps the stacking order, bottom first.
    std::vector<xcb_window_t> windowsNamed(const QString& name) {
        std::vector<xcb_window_t> result;
        for (xcb_window_t w : mappedTopLevels())
            if (title(w) == name) result.push_back(w);
        return result;
    }
    // The one mapped window named `name`, once it appears.
    std::optional<xcb_window_t> waitForWindow(const QString& name, int timeoutMs = 10000) {
        // Polls every 20 ms. If several windows share the name, the lowest in the stack is
        // returned; a timeout of 0 returns none without looking.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            const auto found = windowsNamed(name);
            if (!found.empty()) return found.front();
            QThread::msleep(20);
        }
        return std::nullopt;
    }
    QString title(xcb_window_t window) {
        // The length counts 32-bit units, so at most 256 × 4 = 1024 bytes of title are read. A
        // window without the property reads as an empty title.
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr);
        QString text;
        if (reply) text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                           xcb_get_property_value_length(reply));
        std::free(reply);
        return text;
    }
    // The window's area in root coordinates.
    QRect geometry(xcb_window_t window) {
        // The geometry's own position is relative to the parent, so the window's origin (0, 0) is
        // translated to the root for the position, and only the size is taken from here. If either
        // reply is missing the result is a null rectangle.
        auto* g = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        auto* t = xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0),
                                                  nullptr);
        QRect rect;
        if (g && t) rect = QRect(t->dst_x, t->dst_y, g->width, g->height);
        std::free(g);
        std::free(t);
        return rect;
    }
    // The smallest size the window asks the window manager for (its
    // WM_NORMAL_HINTS), or none when it sets no minimum.
    std::optional<QSize> minimumSize(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, atom("WM_NORMAL_HINTS"), XCB_GET_PROPERTY_TYPE_ANY, 0, 18),
            nullptr);
        std::optional<QSize> size;
        constexpr uint32_t kMinimumSizeGiven = 1u << 4;
        // Word 0 holds the flags, words 5 and 6 the minimum width and height, so 7 words or 28
        // bytes have to be there before they are read.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 7 * 4) {
            const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            if (hints[0] & kMinimumSizeGiven) size = QSize(int(hints[5]), int(hints[6]));
        }
        std::free(reply);
        return size;
    }
    // What the window shows, as the screen shows it.
    QImage image(xcb_window_t window) {
        const QRect area = geometry(window);
        // The server refuses this for a window that is not viewable or reaches off the screen; the
        // reply is then missing and the picture stays null.
        auto* reply = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                                        uint16_t(area.width()), uint16_t(area.height()), ~0u),
                                          nullptr);
        // A QImage built over the reply's bytes does not own them, so it is copied before the
        // reply is freed. The length check guards that read: 800 × 600 needs 1,920,000 bytes.
        QImage picture;
        // A 24-bit screen keeps 32 bits a pixel, blue first.
        if (reply && reply->depth == 24 &&
            xcb_get_image_data_length(reply) >= area.width() * area.height() * 4)
            picture = QImage(xcb_get_image_data(reply), area.width(), area.height(), QImage::Format_RGB32).copy();
        std::free(reply);
        return picture;
    }
    xcb_window_t inputFocus() {
        // The answer can also be XCB_NONE or the pointer-root value, neither of which is a window.
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }
    // Another application's window, mapped on top and given the focus.
    xcb_window_t openCompetitor() {
        const xcb_window_t window = xcb_generate_id(connection_);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection_, window);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Has to follow the mapping, since the server refuses focus to a window that is not
        // viewable.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        roundTrip();
        // Nothing destroys the window here; the server removes it when this connection closes.
        return window;
    }
    // What a window manager sends when the user closes a window.
    void requestClose(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        // Makes the receiver read the data as 32-bit values, which is how the atom and the time
        // are stored below.
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        roundTrip();
    }

private:
    // The server handles one connection's requests in order, so a reply to this harmless query
    // shows that the earlier ones are done. Waiting for it also flushes the output buffer.
    void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    // The 0 asks the server to create the atom if it does not exist yet; XCB_NONE is left for a
    // failed request.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name),
                                            nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

}  // namespace kavro::test
