// A URL opener for tests: records every link it is given and answers what the test set. Thread-
// safe, since the window's handlers and the commands call it from different threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/url_opener.hpp"

namespace bv::test {

class FakeUrlOpener final : public core::UrlOpener {
  public:
    explicit FakeUrlOpener(bool opens = true) : opens_(opens) {}

    void set_opens(bool opens);
    // Every link given so far, in order, whether it "opened" or not.
    std::vector<std::string> links() const;

    bool open(std::string_view url) override;

  private:
    mutable std::mutex mutex_;
    bool opens_;
    std::vector<std::string> links_;
};

}  // namespace bv::test
