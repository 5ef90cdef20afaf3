/*
 * Builds each system-declared type once, on the first call for it, and hands every caller a
 * reference to that same object, valid until static destruction at exit.
 */
#include "TypeSystem.hpp"

namespace orvane {

// Function-local statics: usable from other static initialisers and from any
// thread.
const UTType& UTType::audio() noexcept {
  static const UTType type{"public.audio"};
  return type;
}

const UTType& UTType::movie() noexcept {
  static const UTType type{"public.movie"};
  return type;
}

const UTType& UTType::fileURL() noexcept {
  static const UTType type{"public.file-url"};
  return type;
}

const UTType& UTType::url() noexcept {
  static const UTType type{"public.url"};
  return type;
}

const UTType& UTType::plainText() noexcept {
  // The first call may allocate for the text; a std::bad_alloc there would end the process,
  // because the function is noexcept.
  static const UTType type{"public.plain-text"};
  return type;
}

const UTType& UTType::data() noexcept {
  static const UTType type{"public.data"};
  return type;
}

}  // namespace orvane
