// The frames between the program and its reader host. Reading is exact: a body that reads is
// the one encoding of its message (writing it back gives the same bytes), and a frame read from
// a stream gives the same verdict as its body read from memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "readerhost/reader_host_protocol.hpp"

using namespace bv::readerhost;
using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto message = decode_body(input);
    if (message) {
        const Bytes frame = encode_frame(*message);
        check(frame.size() == size + 4, "a message read writes back to the same length");
        check(std::equal(frame.begin() + 4, frame.end(), input.begin()),
              "a message read writes back to the same bytes");
        const auto again = decode_body(std::span(frame).subspan(4));
        check(again && *again == *message, "a message written reads back the same");
    }
    check(decode_body(input).has_value() == message.has_value(), "reading is stable");

    // The same bytes as a stream: the first four are the length.
    if (size < 4 || size > 60000)
        return 0;
    const auto length = frame_length(std::span<const std::uint8_t, 4>(data, 4));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return 0;
    const ssize_t written = ::write(ends[0], data, size);
    ::close(ends[0]);
    if (written == static_cast<ssize_t>(size)) {
        const auto streamed = read_frame(ends[1]);
        if (!length || *length > size - 4) {
            check(!streamed, "a frame over its limit or cut short is refused");
        } else {
            const auto body = decode_body(input.subspan(4, *length));
            check(streamed.has_value() == body.has_value(), "stream and memory agree");
            if (streamed)
                check(*streamed && **streamed == *body, "stream and memory read the same");
        }
    }
    ::close(ends[1]);
    return 0;
}
