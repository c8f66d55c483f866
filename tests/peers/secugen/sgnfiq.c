/* Stand-in for a library of the runtime that the dynamic linker cannot unload: it is linked with
 * -z nodelete, so once loaded it stays for the life of the process, under the name it was loaded
 * by. The main library needs it by its SONAME.
 *
 * Built a second time with SGFAKE_PLANTED_COPY as the copy a test plants on the library search
 * path: it reports itself as SGFAKE_PLANTED. */
#include "library_events.h"

#ifdef SGFAKE_PLANTED_COPY
SGFAKE_LIBRARY_EVENTS(SGFAKE_PLANTED)
#else
SGFAKE_LIBRARY_EVENTS(SGFAKE_SGNFIQ)
#endif

int sgfake_sgnfiq_marker(void) {
    return SGFAKE_SGNFIQ;
}
