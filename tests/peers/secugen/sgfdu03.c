/* Stand-in for the library of one reader family: the main library opens it by name when a reader
 * is opened and hands it the opening, and closes it with the reader.
 *
 * Built with SGFAKE_CALLS_BACK it hands the opening to the main library instead, which it calls
 * without needing it.
 *
 * Built a second time with SGFAKE_PLANTED_COPY as the copy a test plants on the library search
 * path: it reports itself as SGFAKE_PLANTED. */
#include "library_events.h"

#ifdef SGFAKE_PLANTED_COPY
SGFAKE_LIBRARY_EVENTS(SGFAKE_PLANTED)
#else
SGFAKE_LIBRARY_EVENTS(SGFAKE_SGFDU03)
#endif

#ifdef SGFAKE_CALLS_BACK
/* Defined by the main library, which this one does not need. */
unsigned long sgfake_sgfplib_open_device(void* handle, unsigned long device_index);
#endif

unsigned long sgfake_family_open_device(void* handle, unsigned long device_index) {
#ifdef SGFAKE_CALLS_BACK
    return sgfake_sgfplib_open_device(handle, device_index);
#else
    return sgfake_sgfpm_open_device(handle, device_index);
#endif
}
