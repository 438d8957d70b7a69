// This process's environment as the tests change it; children started
// afterwards inherit the change.
#pragma once

#include <optional>
#include <string>

namespace tc::test {

std::optional<std::string> get_env(const std::string& name);
// An empty value is kept as a variable set to the empty text.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace tc::test
