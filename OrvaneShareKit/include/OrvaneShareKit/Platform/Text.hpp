// Text services: user-perceived characters, trimming, canonical equivalence
// and UTF-8 hygiene. Texts are UTF-8; ill-formed bytes are handled by every
// function (never undefined behaviour). The Unicode segmenter and normalizer
// take at most 2^31-1 bytes: characterCount and prefix throw
// std::length_error when a stretch of text that needs the segmenter (its
// non-ASCII characters with what they touch) is longer, canonicallyEqual when
// a non-ASCII text is.
#pragma once

#include <OrvaneShareKit/Export.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::text {

// Number of extended grapheme clusters (UAX #29), counted on
// repairedUtf8(text): each ill-formed sequence is one U+FFFD.
ORVANE_KIT_API std::int64_t characterCount(std::string_view text);

// The first `count` extended grapheme clusters of `text` (all of it when it
// has fewer; "" for count <= 0). Never splits a character. Taken from
// repairedUtf8(text), so the result is always well-formed.
ORVANE_KIT_API std::string prefix(std::string_view text, std::int64_t count);

// `text` without leading and trailing characters of general category Z
// (Zs, Zl, Zp), U+0009 to U+000D and U+0085. Trimming stops at an ill-formed
// byte, which stays.
ORVANE_KIT_API std::string trimmed(std::string_view text);

// True when both texts have the same canonical normal form (NFD), compared
// after repairedUtf8 (identical bytes are always equal).
ORVANE_KIT_API bool canonicallyEqual(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
ORVANE_KIT_API bool isValidUtf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by one U+FFFD per maximal
// subpart (the Unicode and WHATWG practice); well-formed input comes back
// unchanged.
ORVANE_KIT_API std::string repairedUtf8(std::string_view text);

// `text` as a one-line message shows it: repairedUtf8(text) with every
// control character (U+0000 to U+001F, U+007F) written as \xNN, so a shown
// argument can neither break the line nor send escape sequences to a
// terminal. For messages only: a value is never stored this way.
ORVANE_KIT_API std::string shownInMessage(std::string_view text);

// The UTF-8 length in bytes (the string's size; named for the call sites
// that count link lengths).
inline std::int64_t utf8Length(std::string_view text) noexcept {
  return static_cast<std::int64_t>(text.size());
}

}  // namespace orvane::text
