/*
 * Talks to the X server over the toolkit's own xcb connection to learn and set where a top-level
 * window and its frame are. serverWindowFrame makes the object when the program runs on X11 and
 * the window exists there. Before mapping, frameBeforeMapping asks the window manager for the
 * frame and polls for the answer; afterwards current reads the real state and ask requests a new
 * rectangle. Sizes cross between the server's pixels and the toolkit's scaled ones in extents,
 * fromNative and toNative.
 */
#include "window_frame.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// How long a manager that says it answers frame requests gets for its answer
// before the window is shown without it, and how often it is looked for.
constexpr int kFrameAnswerMilliseconds = 2000;
constexpr int kFrameAnswerPollMilliseconds = 2;

// Replies from xcb are allocated with malloc, so they are released with free on every way out; a
// null reply can be wrapped too.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> own(T *reply) { return Reply<T>(reply, &std::free); }

class X11WindowFrame final : public WindowFrame {
public:
    X11WindowFrame(QWindow *window, xcb_connection_t *connection, xcb_window_t id, xcb_window_t root)
        : _window(window), _connection(connection), _id(id), _root(root)
    {
        // The three requests go out before the first answer is awaited, so the names cost about
        // one round trip instead of three.
        const xcb_intern_atom_cookie_t extents = intern("_NET_FRAME_EXTENTS");
        const xcb_intern_atom_cookie_t request = intern("_NET_REQUEST_FRAME_EXTENTS");
        const xcb_intern_atom_cookie_t supported = intern("_NET_SUPPORTED");
        _extentsAtom = atom(extents);
        _requestAtom = atom(request);
        _supportedAtom = atom(supported);
    }

    std::optional<QMargins> frameBeforeMapping() override
    {
        // A manager that does not list the request among its supported names may not answer it, so
        // the wait is spared.
        if (!_extentsAtom || !_requestAtom || !managerSupports(_requestAtom))
            return std::nullopt;
        xcb_client_message_event_t message;
        // Cleared as a whole because the data fields, which are not filled in below, are sent too.
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = _id;
        message.type = _requestAtom;
        // Goes to the root window with the substructure masks, since that is where a window
        // manager listens for requests about its clients.
        xcb_send_event(_connection, 0, _root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(_connection);
        // The answer is a property the manager sets on the window; the
        // toolkit reads this connection's events, so the property is read.
        const QDeadlineTimer deadline(kFrameAnswerMilliseconds);
        // The property is read before the deadline is tested, so it is looked at least once. The
        // sleep blocks the calling thread, for about two seconds at worst.
        for (;;) {
            if (std::optional<QMargins> margins = extents())
                return margins;
            if (deadline.hasExpired())
                return std::nullopt;
            QThread::msleep(kFrameAnswerPollMilliseconds);
        }
    }

    std::optional<WindowFrameReading> current() override
    {
        // The requests are sent together and answered afterwards, which saves round trips and
        // keeps the readings close in time.
        const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(_connection, _id);
        const xcb_translate_coordinates_cookie_t positionCookie = xcb_translate_coordinates(_connection, _id, _root, 0, 0);
        const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(_connection, _id);
        const std::optional<QMargins> margins = extents();
        const auto geometry = own(xcb_get_geometry_reply(_connection, geometryCookie, nullptr));
        const auto position = own(xcb_translate_coordinates_reply(_connection, positionCookie, nullptr));
        const auto attributes = own(xcb_get_window_attributes_reply(_connection, attributesCookie, nullptr));
        // Tested after all replies are fetched, so none stays queued on the connection.
        if (!margins || !geometry || !position || !attributes)
            return std::nullopt;
        WindowFrameReading reading;
        // The geometry reply gives a position relative to the parent, which can be the manager's
        // frame. Translating the window's corner to the root gives its place on the screen.
        reading.window = fromNative(QRect(position->dst_x, position->dst_y, geometry->width, geometry->height));
        reading.margins = *margins;
        // Viewable means that the window and all its ancestors are mapped, so a window inside an
        // unmapped frame gives false.
        reading.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        return reading;
    }

    void ask(QRect window) override
    {
        const QRect native = toNative(window);
        // X11 refuses a width or height of zero, so each is at least 1. Negative positions keep
        // their bits in the unsigned values.
        const uint32_t values[] = {uint32_t(native.x()), uint32_t(native.y()), uint32_t(qMax(1, native.width())),
                                   uint32_t(qMax(1, native.height()))};
        xcb_configure_window(_connection, _id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH
                                 | XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        // No reply is awaited here, so without the flush the request could stay in the local
        // buffer.
        xcb_flush(_connection);
    }

private:
    xcb_intern_atom_cookie_t intern(const char *name)
    {
        return xcb_intern_atom(_connection, 0, uint16_t(std::strlen(name)), name);
    }

    xcb_atom_t atom(xcb_intern_atom_cookie_t cookie)
    {
        const auto reply = own(xcb_intern_atom_reply(_connection, cookie, nullptr));
        // A failed lookup becomes XCB_ATOM_NONE, which frameBeforeMapping tests before it uses the
        // names.
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    bool managerSupports(xcb_atom_t wanted)
    {
        const auto reply = own(xcb_get_property_reply(
            _connection, xcb_get_property(_connection, 0, _root, _supportedAtom, XCB_ATOM_ATOM, 0, 4096), nullptr));
        if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32)
            return false;
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        // The length is in bytes: 40 bytes are 10 atoms. The 4096 in the request counts 32-bit
        // units.
        const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_atom_t));
        return std::find(atoms, atoms + count, wanted) != atoms + count;
    }

