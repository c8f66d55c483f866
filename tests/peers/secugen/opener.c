/* A library that opens names with the dynamic linker's own dlopen, as a library of the system's
 * folders may for the runtime that needs it; approved as a member, its calls of dlopen reach the
 * loader instead (secugen-shapes/opener-*, see standins.cmake). */
#include <dlfcn.h>

typedef void* (*sgfake_open_fn)(const char* name, int flags);

void* sgfake_opener_open(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    /* Not a tail call: glibc knows the caller by the return address, which must lie here. */
    __asm__ volatile("" : : "r"(handle) : "memory");
    return handle;
}

/* dlopen's address as this library holds it: where its code calls through. */
sgfake_open_fn sgfake_opener_dlopen(void) {
    return dlopen;
}
