// Round trip of two exports against a host that is already running, on any
// target (the Windows build runs it under Wine). Prints mean, median and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "OculatraLib.h"

namespace {

template <typename Call>
void report(const char* name, int iterations, Call call) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (call() != STATUS_OK) {
      std::fprintf(stderr, "%s failed: is OculatraSim running?\n", name);
      std::exit(1);
    }
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  std::printf("%-16s %6d calls  mean %9.1f us  median %9.1f us  p99 %9.1f us\n", name, iterations,
              sum / iterations, samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (iterations <= 0) return 2;
  report("PingCamera", iterations, [] { return PingCamera(); });
  report("SetZoomPosition", iterations, [] { return SetZoomPosition(1); });
  return 0;
}
