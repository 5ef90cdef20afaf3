// The arguments of orvane-share made an invocation, without I/O: what the
// parser needs to know of the system (whether a path names an entry, what
// the virtual file system says of a location, the text of standard input) it
// asks of a CommandLineWorld, so the same parser runs over a real system or
// a made-up one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::host {

struct Attachment {
  enum class Kind { file, url, text, unsupported, target };
  Attachment() = default;
  Attachment(Kind of, std::string text, std::string displayName = {}, std::string type = {})
      : kind(of), value(std::move(text)), name(std::move(displayName)), contentType(std::move(type)) {}

  Kind kind = Kind::text;
  // file: an absolute path; url: the link as a URI; text: the text (UTF-8);
  // unsupported: the display name of a location that cannot be read as a
  // local file; target: the absolute path of the local file a location
  // stands for.
  std::string value;
  // target only: the location's display name and content type.
  std::string name;
  std::string contentType;
  bool operator==(const Attachment&) const = default;
};

struct Invocation {
  std::vector<std::string> comments;
  std::vector<Attachment> attachments;
  bool sheet = true;
  bool help = false;
  bool version = false;
  bool operator==(const Invocation&) const = default;
};

// What the virtual file system says of a location, asked in this order: the
// local file it has for the location; else the local file of the location's
// target (a `target` attachment); else the location's base name (possibly
// empty). Only the first answer given is filled in.
struct Location {
  std::optional<std::string> localPath;
  std::optional<Attachment> target;
  std::string baseName;
};

// The system as the parser sees it.
class CommandLineWorld {
 public:
  virtual ~CommandLineWorld() = default;
  // 0 when `path` (no NUL in it) names an entry, following links; else the
  // errno of the look-up.
  virtual int entryError(const std::string& path) = 0;
  // `path` made absolute against the working folder; as given when it
  // cannot be.
  virtual std::string absolutePath(std::string_view path) = 0;
  // Whether the virtual file system serves locations of `scheme` (lower
  // case) as files.
  virtual bool servesAsFiles(const std::string& scheme) = 0;
  // What the virtual file system says of the location `uri`.
  virtual Location location(const std::string& uri) = 0;
  // All of standard input, or the reason it cannot be shared (one line).
  virtual std::variant<std::string, std::string> standardInput() = 0;
};

// Reads the arguments after the program name (see parseCommandLine), asking
// `world` what it needs of the system; standard input is asked at most once.
std::variant<Invocation, std::string> parseArguments(const std::vector<std::string_view>& arguments,
                                                     CommandLineWorld& world);

// `text` as a one-line message may show it: ill-formed UTF-8 repaired to
// U+FFFD, control characters as \xNN.
std::string shown(std::string_view text);

}  // namespace orvane::host
