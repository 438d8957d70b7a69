#include "runtime/adapters/run_contract.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/unicode.h"
#include "common/utf8.h"
#include "platform/process_tree.h"
#include "runtime/adapters/payloads.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {
namespace {

constexpr std::size_t kReadBuffer = 8192;

void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 apart from a sequence cut off at the very end.
std::string_view without_cut_tail(std::string_view bytes) {
  for (std::size_t drop = 1; drop <= 3 && drop <= bytes.size(); ++drop) {
    unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - drop]);
    if ((c & 0xC0) == 0x80) continue;  // continuation: look further back
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > drop) return bytes.substr(0, bytes.size() - drop);
    break;
  }
  return bytes;
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view folder) {
  static constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  static constexpr std::string_view kVerbatim = "\\\\?\\";
  std::string text = to_valid_utf8(folder);
  std::string_view view = text;
  if (view.substr(0, kUnc.size()) == kUnc) return "\\\\" + std::string(view.substr(kUnc.size()));
  if (view.substr(0, kVerbatim.size()) == kVerbatim) return std::string(view.substr(kVerbatim.size()));
  return std::string(folder);
}

bool usable_session_id(std::string_view id) {
  if (id.empty() || id.front() == '-' || !is_valid_utf8(id)) return false;
  for (std::size_t i = 0; i < id.size();) {
    char32_t c = decode_utf8_at(id, i);
    if (is_unicode_space(c) || is_control(c)) return false;
  }
  return true;
}

std::optional<std::string> resume_session_id(const std::optional<RuntimeSession>& session) {
  if (!session || !usable_session_id(session->runtime_session_id)) return std::nullopt;
  return session->runtime_session_id;
}

