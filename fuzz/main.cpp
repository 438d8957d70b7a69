// The entry point of every fuzz target: clang's libFuzzer drives the
// target's LLVMFuzzerTestOneInput. The targets are built with g++, whose only
// edge hook is trace-pc, which this libFuzzer no longer reads; so the hook is
// ours (libFuzzer's own is renamed away at configure time) and counts each
// call site in an 8-bit counter array that libFuzzer does read.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const std::uint8_t*, std::size_t));
extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kSlots];

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize("undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
}

// g++ also reports floating-point comparisons, which libFuzzer does not take.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

__attribute__((no_sanitize_coverage)) int main(int argc, char** argv) {
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
}
