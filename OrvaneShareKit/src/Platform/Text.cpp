#include <OrvaneShareKit/Platform/Text.hpp>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane::text {

namespace {

bool isAscii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The code point that starts at `at` (negative when ill-formed) and the
// bytes it takes (one maximal subpart when ill-formed). ICU's macros index
// with 32 bits, so they only ever see the few bytes one sequence can span.
std::pair<UChar32, std::size_t> decodeAt(std::string_view text, std::size_t at) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(U8_MAX_LENGTH, text.size() - at));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  return {c, static_cast<std::size_t>(i)};
}

// The code point that ends at `end` (negative when ill-formed) and where it
// starts; `start` bounds the search.
std::pair<UChar32, std::size_t> decodeBefore(std::string_view text, std::size_t start, std::size_t end) noexcept {
  const std::size_t window = std::min<std::size_t>(U8_MAX_LENGTH, end - start);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + (end - window);
  auto i = static_cast<std::int32_t>(window);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return {c, end - window + static_cast<std::size_t>(i)};
}

// ICU's segmenter and normalizer index with 32 bits.
void requireIcuLength(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text longer than 2 GiB");
}

// The ASCII fast path: between two ASCII characters there is always a
// cluster boundary, except inside "\r\n". Absent when `text` holds a
// non-ASCII byte.
std::optional<std::int64_t> asciiCharacterCount(std::string_view text) noexcept {
  auto count = static_cast<std::int64_t>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') --count;
  }
  return count;
}

// Byte length of the first `count` characters when they and the byte after
// them are ASCII (so the cut is a boundary whatever follows); absent
// otherwise.
std::optional<std::size_t> asciiPrefixLength(std::string_view text, std::int64_t count) noexcept {
  std::size_t i = 0;
  for (; i < text.size() && count > 0; --count) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
    i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  }
  if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
  return i;
}

// Text with ill-formed sequences replaced, so the segmenter sees exactly
// the characters `repairedUtf8` promises. Only copies when needed.
struct WellFormed {
  explicit WellFormed(std::string_view text) {
    if (isValidUtf8(text)) {
      view = text;
    } else {
      storage = repairedUtf8(text);
      view = storage;
    }
  }
  std::string storage;
  std::string_view view;
};

// One character segmenter per thread: creating one loads its rules, which
// costs far more than segmenting a short text.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) throw std::runtime_error(u_errorName(status));
    return made;
  }();
  return *breaks;
}

// Runs `visit(boundary)` for each grapheme-cluster boundary after the start
// of well-formed `text` (byte offsets), until it returns false.
template <class Visit>
void forEachBoundary(std::string_view text, Visit visit) {
  requireIcuLength(text);
  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
  const std::unique_ptr<UText, decltype(&utext_close)> closer(&utext, &utext_close);
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(&utext, status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  for (std::int32_t at = breaks.next(); at != icu::BreakIterator::DONE; at = breaks.next()) {
    if (!visit(static_cast<std::size_t>(at))) break;
  }
  // The segmenter keeps a shallow clone of the UText; detach it before the
  // text goes.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  breaks.setText(&empty, status);
  utext_close(&empty);
}

bool isTrimmed(UChar32 c) noexcept {
  if (c < 0) return false;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string nfd(std::string_view wellFormed) {
  requireIcuLength(wellFormed);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(wellFormed.size()));
  normalizer->normalizeUTF8(0, icu::StringPiece(wellFormed.data(), static_cast<std::int32_t>(wellFormed.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  return out;
}

}  // namespace

std::int64_t characterCount(std::string_view text) {
  if (const auto ascii = asciiCharacterCount(text)) return *ascii;
  const WellFormed wellFormed(text);
  std::int64_t count = 0;
  forEachBoundary(wellFormed.view, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefix(std::string_view text, std::int64_t count) {
  if (count <= 0) return {};
  if (const auto ascii = asciiPrefixLength(text, count)) return std::string(text.substr(0, *ascii));
  const WellFormed wellFormed(text);
  std::size_t end = wellFormed.view.size();
  std::int64_t seen = 0;
  forEachBoundary(wellFormed.view, [&](std::size_t boundary) {
    if (++seen < count) return true;
    end = boundary;
    return false;
  });
  return std::string(wellFormed.view.substr(0, end));
}

std::string trimmed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto [c, length] = decodeAt(text, start);
    if (!isTrimmed(c)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    const auto [c, from] = decodeBefore(text, start, end);
    if (!isTrimmed(c)) break;
    end = from;
  }
  return std::string(text.substr(start, end - start));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Pure ASCII is its own NFD, so two different ASCII texts differ. (An ASCII
  // text may still equal a non-ASCII one: U+212A KELVIN SIGN is "K".)
  if (isAscii(a) && isAscii(b)) return false;
  return nfd(WellFormed(a).view) == nfd(WellFormed(b).view);
}

bool isValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [c, length] = decodeAt(text, i);
    if (c < 0) return false;
    i += length;
  }
  return true;
}

std::string repairedUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  // U8_NEXT consumes one maximal subpart per ill-formed sequence, the
  // replacement practice of Unicode and WHATWG.
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = decodeAt(text, i);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace orvane::text
