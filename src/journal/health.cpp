/*
 * Turns append outcomes into one process-wide record of which journal files fail now. Callers pass
 * each outcome through noted_append, which reports it to the shared JournalHealth and returns it
 * unchanged. The two maps change together under the mutex, while an atomic flag mirrors whether
 * they hold anything, so queries can skip the lock.
 */
#include "journal/health.h"

#include <atomic>

#include "common/log.h"
#include "common/text.h"

namespace tc::journal {
namespace {

// Only the direct parent folder counts: "reliability/a.jsonl" matches, "reliability/old/a.jsonl"
// does not.
bool in_journal(const std::filesystem::path& path) { return path.parent_path().filename() == "reliability"; }

// Read on every append without the lock: the usual answer is "nothing fails".
std::atomic<bool> g_any_failing{false};

}  // namespace

void JournalHealth::failed(const std::filesystem::path& path, const Error& error) {
  if (!in_journal(path)) return;
  std::lock_guard lock(mutex_);
  // A repeated failure keeps the first cause and the file's place in the order.
  if (failing_.count(path)) return;
  // Taken before the insert, which would make the map non-empty.
  const bool began = failing_.empty();
  std::string cause = path_text(path) + ": " + error.full();
  failing_.emplace(path, cause);
  order_.emplace(next_++, path);
  g_any_failing.store(true);
  if (began)
    write_stderr_line("the journal cannot be written (" + cause +
                      "); tasks are answered as failed until it can be written again");
}

void JournalHealth::written(const std::filesystem::path& path) {
  if (!g_any_failing.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // Files that failed() ignored are not in the map, so they end here.
  if (!failing_.erase(path)) return;
  for (auto it = order_.begin(); it != order_.end(); ++it)
    if (it->second == path) {
      order_.erase(it);
      break;
    }
  if (!failing_.empty()) return;
  g_any_failing.store(false);
  write_stderr_line("the journal can be written again");
}

bool JournalHealth::failing() const { return g_any_failing.load(std::memory_order_relaxed); }

bool JournalHealth::failing(const std::filesystem::path& path) const {
  if (!failing()) return false;
  std::lock_guard lock(mutex_);
  return failing_.count(path) != 0;
}

std::string JournalHealth::cause() const {
  std::lock_guard lock(mutex_);
  if (order_.empty()) return {};
  // Numbers only grow, so the first entry is the oldest failure; a file that recovers and fails
  // again goes last.
  return failing_.at(order_.begin()->second);
}

JournalHealth& journal_health() {
  // Never destroyed: task threads may still append while the process exits.
  static JournalHealth* one = new JournalHealth;
  return *one;
}

Result<void> noted_append(const std::filesystem::path& path, Result<void> outcome) {
  if (outcome)
    journal_health().written(path);
  else
    journal_health().failed(path, outcome.error());
  return outcome;
}

}  // namespace tc::journal
