#include "journal/command_status.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "journal/journal.h"
#include "journal/line_scan.h"

namespace tc::journal {
namespace {

constexpr detail::ScanKeys kCommandKeys{{"connector_command_id", "status"}, "task_id"};

// The members of one line as its parsed value has them; none when it is not
// a JSON object.
std::optional<detail::LineMembers> command_line(std::string_view line) {
  auto members = detail::scan_members(line, kCommandKeys);
  if (!members || !members->is_object || !detail::within_json_depth(line)) return std::nullopt;
  return members;
}

// A line that counts for commands_left_in.
std::optional<CommandStatus> full_status(std::string_view line) {
  auto m = command_line(line);
  if (!m || !m->text[0] || !m->text[1] || !m->signed_integer) return std::nullopt;
  return CommandStatus{std::move(*m->text[0]), *m->signed_integer, std::move(*m->text[1])};
}

}  // namespace

std::optional<std::string> latest_command_status(const std::filesystem::path& commands_path,
                                                 std::string_view connector_command_id) {
  std::optional<std::string> answer;
  // Without an escape, a line naming the command holds its id as it stands.
  const std::string_view holding[] = {connector_command_id, "\\"};
  auto read = for_each_line(
      commands_path,
      [&](std::string_view line) {
        auto m = command_line(line);
        if (m && m->text[0] == connector_command_id && m->text[1]) answer = std::move(m->text[1]);
      },
      holding);
  // A file that cannot be read counts as empty.
  if (!read) return std::nullopt;
  return answer;
}

Result<std::vector<CommandStatus>> commands_left_in(const std::filesystem::path& commands_path,
                                                    std::string_view status) {
  // Only the commands whose latest line says `status` are held.
  std::unordered_map<std::string, std::int64_t> left;
  TC_TRY(for_each_line(commands_path, [&](std::string_view line) {
    auto s = full_status(line);
    if (!s) return;
    if (s->status == status)
      left[std::move(s->connector_command_id)] = s->task_id;
    else
      left.erase(s->connector_command_id);
  }));
  std::vector<CommandStatus> found;
  if (left.empty()) return found;
  // Their order of first appearance costs a second reading, only when some are left.
  std::unordered_map<std::string_view, std::size_t> first;
  std::size_t n = 0;
  TC_TRY(for_each_line(commands_path, [&](std::string_view line) {
    if (first.size() == left.size()) return;
    auto s = full_status(line);
    if (!s) return;
    auto it = left.find(s->connector_command_id);
    if (it != left.end()) first.try_emplace(it->first, n);
    ++n;
  }));
  for (const auto& [id, task_id] : left) found.push_back(CommandStatus{id, task_id, std::string(status)});
  auto rank = [&](const CommandStatus& c) {
    auto it = first.find(c.connector_command_id);
    return it == first.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  std::sort(found.begin(), found.end(), [&](const CommandStatus& a, const CommandStatus& b) {
    return std::pair(rank(a), a.connector_command_id) < std::pair(rank(b), b.connector_command_id);
  });
  return found;
}

}  // namespace tc::journal
