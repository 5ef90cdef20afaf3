// The kit's one dismissible scope guard.
#pragma once

#include <type_traits>
#include <utility>

namespace orvane {

// Runs `undo` when the scope ends, on every path, exceptions included,
// unless dismiss() was called. `undo` must not throw: it runs while an
// exception may be unwinding the stack.
template <class Undo>
class UndoGuard {
  static_assert(std::is_nothrow_invocable_v<Undo&>, "an undo must not throw");

 public:
  explicit UndoGuard(Undo undo) noexcept(std::is_nothrow_move_constructible_v<Undo>) : undo_(std::move(undo)) {}
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;
  ~UndoGuard() {
    if (armed_) undo_();
  }
  void dismiss() noexcept { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

}  // namespace orvane
