/* Stand-in for the runtime's matching library: the main library needs it by its SONAME and calls
 * its marker when a session is made. */
#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFPAMX)

int sgfake_sgfpamx_marker(void) {
    return SGFAKE_SGFPAMX;
}
