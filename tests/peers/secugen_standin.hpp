// The stand-in SecuGen runtime seen from a C++ test: a scoped script over the control library
// (secugen/sgfake_control.h) and the places where the build puts the stand-in libraries.
//
// The control library's state is process-wide: one `SecugenStandIn` at a time. Constructing one
// starts from an empty script and log; destroying it forgets them again and unbinds the clock
// and the hook.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_clock.hpp"
#include "secugen/sgfake_control.h"

namespace bv::test {

using SecugenRecord = std::array<std::uint8_t, SGFAKE_DEVICE_RECORD_BYTES>;

// The parts of a device record the program reads, each DWORD at its full width; the vendor's own
// fields stay zero.
struct StandInReader {
    SgfpmDword device_id = 0;
    // Copied into the 16-byte serial field; NUL-ended when shorter than 16 bytes.
    std::string serial = "H58200012345";
    SgfpmDword width = 260;
    SgfpmDword height = 300;
    SgfpmDword dpi = 500;
};

SecugenRecord secugen_device_record(const StandInReader& reader);

class SecugenStandIn {
  public:
    SecugenStandIn();
    // Binds the stand-in's clock to `clock`'s monotonic time: touches arrive at its times and
    // waiting calls move it.
    explicit SecugenStandIn(FakeClock& clock);
    SecugenStandIn(const SecugenStandIn&) = delete;
    SecugenStandIn& operator=(const SecugenStandIn&) = delete;
    ~SecugenStandIn();

    void attach(std::uint32_t index, const SecugenRecord& record);
    void attach(std::uint32_t index, const StandInReader& reader);
    void detach(std::uint32_t index);
    void push_code(sgfake_call call, SgfpmDword code);
    void set_code(sgfake_call call, SgfpmDword code);
    void set_create_handle(sgfake_create_handle mode);
    void set_max_template_size(SgfpmDword size);
    // A touch at `at` on the bound clock's monotonic time.
    void add_touch(std::chrono::nanoseconds at, std::string_view label, SgfpmDword quality);
    void add_match_rule(std::string_view first, std::string_view second, SgfpmDword flag);
    // Runs after every logged call (and library event), on the calling thread. It must not load
    // or unload libraries.
    void on_call(std::function<void(const sgfake_entry&)> hook);

    std::vector<sgfake_entry> log() const;
    std::vector<sgfake_entry> calls(sgfake_call call) const;

    static std::vector<std::uint8_t> template_for(std::string_view label);
    static bool loaded(sgfake_library library);

  private:
    std::function<void(const sgfake_entry&)> hook_;
};

// The stand-in runtime folder the build fills beside the test executables.
std::filesystem::path standin_runtime_folder();
// The folder of the planted copies (libsgnfiq.so and libsgfdu03.so that report SGFAKE_PLANTED).
std::filesystem::path planted_standin_folder();
// The file names of the stand-in runtime: the three libraries, then the further ones.
std::vector<std::string> standin_file_names();
// Copies every stand-in library into `folder`, made when missing, which no one else may write to.
void copy_standins(const std::filesystem::path& folder);
// Runs this test program again, as a child whose library search path (read by the dynamic linker
// only at start-up) is the planted folder, with the tests `gtest_filter` selects and one further
// variable `name`=`value`; gives the child's exit code, or -1 when it did not exit.
int run_self_with_planted_search_path(const std::string& gtest_filter, const std::string& name,
                                      const std::string& value);
// The same with `search_path` as the library search path.
int run_self_with_search_path(const std::string& gtest_filter, const std::string& search_path,
                              const std::string& name, const std::string& value);
// The same with those variables set in the child (LD_LIBRARY_PATH unset unless among them), started
// through `launcher` when given (the dynamic linker and its options, say), which runs the program
// with the rest of the command line. (There /proc/self/exe is the launcher: the child is told its
// folders.)
int run_self_with(const std::string& gtest_filter,
                  const std::vector<std::pair<std::string, std::string>>& variables,
                  const std::vector<std::string>& launcher = {});
// The dynamic linker's own path, as this program was started with it.
std::string dynamic_linker_path();

}  // namespace bv::test
