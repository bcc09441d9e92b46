#include "platform/nativewindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

const char *const kHiddenStateProperty = "_quorvel_nativeHiddenState";
const int kMapWaitMs = 3000;

// Qt keeps its own X connection private; any client may map or unmap a window, so a second connection of ours
// does the job without Qt's private headers.
xcb_connection_t *connection()
{
    static xcb_connection_t *conn = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        conn = c;
    });
    return conn;
}

bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb") && connection();
}

void waitForExposure(QWidget *window, bool exposed)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kMapWaitMs && window->windowHandle()->isExposed() != exposed)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return result;
}

xcb_window_t rootOf(xcb_connection_t *c, xcb_window_t window)
{
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    xcb_window_t root = tree ? tree->root : xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    free(tree);
    return root;
}

} // namespace

void flashWindow(QWidget *window)
{
    if (window)
        QApplication::alert(window, 0);
}

void hideNativeWindow(QWidget *window)
{
    if (!window)
        return;
    if (!onX11() || !window->windowHandle()) {
        window->hide();
        return;
    }
    // The window manager strips the state of a withdrawn window and Qt follows it; the window must come back
    // as it went (maximised, full screen), so the state is kept here until the show.
    window->setProperty(kHiddenStateProperty, int(window->windowState()));
    xcb_connection_t *c = connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_unmap_window(c, id);
    // ICCCM withdrawal: a synthetic UnmapNotify to the root tells the window manager the window is withdrawn.
    xcb_unmap_notify_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_UNMAP_NOTIFY;
    event.event = rootOf(c, id);
    event.window = id;
    event.from_configure = 0;
    xcb_send_event(c, 0, event.event, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char *>(&event));
    xcb_flush(c);
    // Callers take the window for gone once this returns: wait (bounded) until Qt has seen it go, so that a show
    // soon after is not taken by Qt for the old state.
    waitForExposure(window, false);
}

void showNativeWindow(QWidget *window, bool keepState)
{
    if (!window)
        return;
    const QVariant recorded = window->property(kHiddenStateProperty);
    if (!onX11() || !window->windowHandle() || !recorded.isValid()) {
        if (!window->isVisible())
            window->show();
        return;
    }
    window->setProperty(kHiddenStateProperty, QVariant());
    const auto state = keepState ? Qt::WindowStates(recorded.toInt()) : Qt::WindowStates(Qt::WindowNoState);
    xcb_connection_t *c = connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    // A client states how a withdrawn window is to be mapped through the property itself.
    const xcb_atom_t stateAtom = atom(c, "_NET_WM_STATE");
    if (stateAtom != XCB_ATOM_NONE) {
        std::vector<xcb_atom_t> atoms;
        if (state & Qt::WindowMaximized) {
            atoms.push_back(atom(c, "_NET_WM_STATE_MAXIMIZED_VERT"));
            atoms.push_back(atom(c, "_NET_WM_STATE_MAXIMIZED_HORZ"));
        }
        if (state & Qt::WindowFullScreen)
            atoms.push_back(atom(c, "_NET_WM_STATE_FULLSCREEN"));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, stateAtom, XCB_ATOM_ATOM, 32,
            static_cast<uint32_t>(atoms.size()), atoms.data());
    }
    xcb_map_window(c, id);
    xcb_flush(c);
    // Callers take the window for on screen once this returns; wait (bounded) until Qt has seen it mapped, so
    // that what the caller does next (a state change, an activation) reaches the managed window.
    waitForExposure(window, true);
    if (window->windowState() != state)
        window->setWindowState(state);
}

void bringToFront(QWidget *window)
{
    if (!window || !window->windowHandle())
        return;
    waitForExposure(window, true);
    window->raise();
    window->activateWindow();
}

bool isNativeWindowShown(QWidget *window)
{
    if (!window)
        return false;
    if (!onX11() || !window->windowHandle())
        return window->isVisible();
    xcb_connection_t *c = connection();
    xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window->winId())), nullptr);
    const bool shown = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    free(attributes);
    return shown;
}

} // namespace platform
