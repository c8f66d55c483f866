// Block copy and fill for the plug-in, which links no C runtime: the compiler may call memcpy
// and memset on its own for structure copies and zeroed arrays, and these answer those calls.
// The plug-in is built with loop-pattern recognition off, so these loops stay loops and never
// become calls to themselves.
#include <cstddef>

extern "C" void* memcpy(void* destination, const void* source, std::size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = from[i];
    }
    return destination;
}

extern "C" void* memset(void* destination, int value, std::size_t count) {
    auto* to = static_cast<unsigned char*>(destination);
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = static_cast<unsigned char>(value);
    }
    return destination;
}
