// How to start a command: directly, or, for a Windows batch shim, through
// Node.js with the script the shim names, the program it names, or cmd.exe.
// On Linux a shim plan names Windows programs and fails honestly when started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"

namespace tc::discovery {

struct LaunchPlan {
  std::filesystem::path executable;
  std::vector<std::string> prefix_args;  // before the caller's own arguments
  std::string shim_parse;                // one line for trace output
  std::string strategy;                  // "direct", "node-script", "cmd-direct-exe", "cmd-batch"
};

// The extension of the last component of `path` (after its last dot; none for
// a component whose only dot leads it).
std::string path_extension(std::string_view path);
// A ".cmd" or ".bat" name, compared ignoring ASCII case, once the dots and
// spaces that Windows drops from a name's end are gone ("x.cmd." runs
// through cmd.exe too); the file need not exist.
bool is_batch_shim(std::string_view command);
// A program that reads its arguments or standard input as commands or code
// (cmd.exe, PowerShell, script hosts, node.exe ...), by its file name: never
// a shim's direct program, as the runtime's prompt would become its input.
bool is_command_interpreter(std::string_view word);

// Replaces the shim-folder references (%~dp0, %dp0%, %DP0%, %basedir% ...)
// with `folder`, then expands the remaining %NAME% references. `separator`
// is appended to the folder where the reference stands for "folder\".
std::string expand_batch_shim(std::string_view text, std::string_view folder, char separator);
// The launchable words of expanded shim text, in order.
std::vector<std::string> tokenize_shim_command(std::string_view text);
// Appends `word` to `words` when it names a script or program; always empties `word`.
void keep_launchable_token(std::string& word, std::vector<std::string>& words);
// First word naming an existing ".js", ".cjs" or ".mjs" file by an absolute path.
std::optional<std::filesystem::path> first_node_script(const std::vector<std::string>& words);
// First word naming an existing ".exe" or ".com" file by an absolute path,
// command interpreters passed over.
std::optional<std::filesystem::path> first_direct_exe(const std::vector<std::string>& words);

// The plan for `command` (a path or a bare name). Never fails. Only a shim
// given by an absolute path is read; "cmd-batch" runs cmd.exe with "/e:ON"
// "/v:OFF" "/d" "/s" "/c".
LaunchPlan resolve_command_launch(std::string_view command);

// The plan's fields under their own names: the tests compare a plan whole
// with it (the run's trace lines spell the fields themselves).
Json launch_plan_json(const LaunchPlan& plan);

}  // namespace tc::discovery
