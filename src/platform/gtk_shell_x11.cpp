// The one place the shell speaks X11: GDK's X11 header brings Xlib's macros (None, Status, ...),
// which stay out of the shell's other files.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/gtk_shell_internals.hpp"

namespace bv::platform::detail {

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
    // Closed as a normal close closes it. Tearing it down still sends requests about the window
    // that is gone (its destruction among them): their errors are expected and ignored.
    gdk_x11_display_error_trap_push(display);
    gtk_widget_destroy(window);
    gdk_x11_display_error_trap_pop_ignored(display);
    return true;
#else
    (void)window;
    return false;
#endif
}

}  // namespace bv::platform::detail
