// Process trees on Windows: taskkill ends a tree, tasklist tells whether a
// process exists, both from the system folder. What taskkill leaves of a
// runtime's tree its Job Object ends (ChildProcess::kill_group), and the job's
// kill-on-close stands in for the Linux subreaper and run-tag sweep.
#include "platform/process_tree.h"

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <set>

#include "platform/process.h"
#include "platform/process_text.h"

namespace tc::platform {

Result<void> kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid == ::GetCurrentProcessId()) return fail("refusing to kill process " + std::to_string(pid));
  SpawnOptions o;
  o.argv = {"taskkill"};
  for (auto& arg : taskkill_args(pid)) o.argv.push_back(std::move(arg));
  // Its messages belong on the connector's own console.
  o.stdin_mode = o.stdout_mode = o.stderr_mode = StdioMode::Inherit;
  auto child = spawn_process(o);
  if (!child) return fail(std::move(child).error().context("failed to invoke taskkill"));
  auto status = child->wait();
  if (!status) return fail(std::move(status).error().context("failed to invoke taskkill"));
  if (!status->success()) return fail(taskkill_failure_message(static_cast<std::uint32_t>(status->code.value_or(1))));
  return {};
}

bool is_process_running(std::uint32_t pid) {
  SpawnOptions o;
  o.argv = {"tasklist"};
  for (auto& arg : tasklist_args(pid)) o.argv.push_back(std::move(arg));
  auto run = run_captured(std::move(o));
  // What cannot tell counts as running: a lock is never taken from a live owner.
  if (!run || run->timed_out || !run->status.success()) return true;
  return tasklist_output_names_pid(run->stdout_text, pid);
}

std::vector<std::uint32_t> process_tree_members(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  std::multimap<std::uint32_t, std::uint32_t> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID != entry.th32ParentProcessID)
      children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  ::CloseHandle(snapshot);
  // A parent id stays when the parent ends and its id is used again: only a
  // process that started after its parent is that parent's child.
  auto started_after = [](std::uint32_t child, std::uint32_t parent) {
    auto c = process_start_time(child), p = process_start_time(parent);
    return c && p && *c >= *p;
  };
  std::set<std::uint32_t> found;
  std::vector<std::uint32_t> todo{pid};
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it)
      if (it->second != pid && !found.contains(it->second) && started_after(it->second, p)) {
        found.insert(it->second);
        todo.push_back(it->second);
      }
  }
  out.assign(found.begin(), found.end());
  return out;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  FILETIME created, exited, kernel, user;
  const BOOL ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A runtime's tree lives in its job, which ends with the connector: nothing
// is left for a sweep to find.
std::size_t kill_processes_with_env(const std::string&, const std::string&) { return 0; }

void become_child_subreaper() {}

}  // namespace tc::platform
