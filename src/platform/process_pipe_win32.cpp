// Pipes on Windows. A pipe the connector reads is a named pipe whose server
// end (ours) is opened for overlapped reads, so that a read can wait with a
// limit: a read that waited out its limit stays in flight, into a buffer of
// its own, and the next call takes what it brought. The other end is an
// ordinary handle, inheritable when a child gets it.
#include "platform/process_pipe.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/process_pipe_win32.h"

namespace tc::platform {

struct PipeEnd::Pending {
  OVERLAPPED overlapped{};
  char buffer[65536];
  DWORD have = 0, taken = 0;  // bytes the last read brought, and those handed out
  bool in_flight = false;
  bool ended = false;

  // Hands out what the last read brought.
  std::size_t take(char* data, std::size_t size) {
    std::size_t n = std::min<std::size_t>(size, have - taken);
    std::memcpy(data, buffer + taken, n);
    taken += static_cast<DWORD>(n);
    return n;
  }
};

namespace {

HANDLE handle_of(PipeEnd::Native native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

Result<std::optional<std::size_t>> PipeEnd::read_for(char* data, std::size_t size, std::chrono::milliseconds limit) {
  if (native_ == kClosed) return fail("the pipe is closed");
  if (!pending_) {
    pending_ = new Pending;
    pending_->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pending_->overlapped.hEvent) return fail(last_os_error());
  }
  Pending& p = *pending_;
  const HANDLE h = handle_of(native_);
  const DWORD wait_ms = limit.count() < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
  for (;;) {
    if (p.taken < p.have) return std::optional<std::size_t>(p.take(data, size));
    if (p.ended) return std::optional<std::size_t>(0);
    if (!p.in_flight) {
      p.have = p.taken = 0;
      ::ResetEvent(p.overlapped.hEvent);
      if (!::ReadFile(h, p.buffer, sizeof p.buffer, nullptr, &p.overlapped)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
          p.ended = true;
          continue;
        }
        if (e != ERROR_IO_PENDING) return fail(system_os_error(e));
      }
      p.in_flight = true;
    }
    const DWORD waited = ::WaitForSingleObject(p.overlapped.hEvent, wait_ms);
    if (waited == WAIT_TIMEOUT) return std::optional<std::size_t>{};
    if (waited != WAIT_OBJECT_0) return fail(last_os_error());
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult(h, &p.overlapped, &got, FALSE);
    p.in_flight = false;
    if (!ok) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) return fail(system_os_error(e));
      p.ended = true;
      continue;
    }
    p.have = got;  // a read of nothing (an empty write) just reads again
  }
}

Result<std::size_t> PipeEnd::read(char* data, std::size_t size) {
  for (;;) {
    TC_ASSIGN(std::optional<std::size_t> n, read_for(data, size, std::chrono::milliseconds(-1)));
    if (n) return *n;
  }
}

Result<std::size_t> PipeEnd::write(const char* data, std::size_t size) {
  if (native_ == kClosed) return fail("the pipe is closed");
  DWORD wrote = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (!::WriteFile(handle_of(native_), data, chunk, &wrote, nullptr)) return fail(last_os_error());
  if (wrote == 0 && chunk > 0) return fail(system_os_error(ERROR_NO_DATA));
  return static_cast<std::size_t>(wrote);
}

void PipeEnd::close() {
  if (native_ != kClosed) {
    const HANDLE h = handle_of(native_);
    if (pending_ && pending_->in_flight) {
      // The buffer must outlive the read: cancel it and wait until it ended.
      DWORD got = 0;
      ::CancelIoEx(h, &pending_->overlapped);
      (void)::GetOverlappedResult(h, &pending_->overlapped, &got, TRUE);
    }
    ::CloseHandle(h);
  }
  if (pending_) {
    if (pending_->overlapped.hEvent) ::CloseHandle(pending_->overlapped.hEvent);
    delete pending_;
  }
  native_ = kClosed;
  pending_ = nullptr;
}

Result<PipePair> make_inbound_pipe(bool inheritable_write_end) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\tessaryn-connector-%lu-%u",
                static_cast<unsigned long>(::GetCurrentProcessId()), counter.fetch_add(1));
  HANDLE server = ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     0, 65536, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return fail(last_os_error());
  PipeEnd read(reinterpret_cast<PipeEnd::Native>(server));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable_write_end ? TRUE : FALSE};
  HANDLE client = ::CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return PipePair{std::move(read), PipeEnd(reinterpret_cast<PipeEnd::Native>(client))};
}

Result<PipePair> make_outbound_pipe(bool inheritable_read_end) {
  HANDLE r = nullptr, w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(last_os_error());
  PipePair pair{PipeEnd(reinterpret_cast<PipeEnd::Native>(r)), PipeEnd(reinterpret_cast<PipeEnd::Native>(w))};
  ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  if (!inheritable_read_end) ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return pair;
}

Result<PipePair> make_pipe() { return make_inbound_pipe(false); }

}  // namespace tc::platform
