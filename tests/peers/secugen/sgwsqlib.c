/* Stand-in for the runtime's image-compression library: the loader loads and releases it but
 * calls nothing in it. */
#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGWSQLIB)

int sgfake_sgwsqlib_marker(void) {
    return SGFAKE_SGWSQLIB;
}
