/* A stand-in for a runtime's stream-json output, for the streaming benchmark.
 *
 * It prints TC_BENCH_LINES content lines on standard output, each with its
 * own write(2) and stamped with CLOCK_MONOTONIC nanoseconds just before the
 * write: {"type":"content","content":"L <index> <ns>"}. TC_BENCH_RATE lines
 * per second paces them (0 or unset: as fast as the pipe takes them). Written
 * in C so that it is never what limits the figures.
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

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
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
