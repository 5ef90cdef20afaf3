/*
 * Checks and rewrites location text one byte at a time with ASCII-only tests, so the result does
 * not depend on the locale and no byte of a multi-byte UTF-8 character passes for a letter.
 */
#include "Iri.hpp"

namespace orvane::host {
namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string schemeOf(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return {};
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

std::string uriOf(std::string_view iri) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view literal = "-._~:/?#[]@!$&'()*+,;=";
  std::string uri;
  bool fragment = false;
  for (std::size_t i = 0; i < iri.size(); ++i) {
    const char c = iri[i];
    // The size test keeps both look-aheads inside the text. "%2F" stays as it is, while the lone
    // sign in "100%" makes it "100%25".
    const bool escape = c == '%' && i + 2 < iri.size() && isHex(iri[i + 1]) && isHex(iri[i + 2]);
    const bool keep = isAlpha(c) || isDigit(c) || escape || (literal.find(c) != std::string_view::npos &&
                                                              !(c == '#' && fragment));
    // Set only after keep is worked out, so the first "#" stays: "a#b#c" becomes "a#b%23c".
    if (c == '#') fragment = true;
    if (keep) {
      uri += c;
    } else {
      // Unsigned, so byte 0xC3 indexes the table at 12 and 3; a negative char would index before
      // its start.
      const auto byte = static_cast<unsigned char>(c);
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0xf];
    }
  }
  return uri;
}

}  // namespace orvane::host
