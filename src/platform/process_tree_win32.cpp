#include "platform/process_tree.h"

// Placeholder until the Windows backend lands.
namespace tc::platform {

Result<void> kill_process_tree(std::uint32_t) { return std::unexpected(Error("not available yet")); }
bool is_process_running(std::uint32_t) { return true; }
std::vector<std::uint32_t> process_tree_members(std::uint32_t) { return {}; }
std::optional<std::uint64_t> process_start_time(std::uint32_t) { return std::nullopt; }
std::size_t kill_processes_with_env(const std::string&, const std::string&) { return 0; }
void become_child_subreaper() {}

}  // namespace tc::platform
