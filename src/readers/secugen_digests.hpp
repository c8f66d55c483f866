// The approved SHA-256 digests of the SecuGen runtime's libraries, as 64 lower-case hex digits
// each: the runtime's three libraries, and every further library of the runtime folder that the
// runtime loads (its dependencies and the reader-family libraries it opens by name). There is no
// run-time override: the table is a translation unit linked into the executable. The program
// links the release table (the vendor digests set when the build is configured; left unset, every
// digest is empty, there is no further library, and no runtime is ever approved); the tests link
// a table computed at build time from the stand-in libraries they load.
#pragma once

#include <span>
#include <string_view>

namespace bv::readers {

struct SecugenApprovedLibrary {
    std::string_view file_name;
    std::string_view sha256;
};

struct SecugenDigests {
    std::string_view sgimage;
    std::string_view sgfpamx;
    std::string_view sgfplib;
    std::span<const SecugenApprovedLibrary> others;
};

// Defined by the digest table the executable links.
const SecugenDigests& approved_secugen_digests();

}  // namespace bv::readers
