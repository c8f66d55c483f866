#include "fake_url_opener.hpp"

namespace bv::test {

void FakeUrlOpener::set_opens(bool opens) {
    std::lock_guard lock(mutex_);
    opens_ = opens;
}

std::vector<std::string> FakeUrlOpener::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

bool FakeUrlOpener::open(std::string_view url) {
    std::lock_guard lock(mutex_);
    links_.emplace_back(url);
    return opens_;
}

}  // namespace bv::test
