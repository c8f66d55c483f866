/* Stand-in for the runtime's image library (its WSQ part): the main library needs it by its
 * SONAME and calls its marker when a session is made. */
#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGIMAGE)

int sgfake_sgimage_marker(void) {
    return SGFAKE_SGIMAGE;
}
