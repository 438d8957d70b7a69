// Bounded reads of workspace files: never more than the reply needs is kept
// in memory, whatever the size of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::workspace {

inline constexpr std::size_t kServerTextReadLimit = 98'304;
inline constexpr std::size_t kCliTextReadLimit = 65'536;
inline constexpr std::uint64_t kBlobDefaultBytes = 16'777'216;
inline constexpr std::uint64_t kBlobMinBytes = 1'024;
inline constexpr std::uint64_t kBlobMaxBytes = 33'554'432;

struct TextRead {
  std::string text;
  bool truncated = false;
};

// The file's UTF-8 text cut to `limit` bytes at a character boundary. The
// whole file is checked to be UTF-8, a chunk at a time.
[[nodiscard]] Result<TextRead> read_workspace_text(const config::WorkspaceConfig& workspace, std::string_view requested, std::size_t limit);

struct BlobRead {
  std::string bytes;  // at most max_bytes
  std::uint64_t size_bytes = 0;
  bool truncated = false;
  std::filesystem::path canonical;
};

[[nodiscard]] Result<BlobRead> read_workspace_blob(const config::WorkspaceConfig& workspace, std::string_view requested,
                                     std::uint64_t max_bytes);

// The content type from the extension of the file's final name.
std::string content_type_for(const std::filesystem::path& file);

// The reply payload of a `workspace.read` request, or the error to answer with.
[[nodiscard]] Result<Json> workspace_read_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request);

}  // namespace tc::workspace
