#include "workspace/request.h"

#include "common/json.h"

namespace tc::workspace {

std::string request_id_of(const Json& request) { return json_string_at(request, "request_id").value_or(""); }

std::optional<std::uint64_t> non_negative_integer_at(const Json& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool bool_at(const Json& request, std::string_view key) {
  if (!request.is_object()) return false;
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tc::workspace
