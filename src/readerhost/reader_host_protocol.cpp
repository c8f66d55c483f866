/*
 * Encodes and decodes the reader host's frames and moves them over a blocking descriptor.
 * encode_frame drives a Writer: it reserves space from body_estimate, writes a placeholder length,
 * then the kind, the request and the kind's fields, and take() patches the length in. decode_body
 * runs a Reader whose first error sticks. After it, later reads return zeros or empty values, so
 * each case reads all its fields and the result is checked once at the end. read_frame reads the
 * four-byte head, checks it with frame_length, then reads and decodes the body; write_frame sends
 * what encode_frame builds.
 */
#include "readerhost/reader_host_protocol.hpp"

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace bv::readerhost {
namespace {

// Builds one frame in a single vector; every integer is appended least significant byte first.
class Writer {
  public:
    // The frame's length comes first; it is filled in by take().
    explicit Writer(std::size_t body_size) {
        out_.reserve(4 + body_size);
        // These four zero bytes hold the length's place, so the body can be appended before its
        // size is known.
        u32(0);
    }

    void u8(std::uint8_t v) { out_.push_back(v); }
    // Little-endian: 0x01020304 appends 04 03 02 01.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // The two's complement bits go out unchanged: -1 is written as FF FF FF FF.
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    // A 32-bit length, then the raw bytes; an empty span writes only four zero bytes.
    void bytes(std::span<const std::uint8_t> v) {
        u32(static_cast<std::uint32_t>(v.size()));
        out_.insert(out_.end(), v.begin(), v.end());
    }
    // Nothing is checked here; the decoding side refuses a NUL or invalid UTF-8.
    void text(std::string_view v) {
        bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    }
    // The whole frame, its length set.
    Bytes take() {
        // The length counts the body only, not its own four bytes: a list message (kind plus
        // request, 5 bytes) gets 5.
        const auto size = static_cast<std::uint32_t>(out_.size() - 4);
        for (std::size_t i = 0; i < 4; ++i)
            out_[i] = static_cast<std::uint8_t>(size >> (8 * i));
        // The vector is moved out, so take is called once, as the last step.
        return std::move(out_);
    }

  private:
    Bytes out_;
};

// Reads one body's fields in order. After the first failure every read returns 0 or an empty value
// without moving pos_.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    bool at_end() const { return pos_ == in_.size(); }
    void fail(std::string why) {
        // Only the first reason is kept, so error() names the earliest problem, not a consequence
        // of it.
        if (error_.empty())
            error_ = std::move(why);
    }

    std::uint8_t u8() {
        if (!need(1))
            return 0;
        return in_[pos_++];
    }
    std::uint32_t u32() {
        if (!need(4))
            return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t{in_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
        pos_ += 4;
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool flag() {
        const std::uint8_t v = u8();
        // The value still becomes false, but the reader has failed, so the message is refused.
        if (v > 1)
            fail("a flag is neither 0 nor 1");
        return v == 1;
    }
    Bytes bytes(std::size_t max) {
        const std::uint32_t n = u32();
        // The limit is checked before the remaining bytes, so an oversized length is reported as
        // such even when the body is short.
        if (n > max) {
            fail("a byte string is over its limit");
            return {};
        }
        if (!need(n))
            return {};
        Bytes v(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return v;
    }
    std::string text() {
        // Texts share one limit, kTextMax bytes, counted before UTF-8 checking.
        const Bytes raw = bytes(kTextMax);
        std::string v(raw.begin(), raw.end());
        // std::string keeps embedded zeros, so find catches a NUL that validation alone would
        // accept.
        if (v.find('\0') != std::string::npos || !is_valid_utf8(v))
            fail("a text is not NUL-free UTF-8");
        return v;
    }

  private:
    bool need(std::size_t n) {
        if (failed())
            return false;
        // pos_ never passes in_.size(), so this subtraction cannot wrap.
        if (in_.size() - pos_ < n) {
            fail("the body ends inside a field");
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::string error_;
};

// True only for the fourteen Kind enumerators; any other byte, 0 included, is unknown.
bool known(std::uint8_t kind) {
    switch (static_cast<Kind>(kind)) {
        case Kind::list:
        case Kind::identify:
        case Kind::enroll:
        case Kind::remove:
        case Kind::close:
        case Kind::cancel:
        case Kind::forget:
        case Kind::find:
        case Kind::units:
        case Kind::reading:
        case Kind::stage:
        case Kind::matched:
        case Kind::enrolled:
        case Kind::done:
            return true;
    }
    return false;
}

// Retries interrupted reads. It fails on an error or an end of stream, and leaves in got what had
// arrived, so a caller can tell "nothing came" from "a frame was cut".
bool read_all(int fd, std::uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The body's size up to a few bytes, so that the frame is written into one reservation (a
// full record of image prints is most of a megabyte).
std::size_t body_estimate(const Message& m) {
    // The 64 covers the kind, the request and the fixed-width fields of any kind.
    std::size_t size = 64 + m.name.size() + m.print.size() + m.key.size();
    for (const Bytes& print : m.prints)
        size += 4 + print.size();
    for (const Device& d : m.devices)
        size += 32 + d.driver.size() + d.device_id.size() + d.name.size();
    return size;
}

}  // namespace

Bytes encode_frame(const Message& m) {
    // The estimate only sizes the reservation; a low guess costs a reallocation, not a wrong
    // frame.
    Writer w(body_estimate(m));
    w.u8(static_cast<std::uint8_t>(m.kind));
    w.u32(m.request);
    switch (m.kind) {
        case Kind::list:
            break;
        case Kind::identify:
            w.u32(m.session);
            w.u32(m.unit);
            w.flag(m.skip_when_none);
            // A count, then each print with its own length.
            w.u32(static_cast<std::uint32_t>(m.prints.size()));
            for (const Bytes& print : m.prints)
                w.bytes(print);
            break;
        case Kind::enroll:
            w.u32(m.session);
            w.u32(m.unit);
            w.u8(m.finger);
            w.text(m.name);
            break;
        case Kind::remove:
            w.u32(m.session);
            w.u32(m.unit);
            w.bytes(m.print);
            break;
        case Kind::forget:
            w.u32(m.session);
            w.u32(m.unit);
            w.bytes(m.key);
            break;
        case Kind::find:
            w.u32(m.session);
            w.u32(m.unit);
            break;
        case Kind::close:
        case Kind::cancel:
            w.u32(m.session);
            break;
        case Kind::units:
            w.u32(static_cast<std::uint32_t>(m.devices.size()));
            for (const Device& d : m.devices) {
                w.u32(d.unit);
                w.text(d.driver);
                w.text(d.device_id);
                w.text(d.name);
                w.flag(d.identifies);
                w.flag(d.openable);
            }
            break;
        case Kind::reading:
            w.u32(m.index);
            break;
        case Kind::stage:
            w.i32(m.stages_done);
            w.i32(m.stages_total);
            break;
        case Kind::matched:
            w.i32(m.result);
            // A missing match goes out as flag 0 and index 0, the only form decode_body accepts
            // for "no match".
            w.flag(m.match.has_value());
            w.u32(m.match.value_or(0));
            w.flag(m.touched);
            break;
        case Kind::enrolled:
            w.i32(m.result);
            w.bytes(m.print);
            break;
        case Kind::done:
            w.i32(m.result);
            break;
    }
    return w.take();
}

std::expected<Message, std::string> decode_body(std::span<const std::uint8_t> body) {
    // Checked here too, since a body may come without frame_length having seen its head.
    if (body.size() > kFrameMax)
        return std::unexpected("the frame is over its limit");
    Reader r(body);
    Message m;
    const std::uint8_t kind = r.u8();
    // When even the kind byte is missing, the reader has failed and kind 0 matches no case; the
    // end-of-body failure is returned below.
    if (!r.failed() && !known(kind))
        return std::unexpected("unknown message kind");
    m.kind = static_cast<Kind>(kind);
    m.request = r.u32();
    switch (m.kind) {
        case Kind::list:
            break;
        case Kind::identify: {
            m.session = r.u32();
            m.unit = r.u32();
            m.skip_when_none = r.flag();
            const std::uint32_t count = r.u32();
            // Failing before the loop means a huge count never starts pushing prints; the loop
            // also stops at the first failed print.
            if (count > kPrintsMax)
                r.fail("too many prints");
            for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
                m.prints.push_back(r.bytes(kPrintMax));
                // An empty print from a failed read leaves the earlier reason in place, because
                // fail keeps only the first.
                if (m.prints.back().empty())
                    r.fail("an empty print");
            }
            break;
        }
        case Kind::enroll:
            m.session = r.u32();
            m.unit = r.u32();
            m.finger = r.u8();
            if (m.finger < 1 || m.finger > 10)
                r.fail("a finger outside 1 to 10");
            m.name = r.text();
            break;
        case Kind::remove:
            m.session = r.u32();
            m.unit = r.u32();
            m.print = r.bytes(kPrintMax);
            if (m.print.empty())
                r.fail("an empty print");
            break;
        case Kind::forget:
            m.session = r.u32();
            m.unit = r.u32();
            m.key = r.bytes(kPrintMax);
            if (m.key.empty())
                r.fail("an empty key");
            break;
        case Kind::find:
            m.session = r.u32();
            m.unit = r.u32();
            break;
        case Kind::close:
        case Kind::cancel:
            m.session = r.u32();
            break;
        case Kind::units: {
            const std::uint32_t count = r.u32();
            if (count > kUnitsMax)
                r.fail("too many units");
            for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
                Device d;
                d.unit = r.u32();
                // 0 is what unit_id_of returns when no id fits, so it never names a real unit.
                if (d.unit == 0)
                    r.fail("a unit id of 0");
                d.driver = r.text();
                d.device_id = r.text();
                d.name = r.text();
                d.identifies = r.flag();
                d.openable = r.flag();
                m.devices.push_back(std::move(d));
            }
            break;
        }
        case Kind::reading:
            m.index = r.u32();
            // The index may equal kPrintsMax: reading(count) follows the last print.
            if (m.index > kPrintsMax)
                r.fail("a print index over the limit");
            break;
        case Kind::stage:
            m.stages_done = r.i32();
            m.stages_total = r.i32();
            // For example done 3 of total 5 passes; done 6 of 5, total 0 or done -1 fails.
            if (m.stages_total < 1 || m.stages_total > kStagesMax || m.stages_done < 0 ||
                m.stages_done > m.stages_total)
                r.fail("stages out of range");
            break;
        case Kind::matched: {
            m.result = r.i32();
            const bool found = r.flag();
            const std::uint32_t index = r.u32();
            if (found) {
                // A match is a place in the print list, so it stays below kPrintsMax.
                if (index >= kPrintsMax)
                    r.fail("a match index over the limit");
                m.match = index;
            } else if (index != 0) {
                r.fail("an index without a match");
            }
            m.touched = r.flag();
            // A negative HRESULT is a failure and cannot come with a match.
            if (found && m.result < 0)
                r.fail("a match with a failure");
            break;
        }
        case Kind::enrolled:
            m.result = r.i32();
            m.print = r.bytes(kPrintMax);
            // Result 0 with an empty print fails, as does result -1 with a print.
            if ((m.result >= 0) == m.print.empty())
                r.fail("a print must come exactly with success");
            break;
        case Kind::done:
            m.result = r.i32();
            break;
    }
    if (r.failed())
        return std::unexpected(r.error());
    // Every field was read, yet bytes remain; the body is refused rather than partly used.
    if (!r.at_end())
        return std::unexpected("bytes after the message");
    return m;
}

std::expected<std::size_t, std::string> frame_length(std::span<const std::uint8_t, 4> head) {
    // Little-endian: 00 00 80 00 gives 8 MiB, exactly kFrameMax and still accepted; one byte more
    // is refused.
    const std::size_t n = std::size_t{head[0]} | (std::size_t{head[1]} << 8) |
                          (std::size_t{head[2]} << 16) | (std::size_t{head[3]} << 24);
    if (n > kFrameMax)
        return std::unexpected("the frame is over its limit");
    return n;
}

std::expected<std::optional<Message>, std::string> read_frame(int fd) {
    std::uint8_t head[4];
    std::size_t got = 0;
    if (!read_all(fd, head, sizeof head, got)) {
        // Nothing of the head arrived (an end of stream or a read error before the first byte), so
        // the answer is no message rather than an error.
        if (got == 0)
            return std::optional<Message>{};
        return std::unexpected("the stream ends inside a frame");
    }
    auto length = frame_length(std::span<const std::uint8_t, 4>(head));
    if (!length)
        return std::unexpected(length.error());
    // frame_length bounds this allocation to kFrameMax bytes.
    Bytes body(*length);
    if (!read_all(fd, body.data(), body.size(), got))
        return std::unexpected("the stream ends inside a frame");
    auto message = decode_body(body);
    if (!message)
        return std::unexpected(message.error());
    return std::optional<Message>(std::move(*message));
}

bool write_frame(int fd, const Message& message) {
    const Bytes frame = encode_frame(message);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte send also stops the loop, so it cannot spin.
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t unit_id_of(std::string_view driver_id, std::size_t ordinal) {
    // The ordinal plus one must fit the last byte: ordinal 254 gives 255, and 255 would need 256.
    if (ordinal >= 255)
        return 0;
    const Sha256 digest = sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(driver_id.data()), driver_id.size()));
    // The top three bytes come from the digest; the low byte is ordinal plus one (ordinal 0 gives
    // 01), so a returned id is never 0.
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
           (std::uint32_t{digest[2]} << 8) | static_cast<std::uint32_t>(ordinal + 1);
}

}  // namespace bv::readerhost
