// An installation folder for the tests of the SecuGen runtime: the program's folder (App) and
// where the bundled runtime lies in it, beside a folder standing for the system's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "readers/secugen_runtime.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::test {

class SecugenInstallation : public ::testing::Test {
  protected:
    TempFolder root_{"bv-secugen"};
    SecugenStandIn standin_;
    const std::filesystem::path app_ = root_.path() / "App";
    const std::filesystem::path runtime_ = app_ / "resources" / "secugen" / "4.21" / "x64";
    const std::filesystem::path system_ = root_.path() / "system";

    void SetUp() override { std::filesystem::create_directories(app_); }

    readers::SecugenPlaces places() const {
        return {(app_ / "brelvanta_vkm_desktop").string(), system_.string()};
    }
};

}  // namespace bv::test
