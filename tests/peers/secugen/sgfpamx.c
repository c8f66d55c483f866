/* Stand-in for the runtime's matching library: the loader loads and releases it but calls
 * nothing in it. */
#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFPAMX)

int sgfake_sgfpamx_marker(void) {
    return SGFAKE_SGFPAMX;
}
