// A bounded listing of a workspace folder as a tree of nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::workspace {

inline constexpr std::size_t kTreeChildCap = 200;

struct TreeNode {
  std::string name;
  std::string kind;  // "dir" or "file"
  std::string path;  // below the root, "/"-joined; "" for the root
  std::vector<TreeNode> children;
  bool operator==(const TreeNode&) const = default;
};

struct TreeOptions {
  // Git's global excludes file; nullopt: none.
  std::optional<std::filesystem::path> global_excludes;
  // Where "workspace tree skipped entry: {}" lines go (standard error by default).
  std::function<void(const std::string&)> report;
  // Threads that list folders side by side, this one included; 0: up to
  // kTreeWalkerThreads, as the machine has cores.
  unsigned threads = 0;
  // Called with the path of each folder below the root just before it is
  // listed; the tests swap a folder for a link there.
  std::function<void(const std::string&)> before_listing;
};

// The most threads a walk uses when TreeOptions::threads leaves it to the
// machine.
inline constexpr unsigned kTreeWalkerThreads = 4;

TreeOptions default_tree_options();

// Walks the workspace folder to `max_depth` levels, honouring ".ignore",
// ".gitignore" (inside work trees), info/exclude and the global excludes
// file, also those of the folders above the root; links are not followed.
[[nodiscard]] Result<TreeNode> collect_workspace_tree(const config::WorkspaceConfig& workspace, std::uint64_t max_depth);
[[nodiscard]] Result<TreeNode> collect_workspace_tree(const config::WorkspaceConfig& workspace, std::uint64_t max_depth,
                                        const TreeOptions& options);

// The walker's entry filter: keeps the root, drops hidden artefacts and
// sensitive files.
bool tree_walk_filter(std::string_view path, std::uint64_t level);
// Adds one walk entry (its components) below `node`. Only its own test calls
// it and the one below now: the walk builds its nodes as it lists them.
void insert_tree_path(TreeNode& node, const std::vector<std::string>& components, bool is_dir,
                      std::vector<std::string>& stack);
// Children in byte order of their names, at most 200 per folder, recursively
// (the same: the walk sorts and cuts each folder's entries as it lists them).
void sort_and_cap_tree(TreeNode& node);

// "▾ name" for folders, "• name" for files, two spaces per level.
std::string format_tree_node(const TreeNode& node, std::uint64_t depth);
void print_tree_node(const TreeNode& node, std::uint64_t depth);

// The tree as a JSON value: what the tests hold the hand-written writers
// below to, which the program uses.
Json tree_node_to_value(const TreeNode& node);
// The pretty-printed text of tree_node_to_value, without building it (for
// the tests; the command writes the compact text).
std::string serialize_tree_node(const TreeNode& node);
// The compact text of tree_node_to_value, without building it.
std::string serialize_tree_node_compact(const TreeNode& node);
// The same text handed to `sink` in pieces of about `chunk` bytes.
void write_tree_node_json(const TreeNode& node, const std::function<void(std::string_view)>& sink,
                          std::size_t chunk = 1 << 16);

// The depths a server request may ask for, and the one it gets without asking.
inline constexpr std::uint64_t kTreeRequestMinDepth = 1;
inline constexpr std::uint64_t kTreeRequestMaxDepth = 8;
inline constexpr std::uint64_t kTreeRequestDefaultDepth = 4;
// The depth of a server request, clamped to [kTreeRequestMinDepth,
// kTreeRequestMaxDepth]; kTreeRequestDefaultDepth without max_depth.
std::uint64_t tree_request_depth(const Json& request);
// The tree a `workspace.tree` request asks for, or the error to answer with.
[[nodiscard]] Result<TreeNode> workspace_tree_root(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request);
// The reply payload {"tree": root} of a `workspace.tree` request, or the
// error, as a JSON value for the tests; the handler writes its text.
[[nodiscard]] Result<Json> workspace_tree_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request);
// The compact text of that payload for `root`: a large tree never becomes a
// JSON value in memory on its way to the server.
std::string workspace_tree_payload_text(const TreeNode& root);

}  // namespace tc::workspace
