// The approved SHA-256 digests of the three SecuGen runtime libraries, as 64 lower-case hex
// digits each. There is no run-time override: the table is a translation unit linked into the
// executable. The program links the release table (the vendor digests set when the build is
// configured; left unset, every digest is empty and no runtime is ever approved); the tests link
// a table computed at build time from the stand-in libraries they load.
#pragma once

#include <string_view>

namespace bv::readers {

struct SecugenDigests {
    std::string_view sgwsqlib;
    std::string_view sgfpamx;
    std::string_view sgfplib;
};

// Defined by the digest table the executable links.
const SecugenDigests& approved_secugen_digests();

}  // namespace bv::readers
