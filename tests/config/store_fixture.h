// The configuration store's tests on both systems: the profile, the data
// folder (where Linux keeps the device key) and the device label pointed at
// a temporary folder for the duration of a test. On Windows the folders are
// the shell's and the variables move nothing but the label.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "support/harness.h"
#include "support/scoped_env.h"

namespace tc::test {

class ConfigStore : public ::testing::Test {
 protected:
  // Loading `path` gives no token and one warning, and leaves the file alone.
  void expect_no_token_and_one_warning(const std::filesystem::path& path) {
    const std::string before = read_file(path);
    ::testing::internal::CaptureStderr();
    auto back = config::load_config(path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->token, std::nullopt);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("login again"), std::string::npos) << err;
    EXPECT_EQ(read_file(path), before);
  }
  std::filesystem::path key_path() const { return home_.path() / "data" / "tessaryn-connector" / "device-key"; }

  TempDir home_;
  ScopedEnv env_{{{"HOME", home_.path().string()},
                  {"XDG_DATA_HOME", (home_.path() / "data").string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"COMPUTERNAME", "test-box"}}};
};

}  // namespace tc::test
