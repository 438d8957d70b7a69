// Looking programs up: the search folders, name variants, the PATH alone and
// the `where` answer. The text rules of both systems are pure functions
// here; which of them a lookup follows is the system's choice (system.h):
// Linux splits PATH at ":" and compares folders exactly, Windows splits at
// ";" with quotes, adds the stored Path values through `reg`, compares
// folders without regard to ASCII case and tries ".exe", ".cmd", ".bat".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tc::discovery {


// A file we can start (links followed): on Linux a regular file we may
// execute, on Windows anything that exists and is not a folder.
bool is_program(const std::filesystem::path& path);

// Windows PATH rule: ";" ends an entry outside double quotes, quotes are
// dropped, empty entries stay (the empty text is one empty entry).
std::vector<std::string> split_windows_path_list(std::string_view text);
// Linux PATH rule: ":" ends an entry; empty entries stay (the current folder).
std::vector<std::string> split_path_list(std::string_view text);
// The entries that name a folder of their own: empty and relative ones,
// which a lookup would resolve against the current folder, left out.
std::vector<std::string> absolute_entries(std::vector<std::string> entries);

// Replaces %NAME% with the variable's value; unknown names, "%%" and a lone
// "%" stay as written. A replaced value is not scanned again.
std::string expand_env_vars(std::string_view text);

// The Path value of one line of `reg query ... /v Path` output.
std::optional<std::string> parse_reg_path_line(std::string_view line);

// The entries of the Path values in `reg query ... /v Path` output: lines
// split at LF (one CR before it dropped), each value expanded and split.
std::vector<std::string> registry_path_entries(std::string_view reg_output);
// The paths in `where` output: lines trimmed, blank ones dropped; neither
// checked nor de-duplicated.
std::vector<std::string> where_output_paths(std::string_view where_output);

// The `where` paths that lie directly in one of `folders` (compared as
// Windows compares folder names: A-Z folded, "/" as "\", a trailing
// separator ignored): where.exe looks in the current folder first.
std::vector<std::string> where_paths_in(const std::vector<std::string>& paths, const std::vector<std::string>& folders);

// Later duplicates removed; the key is the path text with A-Z folded.
std::vector<std::filesystem::path> dedup_paths_ignore_case(const std::vector<std::filesystem::path>& paths);
// Later duplicates removed, comparing the texts exactly (Linux paths are case-sensitive).
std::vector<std::filesystem::path> dedup_paths_exact(const std::vector<std::filesystem::path>& paths);

// The names a Windows command line tries: the name alone when it ends in
// ".exe", else the name and the name with ".exe", ".cmd", ".bat".
std::vector<std::string> windows_name_variants(std::string_view name);

// The folders to search: the PATH entries, then the stored Path values,
// de-duplicated.
std::vector<std::filesystem::path> search_path_dirs();
// First program found for `name` (and its variants) over search_path_dirs().
std::optional<std::filesystem::path> find_in_search_path(std::string_view name);
// First PATH entry joined with `name` that is a program.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
// What `where NAME` answers: every PATH entry holding a program of that
// exact name, in order; never the current folder.
std::vector<std::filesystem::path> where_lookup(std::string_view name);

}  // namespace tc::discovery
