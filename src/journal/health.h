// Whether the journal's files can be written, for the whole process. A file
// fails with an append that fails (a full disk, a read-only folder, a file
// made immutable) and recovers with its next append that succeeds. An
// episode lasts while any of them fails; its start and its end each say so
// once on standard error, however many appends fail in between. Only the
// files of the "reliability" folder count: a task's session file is not the
// journal, and one that is never written again must not hold an episode open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"

namespace tc::journal {

class JournalHealth {
 public:
  void failed(const std::filesystem::path& path, const Error& error);
  void written(const std::filesystem::path& path);
  bool failing() const;
  bool failing(const std::filesystem::path& path) const;
  // "{path}: {error}" of the first file that fails now; "" when none does.
  std::string cause() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> failing_;  // each failing file's cause
  std::map<std::uint64_t, std::filesystem::path> order_;  // the same files, by when they failed
  std::uint64_t next_ = 0;
};

// The process's one.
JournalHealth& journal_health();

// The append's outcome, told to journal_health(), and passed on.
Result<void> noted_append(const std::filesystem::path& path, Result<void> outcome);

}  // namespace tc::journal
