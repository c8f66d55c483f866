// A scripted simulator of the biometric framework behind its call table, for tests of the driver
// and the commands: units, private databases, fingers and misbehaviour are set up through
// winbio_script.hpp. It starts empty (no units). The program never links it.
#pragma once

#include "platform/winbio/winbio.hpp"

namespace bv::platform {

// The table of the eleven calls. Thread-safe: a blocked identify or capture waits without holding
// anything that cancel, close or another session's calls need.
const WinBioApi& winbio_simulator();

}  // namespace bv::platform
