/* Stand-in for the library of one reader family: the main library opens it by name when a reader
 * is opened and hands it the opening, and closes it with the reader.
 *
 * Built a second time with SGFAKE_PLANTED_COPY as the copy a test plants on the library search
 * path: it reports itself as SGFAKE_PLANTED. */
#include "library_events.h"

#ifdef SGFAKE_PLANTED_COPY
SGFAKE_LIBRARY_EVENTS(SGFAKE_PLANTED)
#else
SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFDU03)
#endif

unsigned long sgfake_family_open_device(void* handle, unsigned long device_index) {
    return sgfake_sgfpm_open_device(handle, device_index);
}
