#include <OrvaneShareKit/Platform/Text.hpp>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane::text {

namespace {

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

bool isAsciiByte(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

// The first byte at or after `from` that is not ASCII, or text.size().
std::size_t firstNonAscii(std::string_view text, std::size_t from) noexcept {
  constexpr std::uint64_t highBits = 0x8080808080808080u;
  std::size_t at = from;
  for (; at + 32 <= text.size(); at += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + at, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & highBits) != 0) break;
  }
  while (at < text.size() && isAsciiByte(text[at])) ++at;
  return at;
}

bool isAscii(std::string_view text) noexcept { return firstNonAscii(text, 0) == text.size(); }

// True when a cluster boundary lies before text[at] (0 < at < size) whatever
// surrounds it: no ASCII character extends, joins, prepends or pairs with
// another (UAX #29), so two ASCII characters other than "\r\n" always part.
bool isCertainBoundary(std::string_view text, std::size_t at) noexcept {
  return isAsciiByte(text[at - 1]) && isAsciiByte(text[at]) && !(text[at - 1] == '\r' && text[at] == '\n');
}

std::size_t nextCertainBoundary(std::string_view text, std::size_t from) noexcept {
  std::size_t at = from;
  while (at < text.size() && !isCertainBoundary(text, at)) ++at;
  return at;
}

// Characters of an ASCII piece: one per byte, "\r\n" is one.
std::int64_t asciiCharacterCount(std::string_view piece) noexcept {
  auto count = static_cast<std::int64_t>(piece.size());
  for (std::size_t cr = piece.find('\r'); cr != std::string_view::npos; cr = piece.find('\r', cr + 1)) {
    if (cr + 1 < piece.size() && piece[cr + 1] == '\n') --count;
  }
  return count;
}

// Byte length of the first `count` characters of an ASCII piece (all of it
// when it has fewer), and how many characters that is. Between two "\r"
// every byte is a character.
std::pair<std::size_t, std::int64_t> asciiPrefix(std::string_view piece, std::int64_t count) noexcept {
  std::size_t at = 0;
  std::int64_t taken = 0;
  while (taken < count && at < piece.size()) {
    const std::size_t cr = std::min(piece.find('\r', at), piece.size());
    const auto plain = static_cast<std::int64_t>(cr - at);
    if (plain >= count - taken) return {at + static_cast<std::size_t>(count - taken), count};
    taken += plain;
    at = cr;
    if (at == piece.size()) break;
    at += (at + 1 < piece.size() && piece[at + 1] == '\n') ? 2 : 1;
    ++taken;
  }
  return {at, taken};
}

// Cuts `text` at certain boundaries into consecutive pieces and calls
// `visit(piece, ascii)` for each until it returns false. ASCII pieces hold
// only ASCII; the others hold every non-ASCII byte, with the ASCII around
// them that the segmenter must see. Pieces never depend on each other, so
// the segmenter reads only what is not ASCII, and a long ASCII text with a
// few accents costs about as little as pure ASCII. Non-ASCII stretches less
// than kJoinGap bytes apart share one piece, which bounds how often the
// segmenter starts.
template <class Visit>
void forEachPiece(std::string_view text, Visit visit) {
  constexpr std::size_t kJoinGap = 256;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t other = firstNonAscii(text, at);
    if (other == text.size()) {
      visit(text.substr(at), true);
      return;
    }
    // Only "\r\n" stands between `other` and the certain boundary before it.
    std::size_t start = other;
    while (start > at && !isCertainBoundary(text, start)) --start;
    if (start > at && !visit(text.substr(at, start - at), true)) return;
    std::size_t end = nextCertainBoundary(text, other + 1);
    for (std::size_t next = firstNonAscii(text, end); next < text.size() && next - end < kJoinGap;
         next = firstNonAscii(text, end)) {
      end = nextCertainBoundary(text, next + 1);
    }
    if (!visit(text.substr(start, end - start), false)) return;
    at = end;
  }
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
  std::int64_t count = 0;
  forEachPiece(text, [&](std::string_view piece, bool ascii) {
    if (ascii) {
      count += asciiCharacterCount(piece);
      return true;
    }
    forEachBoundary(WellFormed(piece).view, [&](std::size_t) {
      ++count;
      return true;
    });
    return true;
  });
  return count;
}

std::string prefix(std::string_view text, std::int64_t count) {
  std::string out;
  if (count <= 0) return out;
  std::int64_t left = count;
  forEachPiece(text, [&](std::string_view piece, bool ascii) {
    if (ascii) {
      const auto [bytes, characters] = asciiPrefix(piece, left);
      out.append(piece.substr(0, bytes));
      left -= characters;
      return left > 0;
    }
    const WellFormed wellFormed(piece);
    std::size_t end = wellFormed.view.size();
    forEachBoundary(wellFormed.view, [&](std::size_t boundary) {
      if (--left > 0) return true;
      end = boundary;
      return false;
    });
    out.append(wellFormed.view.substr(0, end));
    return left > 0;
  });
  return out;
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

std::string shownInMessage(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : repairedUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvane::text