std::string exit_code_text(std::int32_t code) {
  auto bits = static_cast<std::uint32_t>(code);
  if (bits & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", bits);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string runtime_exit_text(const platform::ExitStatus& status) {
  if (status.code) return exit_code_text(*status.code);
  return status.text();
}

bool runtime_exit_failed(const platform::ExitStatus& status) { return !status.success(); }

Error context_spawn_deepseek_tui(Error start_error, std::string_view cwd) {
  return std::move(start_error).context("failed to spawn deepseek-tui exec in '" + std::string(cwd) + "'");
}

Error context_spawn_codex(Error start_error, std::string_view command_display, std::string_view cwd) {
  return std::move(start_error)
      .context("failed to spawn CodeX CLI command '" + std::string(command_display) + "' in '" + std::string(cwd) +
               "'");
}

Error context_spawn_claude_code(Error start_error, std::string_view command_display, std::string_view cwd) {
  return std::move(start_error)
      .context("failed to spawn Claude Code command '" + std::string(command_display) + "' in '" +
               std::string(cwd) + "'");
}

Json stamp_command_id(Json payload, const std::string& command_id) {
  if (payload.is_object()) payload["connector_command_id"] = command_id;
  return payload;
}

void kill_runtime_child(platform::ChildProcess& child) {
  if (child.pid() <= 0) return;
  (void)platform::kill_process_tree(static_cast<std::uint32_t>(child.pid()));
  child.kill_group();
}

RuntimeChild::~RuntimeChild() {
  if (!reaped_) kill_and_reap();
  // What the child left behind (a daemon, a setsid grandchild) goes with it.
  if (!tag_.empty()) (void)platform::kill_processes_with_env(kRunTagEnv, tag_);
  platform::reap_adopted_children();
  if (tracked_) tracked_->untrack_process();
}

void RuntimeChild::track(RunSink& sink) {
  tracked_ = &sink;
  sink.track_process(pid(), tag_);
}

Result<platform::ExitStatus> RuntimeChild::wait() {
  auto status = child_.wait();
  if (status) reaped_ = true;
  return status;
}

void RuntimeChild::kill_and_reap() {
  if (reaped_ || child_.pid() <= 0) return;
  kill_runtime_child(child_);
  (void)child_.wait();
  // Even when the wait failed the pid is no longer ours to signal.
  reaped_ = true;
}

Result<std::optional<std::string>> LineReader::next_line(const std::function<bool()>& give_up,
                                                        std::chrono::milliseconds slice) {
  if (fd_ < 0 && !eof_) return fail("the output pipe is closed");
  for (;;) {
    // Resume the search where the last one stopped: a long line arrives in
    // many chunks and must not be scanned again for each.
    std::size_t newline = buffer_.find('\n', std::max(start_, scanned_));
    scanned_ = newline == std::string::npos ? buffer_.size() : 0;
    if (newline != std::string::npos || eof_) {
      if (newline == std::string::npos && start_ >= buffer_.size()) return std::optional<std::string>{};
      std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = newline == std::string::npos ? buffer_.size() : newline + 1;
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    if (give_up) {
      pollfd ready{fd_, POLLIN, 0};
      int r = ::poll(&ready, 1, static_cast<int>(slice.count()));
      if (r < 0 && errno != EINTR) return fail(os_error(errno));
      if (r <= 0) {
        if (give_up()) {
          cut_short_ = true;
          eof_ = true;
          close();
        }
        continue;
      }
    }
    char chunk[kReadBuffer];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) {
      eof_ = true;
      close();
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

void LineReader::close() { close_descriptor(fd_); }

struct OutputReader::Shared {
  std::mutex lock;
  std::condition_variable ended;
  std::string bytes;
  bool done = false;
  bool failed = false;
};

Result<OutputReader> OutputReader::start(int fd) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fd]() mutable {
      int pipe = fd;
      try {
        char chunk[kReadBuffer];
        for (;;) {
          ssize_t n = ::read(pipe, chunk, sizeof chunk);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // a read error ends the reading; what was read counts
          std::lock_guard guard(shared->lock);
          shared->bytes.append(chunk, static_cast<std::size_t>(n));
        }
        close_descriptor(pipe);
        std::lock_guard guard(shared->lock);
        shared->done = true;
      } catch (...) {
        close_descriptor(pipe);
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->failed = true;
      }
      shared->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    int pipe = fd;
    close_descriptor(pipe);
    return fail(Error(e.what()).context("failed to start the standard error reader"));
  }
  return OutputReader(std::move(shared));
}

std::string OutputReader::join_bytes(std::chrono::milliseconds grace) {
  if (!shared_) return {};
  std::unique_lock guard(shared_->lock);
  shared_->ended.wait_for(guard, grace, [&] { return shared_->done; });
  return shared_->bytes;
}

bool OutputReader::finished() const {
  if (!shared_) return true;
  std::lock_guard guard(shared_->lock);
  return shared_->done;
}

bool OutputReader::failed() const {
  if (!shared_) return false;
  std::lock_guard guard(shared_->lock);
  return shared_->failed;
}

std::optional<std::string> output_text(std::string bytes, bool finished, bool failed) {
  if (failed) return std::nullopt;
  if (!finished) bytes.resize(without_cut_tail(bytes).size());
  if (!is_valid_utf8(bytes)) return std::string();
  return bytes;
}

std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace) {
  std::string bytes = reader.join_bytes(grace);
  return output_text(std::move(bytes), reader.finished(), reader.failed());
}

Result<void> write_stdin_async(int fd, std::string text) {
  try {
    std::thread([fd, text = std::move(text)]() mutable {
      int pipe = fd;
      std::size_t offset = 0;
      while (offset < text.size()) {
        ssize_t n = ::write(pipe, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its input or died
        offset += static_cast<std::size_t>(n);
      }
      close_descriptor(pipe);
    }).detach();
  } catch (const std::system_error& e) {
    int pipe = fd;
    close_descriptor(pipe);
    return fail(Error(e.what()).context("failed to start the standard input writer"));
  }
  return {};
}

Result<EmitOutcome> emit_output_payload(RunSink& sink, const std::string& command_id, Json payload,
                                        bool with_progress_record) {
  payload = stamp_command_id(std::move(payload), command_id);
  std::optional<Json> record;
  if (with_progress_record) record = assistant_progress_record(payload, command_id);
  if (sink.cancelled()) return EmitOutcome::Cancelled;
  TC_TRY(sink.emit(kEventTypeRun, std::move(payload), std::string(kStatusRunning)));
  if (record) TC_TRY(sink.emit(kEventTypeProgress, std::move(*record), std::nullopt));
  return EmitOutcome::Emitted;
}

std::string run_permission(const config::RuntimeConfig& runtime, const std::optional<std::string>& override_text) {
  if (override_text)
    if (auto parsed = discovery::parse_runtime_permission(*override_text)) return *parsed;
  return runtime.permission;
}

}  // namespace tc::adapters
