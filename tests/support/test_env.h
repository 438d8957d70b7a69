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

// A value this system's environment can hold that is not valid text: bytes
// that are not UTF-8 on Linux; on Windows an unpaired surrogate, written in
// its WTF-8 form, which set_env passes on as that one UTF-16 unit.
std::string invalid_env_text();

}  // namespace tc::test
