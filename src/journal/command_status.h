// Questions about "commands.jsonl" answered without building its history.
//
// The file only grows: a status line per command turn, for as long as the
// connector is used. A task.start asks for one command's latest status, and
// the first connection asks which commands were left running. Both read the
// file a slice at a time and hold nothing of it: the first parses only the
// lines that can name the command (its id in the raw text, or an escape that
// might spell it), the second runs the line scanner over each line. The
// answers are those of read_jsonl and latest_command_status over the whole
// file, bad lines skipped alone as there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tc::journal {

// The status text of the command's latest line that has a text status; none
// when there is none, or the file cannot be read.
std::optional<std::string> latest_command_status(const std::filesystem::path& commands_path,
                                                 std::string_view connector_command_id);

struct CommandStatus {
  std::string connector_command_id;
  std::int64_t task_id = 0;
  std::string status;
  bool operator==(const CommandStatus&) const = default;
};

// Counting only lines with a text `connector_command_id`, a text `status`
// and an integer `task_id`: the latest line of each command whose status is
// `status`, in the order the commands first appear. Fails as read_jsonl fails.
[[nodiscard]] Result<std::vector<CommandStatus>> commands_left_in(const std::filesystem::path& commands_path,
                                                                 std::string_view status);

}  // namespace tc::journal
