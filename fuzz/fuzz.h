// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tc::fuzz {

// Stops the run with a message: the input broke a property the code promises.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

// The input, and a second form of it wrapped `depth` levels deep in arrays
// or objects (chosen by its first bytes), so that every run also tries deep
// nesting around whatever the mutator made.
struct Input {
  std::string_view text;
  std::string deep;
};

inline Input with_deep_form(const std::uint8_t* data, std::size_t size) {
  Input in{std::string_view(reinterpret_cast<const char*>(data), size), {}};
  if (size < 2) return in;
  // Mostly around the nesting limit (up to 1020), now and then far beyond it (up to 130560).
  std::size_t depth = static_cast<std::size_t>(data[1]) * (data[0] % 8 == 0 ? 512 : 4);
  bool objects = data[0] & 1;
  std::string_view rest = in.text.substr(2);
  in.deep.reserve(depth * 6 + rest.size());
  for (std::size_t i = 0; i < depth; ++i) in.deep += objects ? "{\"a\":" : "[";
  in.deep += rest.empty() ? std::string_view("0") : rest;
  for (std::size_t i = 0; i < depth; ++i) in.deep += objects ? '}' : ']';
  return in;
}

}  // namespace tc::fuzz
