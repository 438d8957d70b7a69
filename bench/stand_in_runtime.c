/* A stand-in for a runtime's stream-json output, for the streaming benchmark.
 *
 * It prints TC_BENCH_LINES content lines on standard output, each with its
 * own write(2) and stamped with CLOCK_MONOTONIC nanoseconds just before the
 * write: {"type":"content","content":"L <index> <ns>"}. TC_BENCH_RATE lines
 * per second paces them (0 or unset: as fast as the pipe takes them). Written
 * in C so that it is never what limits the figures.
 *
 * For the output benchmark, TC_BENCH_STDERR_BYTES makes it write that many
 * bytes of "x" to standard error instead and exit with 1, and
 * TC_BENCH_LINE_BYTES one content line of that many bytes of "x" on standard
 * output, with no line feed at its end. Asked for its --version, it answers
 * as a DeepSeek-TUI 0.8 does.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int write_fd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int write_all(const char* p, size_t n) { return write_fd(STDOUT_FILENO, p, n); }

/* `bytes` bytes of "x" to `fd`, a megabyte a write. */
static int fill(int fd, long long bytes) {
  static char chunk[1 << 20];
  memset(chunk, 'x', sizeof chunk);
  while (bytes > 0) {
    size_t n = bytes < (long long)sizeof chunk ? (size_t)bytes : sizeof chunk;
    if (write_fd(fd, chunk, n) != 0) return -1;
    bytes -= (long long)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* stderr_bytes = getenv("TC_BENCH_STDERR_BYTES");
  const char* line_bytes = getenv("TC_BENCH_LINE_BYTES");
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    static const char version[] = "deepseek-tui 0.8.40\n";
    return write_all(version, sizeof version - 1) == 0 ? 0 : 2;
  }
  if (stderr_bytes) return fill(STDERR_FILENO, atoll(stderr_bytes)) == 0 ? 1 : 2;
  if (line_bytes) {
    static const char head[] = "{\"type\":\"content\",\"content\":\"";
    if (write_all(head, sizeof head - 1) != 0) return 2;
    return fill(STDOUT_FILENO, atoll(line_bytes)) == 0 ? 0 : 2;
  }
  const char* lines_env = getenv("TC_BENCH_LINES");
  const char* rate_env = getenv("TC_BENCH_RATE");
  long long lines = lines_env ? atoll(lines_env) : 1000;
  double rate = rate_env ? atof(rate_env) : 0.0;
  long long start = mono_ns();
  char buf[128];
  for (long long i = 0; i < lines; ++i) {
    if (rate > 0) {
      long long due = start + (long long)((double)i * 1e9 / rate);
      struct timespec ts = {(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
      }
    }
    int n = snprintf(buf, sizeof buf, "{\"type\":\"content\",\"content\":\"L %lld %lld\"}\n", i, mono_ns());
    if (write_all(buf, (size_t)n) != 0) return 1;
  }
  return 0;
}
