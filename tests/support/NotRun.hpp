// Sub-cases of a table that cannot run on this machine (no RAM file system,
// no loop mount, ...). Each is noted with its reason and the others run; the
// test then ends as skipped, naming every case that did not run, so it never
// passes for work it did not do (a failure of the others still fails it).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane::test {

class NotRun {
 public:
  void add(std::string_view what, std::string_view why) {
    if (!reasons_.empty()) reasons_ += "; ";
    reasons_ += std::string(what) + ": " + std::string(why);
  }
  // Call last in the test body.
  void report() const {
    if (!reasons_.empty()) GTEST_SKIP() << "not run here: " << reasons_;
  }

 private:
  std::string reasons_;
};

}  // namespace orvane::test
