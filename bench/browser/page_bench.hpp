#pragma once
// What the benchmarks that time page scripts share: the "--iterations N" argument and
// the median of their timings.
#include <algorithm>
#include <string>
#include <vector>

namespace vellumgrid::bench {

// The value of "--iterations N" among the arguments (at least 1), else `fallback`.
inline int iterations_arg(int argc, char** argv, int fallback) {
  int iterations = fallback;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--iterations") iterations = std::max(1, std::stoi(argv[i + 1]));
  return iterations;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace vellumgrid::bench
