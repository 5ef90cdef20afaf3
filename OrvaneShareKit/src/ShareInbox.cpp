// The inbox value: location, limits, identifiers, links and safe file names.
#include <OrvaneShareKit/ShareInbox.hpp>

#include <OrvaneShareKit/Platform/Text.hpp>

#include "Layout.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvane {

const ShareInbox::Limits ShareInbox::Limits::standard{};

const char* ShareInbox::Failure::what() const noexcept {
  switch (kind_) {
    case Kind::empty: return "share inbox: nothing could be stored";
    case Kind::tooLarge: return "share inbox: the manifest would exceed maxManifestBytes";
  }
  return "share inbox: failure";
}

namespace {

void requireNonNegative(const ShareInbox::Limits& limits) {
  const std::int64_t values[] = {limits.maxItems,     limits.maxTextLength, limits.maxURLLength,
                                 limits.maxFileBytes, limits.maxTotalBytes, limits.maxManifestBytes};
  if (std::any_of(std::begin(values), std::end(values), [](std::int64_t v) { return v < 0; })) {
    throw std::invalid_argument("ShareInbox: a limit is negative");
  }
}

Url siblingSnapshots(const Url& root) {
  return root.deletingLastPathComponent().appending(layout::snapshotsFolder, true);
}

// The longest prefix of whole characters of `text` that fits in `maxBytes`.
// Byte length grows with the character count, so a binary search over the
// count finds it; no character has fewer than one byte, so the answer is at
// most `maxBytes` characters.
std::string fittingPrefix(std::string_view text, std::int64_t maxBytes) {
  std::string best;
  std::int64_t low = 0;
  std::int64_t high = std::min(maxBytes, text::characterCount(text));
  while (low < high) {
    std::int64_t middle = low + (high - low + 1) / 2;
    std::string candidate = text::prefix(text, middle);
    if (text::utf8Length(candidate) <= maxBytes) {
      low = middle;
      best = std::move(candidate);
    } else {
      high = middle - 1;
    }
  }
  return best;
}

bool isContinuationByte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first character of well-formed `text`. Segmenting the
// whole text for one character would make a long run of such characters
// quadratic, so a growing window is segmented instead: a boundary found
// before the window's end is a boundary of the whole text too.
std::size_t firstCharacterBytes(std::string_view text) {
  for (std::size_t window = 64;; window *= 2) {
    if (window >= text.size()) return text::prefix(text, 1).size();
    std::size_t end = window;
    while (end > 0 && isContinuationByte(text[end])) --end;
    std::size_t first = text::prefix(text.substr(0, end), 1).size();
    if (first < end) return first;
  }
}

// Drops whole leading characters while the name starts with ".". In a run of
// dots each is a character of its own except the last, which may carry
// combining marks; the run goes in one step, the last dot's character after.
std::string_view withoutLeadingDots(std::string_view name) {
  while (!name.empty() && name.front() == '.') {
    std::size_t run = name.find_first_not_of('.');
    if (run == std::string_view::npos) return {};
    name.remove_prefix(run - 1);
    name.remove_prefix(firstCharacterBytes(name));
  }
  return name;
}

constexpr std::int64_t maxNameBytes = 200;
constexpr std::size_t maxExtensionBytes = 16;

// A name longer than maxNameBytes, cut from the end of its base so that a
// short extension survives.
std::string shortened(std::string_view name) {
  std::string suffix;
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string_view extension = name.substr(dot + 1);
    if (!extension.empty() && extension.size() <= maxExtensionBytes) suffix = name.substr(dot);
  }
  std::int64_t baseCharacters = text::characterCount(name) - text::characterCount(suffix);
  std::string base = text::prefix(name, baseCharacters);
  return fittingPrefix(base, maxNameBytes - text::utf8Length(suffix)) + suffix;
}

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

ShareInbox::ShareInbox(Url root, std::optional<Url> snapshots, Limits limits)
    : root_(std::move(root)),
      snapshots_(snapshots ? std::move(*snapshots) : siblingSnapshots(root_)),
      limits_(limits) {
  requireNonNegative(limits_);
}

std::optional<ShareInbox> ShareInbox::shared(std::string_view applicationName, const FileManager& fileManager) {
  const std::string group(appGroup);
  std::optional<Url> container = fileManager.containerUrl(group);
  if (!container) return std::nullopt;
  std::optional<Url> temporary = fileManager.temporaryDirectory(group, applicationName);
  if (!temporary) return std::nullopt;
  return ShareInbox(container->appending(layout::inboxFolder, true),
                    temporary->appending(layout::snapshotsFolder, true));
}

Url ShareInbox::link(std::string_view id) {
  std::optional<Url> url = Url::parse(std::string(config::linkScheme) + "://share/" + std::string(id));
  if (!url) throw std::invalid_argument("ShareInbox::link: the identifier does not form a URL");
  return *url;
}

std::optional<std::string> ShareInbox::requestId(const Url& fromLink) {
  constexpr std::size_t idSize = 36;
  const std::string& text = fromLink.absoluteString();
  // The link's own form, "<scheme>://share/<id>", has exactly this length;
  // with the scheme and the host equal and the text ending in "/<id>", the
  // authority can hold nothing but the host.
  const std::string_view scheme(config::linkScheme);
  const std::size_t size = scheme.size() + std::string_view("://share/").size() + idSize;
  if (text.size() != size) return std::nullopt;
  std::string id = text.substr(size - idSize);
  if (text[size - idSize - 1] != '/' || !isRequestId(id)) return std::nullopt;
  const std::optional<std::string> linkScheme = fromLink.scheme();
  if (!linkScheme || !sameIgnoringAsciiCase(*linkScheme, scheme) || fromLink.host() != "share") {
    return std::nullopt;
  }
  return id;
}

bool ShareInbox::isRequestId(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const bool valid = hyphenPlace ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!valid) return false;
  }
  return true;
}

// Ill-formed UTF-8 is repaired first, so a name never holds an invalid
// sequence and is never cut inside one. A cut that leaves only the suffix
// would start with "."; leading dots are dropped once more after the cut, so
// every result is its own safe form.
std::string ShareInbox::safeFileName(std::string_view name) {
  std::string repaired = text::repairedUtf8(name);
  std::string cleaned;
  cleaned.reserve(repaired.size());
  for (char c : repaired) {
    if (c == '/' || c == ':') {
      cleaned.push_back('-');
    } else if (c != '\0') {
      cleaned.push_back(c);
    }
  }
  std::string result(withoutLeadingDots(cleaned));
  if (text::utf8Length(result) > maxNameBytes) result = std::string(withoutLeadingDots(shortened(result)));
  if (result.empty()) return "shared-file";
  return result;
}

}  // namespace orvane
