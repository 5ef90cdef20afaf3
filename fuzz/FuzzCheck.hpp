// A check that holds for every input; a violation aborts so the fuzzer (or
// the replay) reports the input. Also the one way the command-line targets
// cut their input into arguments.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace orvane::fuzz {

// The NUL-separated arguments in `bytes` (a trailing NUL ends the last one).
inline std::vector<std::string_view> arguments(std::string_view bytes) {
  std::vector<std::string_view> list;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    list.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return list;
}

}  // namespace orvane::fuzz

#define ORVANE_FUZZ_CHECK(condition)                                                  \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)