    // The frame the manager states on the window: left, right, top, bottom.
    std::optional<QMargins> extents()
    {
        const auto reply = own(xcb_get_property_reply(
            _connection, xcb_get_property(_connection, 0, _id, _extentsAtom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || reply->value_len != 4)
            return std::nullopt;
        const auto *value = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
        const qreal ratio = _window->devicePixelRatio();
        // The property's order is left, right, top, bottom, while QMargins takes left, top, right,
        // bottom. At a ratio of 2, the values 2, 4, 60, 6 become left 1, top 30, right 2, bottom
        // 3.
        return QMargins(qRound(value[0] / ratio), qRound(value[2] / ratio), qRound(value[1] / ratio),
                        qRound(value[3] / ratio));
    }

    // A screen keeps its top left corner in both kinds of pixels; the rest
    // of it is scaled.
    QPoint origin() const { return _window->screen() ? _window->screen()->geometry().topLeft() : QPoint(); }

    QRect fromNative(QRect native) const
    {
        const qreal ratio = _window->devicePixelRatio();
        // Only the distance from the screen's corner is scaled. With the corner at (1920, 0) and a
        // ratio of 2, the native point (2120, 100) becomes (2020, 50).
        const QPoint corner = origin() + (native.topLeft() - origin()) / ratio;
        return QRect(corner, (QSizeF(native.size()) / ratio).toSize());
    }

    // The inverse of fromNative, up to rounding: (2020, 50) on that screen goes back to (2120,
    // 100).
    QRect toNative(QRect logical) const
    {
        const qreal ratio = _window->devicePixelRatio();
        const QPoint corner = origin() + (logical.topLeft() - origin()) * ratio;
        return QRect(corner, (QSizeF(logical.size()) * ratio).toSize());
    }

    // The window and the connection are borrowed, so both must outlive this object.
    QWindow *_window;
    xcb_connection_t *_connection;
    xcb_window_t _id;
    xcb_window_t _root;
    xcb_atom_t _extentsAtom = XCB_ATOM_NONE;
    xcb_atom_t _requestAtom = XCB_ATOM_NONE;
    xcb_atom_t _supportedAtom = XCB_ATOM_NONE;
};

} // namespace

std::unique_ptr<WindowFrame> serverWindowFrame(QWindow *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !window || !window->handle())
        return nullptr;
    xcb_connection_t *connection = x11->connection();
    const auto id = xcb_window_t(window->winId());
    // The reply names the root of the window's own screen, and its absence shows that the server
    // does not know the window.
    const auto tree = own(xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr));
    if (!tree)
        return nullptr;
    return std::make_unique<X11WindowFrame>(window, connection, id, tree->root);
}

} // namespace platform
