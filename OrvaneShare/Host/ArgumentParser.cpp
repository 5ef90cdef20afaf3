#include "ArgumentParser.hpp"

#include "Iri.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <array>
#include <cerrno>
#include <system_error>

namespace orvane::host {
namespace {

// Schemes that name files on the desktop's virtual file system even where
// GIO's modules for them are not installed; the web's schemes are links
// although GIO can read them as files.
constexpr std::array fileLocationSchemes{"sftp", "smb",      "trash",        "mtp",    "ftp",     "ftps",
                                         "afp",  "afc",      "dav",          "davs",   "nfs",     "gphoto2",
                                         "recent", "burn",   "computer",     "network", "archive", "admin",
                                         "google-drive", "cdda", "dns-sd"};
constexpr std::array webSchemes{"http", "https"};

class Parser {
 public:
  explicit Parser(CommandLineWorld& world) : world_(world) {}

  std::variant<Attachment, std::string> attachmentOf(std::string_view argument);

 private:
  std::optional<std::string> unreachable(const std::string& path, std::string_view argument);
  bool isFileLocationScheme(const std::string& scheme);
  std::variant<Attachment, std::string> fileLocation(std::string_view argument);

  // Held by reference, so the world must outlive the parser.
  CommandLineWorld& world_;
};

// Why `path` names no entry that can be shared, for the message about
// `argument`; nothing when it names one.
std::optional<std::string> Parser::unreachable(const std::string& path, std::string_view argument) {
  // A C look-up would stop at an embedded NUL and test a shorter path than the one given, so such
  // a path counts as missing without asking the world.
  const int error = path.find('\0') == std::string::npos ? world_.entryError(path) : ENOENT;
  if (error == 0) return std::nullopt;
  // ENOTDIR means that a middle part of the path is not a folder, as in "notes.txt/a", which to
  // the user is a missing file too.
  if (error == ENOENT || error == ENOTDIR) return "no such file: " + shown(argument);
  return "cannot reach " + shown(argument) + ": " + std::generic_category().message(error);
}

// The order of the tests matters: web schemes are refused before the world is asked, since GIO may
// claim them, and a listed scheme is accepted even when servesAsFiles() would say false. The
// comparisons are exact, so `scheme` has to be in lower case.
bool Parser::isFileLocationScheme(const std::string& scheme) {
  for (const char* web : webSchemes) {
    if (scheme == web) return false;
  }
  for (const char* known : fileLocationSchemes) {
    if (scheme == known) return true;
  }
  return world_.servesAsFiles(scheme);
}

// A location of the virtual file system: its local file, the local file of
// its target, or `unsupported` under its display name.
std::variant<Attachment, std::string> Parser::fileLocation(std::string_view argument) {
  Location location = world_.location(uriOf(argument));
  if (location.localPath) {
    if (auto reason = unreachable(*location.localPath, argument)) return *reason;
    return Attachment{Attachment::Kind::file, *std::move(location.localPath)};
  }
  if (location.target) {
    // The target's path is what gets checked, but the message quotes the argument the user typed.
    if (auto reason = unreachable(location.target->value, argument)) return *reason;
    return *std::move(location.target);
  }
  std::string name = std::move(location.baseName);
  if (name.empty() || name.find('/') != std::string::npos) name = schemeOf(argument);
  return Attachment{Attachment::Kind::unsupported, text::repairedUtf8(name)};
}

std::variant<Attachment, std::string> Parser::attachmentOf(std::string_view argument) {
  if (argument.empty()) return std::string("an empty ATTACHMENT");
  const std::string scheme = schemeOf(argument);
  if (scheme == "file") {
    auto url = Url::parse(uriOf(argument));
    std::string path = url ? url->path() : std::string();
    if (path.empty() || path.front() != '/') return "not a file URL with an absolute path: " + shown(argument);
    // Another machine's file: never the local file of the same path.
    if (!url->isFileUrl()) {
      std::string name = text::repairedUtf8(url->lastPathComponent());
      return Attachment{Attachment::Kind::unsupported, name.empty() ? std::string("file") : std::move(name)};
    }
    if (auto reason = unreachable(path, argument)) return *reason;
    return Attachment{Attachment::Kind::file, std::move(path)};
  }
  if (!scheme.empty() && isFileLocationScheme(scheme)) return fileLocation(argument);
  if (!scheme.empty()) {
    std::string uri = uriOf(argument);
    if (!Url::parse(uri)) return "not a valid link: " + shown(argument);
    return Attachment{Attachment::Kind::url, std::move(uri)};
  }
  // The file is read later by its absolute path, so that path is the one
  // that must lead to it: a working folder without a path (removed from
  // view, unmounted) or a path too long to open would share another file or
  // none.
  std::string path = world_.absolutePath(argument);
  if (path.empty() || path.front() != '/') return "cannot reach " + shown(argument) + ": the working folder has no path";
  if (auto reason = unreachable(path, argument)) return *reason;
  return Attachment{Attachment::Kind::file, std::move(path)};
}

}  // namespace

std::string shown(std::string_view text) { return text::shownInMessage(text); }

std::variant<Invocation, std::string> parseArguments(const std::vector<std::string_view>& arguments,
                                                     CommandLineWorld& world) {
  Parser parser(world);
  Invocation invocation;
  // Cleared by "--". From then on a leading "-" has no meaning: "-- -a.mp3" names a file, and a
  // lone "-" after it is a path rather than standard input.
  bool options = true;
  bool readInput = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    // The size test comes first so that front() is not called on an empty argument, which
    // attachmentOf() refuses later. It also lets a lone "-" through to the standard input case.
    if (options && argument.size() > 1 && argument.front() == '-') {
      if (argument == "--") {
        options = false;
      } else if (argument == "--help" || argument == "-h") {
        // Parsing goes on after this flag, so a bad argument further along still makes the whole
        // call return a reason.
        invocation.help = true;
      } else if (argument == "--version") {
        invocation.version = true;
      } else if (argument == "--no-sheet") {
        invocation.sheet = false;
      } else if (argument == "--comment" || argument == "--text") {
        if (index + 1 == arguments.size()) return std::string(argument) + " needs a value";
        // The next argument is the value whatever it looks like: "--comment --help" shares the
        // comment "--help" and shows no help. The increment keeps the loop from reading it again.
        const std::string_view value = arguments[++index];
        if (!text::isValidUtf8(value)) return std::string(argument) + " is not valid UTF-8";
        if (argument == "--comment") {
          invocation.comments.emplace_back(value);
        } else {
          invocation.attachments.push_back({Attachment::Kind::text, std::string(value)});
        }
      } else {
        return "unknown option " + shown(argument);
      }
      continue;
    }
    if (argument == "-" && options) {
      if (readInput) return std::string("standard input (\"-\") can be shared only once");
      readInput = true;
      auto input = world.standardInput();
      // Both alternatives are strings, so only the index tells the text (0) from the reason (1).
      if (input.index() == 1) return std::get<1>(std::move(input));
      invocation.attachments.push_back({Attachment::Kind::text, std::get<0>(std::move(input))});
      continue;
    }
    auto attachment = parser.attachmentOf(argument);
    if (auto* reason = std::get_if<std::string>(&attachment)) return *reason;
    invocation.attachments.push_back(std::get<Attachment>(std::move(attachment)));
  }
  return invocation;
}

}  // namespace orvane::host
