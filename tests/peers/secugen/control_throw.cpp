// The exception a scripted call throws (SGFAKE_CODE_THROW), from C++ as the vendor's code would.
#include <stdexcept>

#include "sgfake_control.h"

extern "C" void sgfake_throw(void) {
    throw std::runtime_error("the stand-in runtime threw");
}
