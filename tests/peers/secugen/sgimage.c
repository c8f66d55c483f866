/* Stand-in for the runtime's image library (its WSQ part): the main library needs it by its
 * SONAME and calls its marker when a session is made.
 *
 * It also opens a library by name for its caller, as a library of the runtime may for another:
 * the main library's constructor calls it while the set is still loading. */
#include <dlfcn.h>

#include "library_events.h"

SGFAKE_LIBRARY_EVENTS(SGFAKE_SGIMAGE)

int sgfake_sgimage_marker(void) {
    return SGFAKE_SGIMAGE;
}

void* sgfake_sgimage_open_library(const char* name) {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}
