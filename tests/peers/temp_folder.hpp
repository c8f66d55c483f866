// A fresh folder under the system's temporary folder (or another parent), removed with everything
// in it when the owner goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace bv::test {

class TempFolder {
  public:
    // `stem` names the folder ("<stem>-XXXXXX"), made in `parent` (the system's temporary folder
    // when empty).
    explicit TempFolder(std::string_view stem = "bv-test",
                        const std::filesystem::path& parent = {});
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace bv::test
