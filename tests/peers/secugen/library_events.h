/* Every stand-in library reports its own load and unload to the control library, from its ELF
 * constructor and destructor, so that a test can prove when it left memory. */
#ifndef BV_TESTS_SGFAKE_LIBRARY_EVENTS_H
#define BV_TESTS_SGFAKE_LIBRARY_EVENTS_H

#include "sgfake_control.h"

#define SGFAKE_LIBRARY_EVENTS(library)                              \
    __attribute__((constructor)) static void sgfake_loaded(void) {  \
        sgfake_library_event((library), 1);                         \
    }                                                               \
    __attribute__((destructor)) static void sgfake_unloaded(void) { \
        sgfake_library_event((library), 0);                         \
    }

#endif
