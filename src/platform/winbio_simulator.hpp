// The biometric framework as this build has it: a simulator behind the framework's call table.
// The program links it as it starts, empty: no biometric units, so enumeration answers an empty
// list and no session can be opened. Only test builds can give it units, databases and fingers
// (tests/peers/winbio_script.hpp); the program contains no way to do so.
#pragma once

#include "platform/winbio.hpp"

namespace bv::platform {

// The table of the eleven calls. Thread-safe: a blocked identify or capture waits without holding
// anything that cancel, close or another session's calls need.
const WinBioApi& winbio_simulator();

}  // namespace bv::platform
