// Undo for a half-made entry: removed when the scope ends, unless dismissed.
#pragma once

#include <OrvaneShareKit/SafeFolder.hpp>

#include <string>
#include <string_view>

namespace orvane {

// Removes entry `name` of `folder` (with everything below it) when it goes
// out of scope, on every path, exceptions included, unless dismiss() was
// called. The folder must outlive the guard.
class RemovalGuard {
 public:
  RemovalGuard(const SafeFolder& folder, std::string_view name) : folder_(folder), name_(name) {}
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  ~RemovalGuard() {
    if (armed_) folder_.remove(name_);
  }
  void dismiss() noexcept { armed_ = false; }

 private:
  const SafeFolder& folder_;
  std::string name_;
  bool armed_ = true;
};

}  // namespace orvane
