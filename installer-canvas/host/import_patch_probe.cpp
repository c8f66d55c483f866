// Compiled by the tests, never linked: one stand-in for the plug-in's GlobalAlloc import per
// form. For 32-bit Windows the forms of another calling convention must be refused by
// PATCH_IMPORT, since the plug-in would return through a shifted stack after calling them.
#include "host_support.hpp"

#if defined(PROBE_CDECL_LAMBDA)
#define PROBE_REPLACEMENT +[](UINT, SIZE_T) -> HGLOBAL { return nullptr; }
#elif defined(PROBE_CDECL_FUNCTION)
HGLOBAL __cdecl no_memory(UINT, SIZE_T) {
    return nullptr;
}
#define PROBE_REPLACEMENT no_memory
#else
HGLOBAL WINAPI no_memory(UINT, SIZE_T) {
    return nullptr;
}
#define PROBE_REPLACEMENT no_memory
#endif

bool probe(HMODULE module) {
    auto patch = PATCH_IMPORT(module, "kernel32.dll", GlobalAlloc, PROBE_REPLACEMENT);
    return patch.active() && patch.original() != nullptr;
}
