// The one place the shell speaks X11: GDK's X11 header brings Xlib's macros (None, Status, ...),
// which stay out of the shell's other files.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/shell/gtk_shell_internals.hpp"

namespace bv::platform::detail {

#ifdef GDK_WINDOWING_X11
namespace {

// Closed as a normal close closes it. Tearing it down still sends requests about the window that
// is gone (its destruction among them): their errors are expected and ignored.
void close_gone_window(GtkWidget* window, GdkDisplay* display) {
    gdk_x11_display_error_trap_push(display);
    gtk_widget_destroy(window);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// A window that was off the screen when another client destroyed it gets no change of state
// first: the destruction itself is the first news. Left to GDK and GTK, the program would still
// end, but with GDK's warning of an unexpected destruction and GTK's complaints about tearing
// down a window whose parts are gone; closed here, before GDK reads the news, it closes cleanly.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != DestroyNotify) {
        return GDK_FILTER_CONTINUE;
    }
    auto* window = static_cast<GtkWidget*>(data);
    GdkWindow* own = gtk_widget_get_window(window);
    if (own != nullptr && !gdk_window_is_destroyed(own) &&
        event->xdestroywindow.window == GDK_WINDOW_XID(own)) {
        close_gone_window(window, gtk_widget_get_display(window));
    }
    return GDK_FILTER_CONTINUE;
}

void stop_watching(GtkWidget* window, gpointer) {
    gdk_window_remove_filter(nullptr, on_x_event, window);
}

}  // namespace
#endif

void watch_destruction_elsewhere(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) {
        gdk_window_add_filter(nullptr, on_x_event, window);
        g_signal_connect(window, "destroy", G_CALLBACK(stop_watching), nullptr);
    }
#else
    (void)window;
#endif
}

bool close_if_destroyed_elsewhere(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* native = gtk_widget_get_window(window);
    if (!GDK_IS_X11_DISPLAY(display) || native == nullptr || gdk_window_is_destroyed(native)) {
        return false;
    }
    // One round trip: a window only hidden answers, a destroyed one is an error, caught here
    // rather than by GDK's handler, which would end the program.
    gdk_x11_display_error_trap_push(display);
    gint x = 0;
    gint y = 0;
    gint width = 0;
    gint height = 0;
    gdk_window_get_geometry(native, &x, &y, &width, &height);
    if (gdk_x11_display_error_trap_pop(display) == 0) {
        return false;
    }
    close_gone_window(window, display);
    return true;
#else
    (void)window;
    return false;
#endif
}

}  // namespace bv::platform::detail
