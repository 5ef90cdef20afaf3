#include "CommandLine.hpp"

#include "ItemProviders.hpp"

#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <gio/gio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <filesystem>
#include <memory>
#include <system_error>

namespace orvane::host {
namespace {

// The most of standard input "-" takes: far beyond any text the inbox keeps.
constexpr std::size_t maxStandardInput = 16 * 1024 * 1024;

// Schemes that name files on the desktop's virtual file system even where
// GIO's modules for them are not installed; the web's schemes are links
// although GIO can read them as files.
constexpr std::array fileLocationSchemes{"sftp", "smb",      "trash",        "mtp",    "ftp",     "ftps",
                                         "afp",  "afc",      "dav",          "davs",   "nfs",     "gphoto2",
                                         "recent", "burn",   "computer",     "network", "archive", "admin",
                                         "google-drive", "cdda", "dns-sd"};
constexpr std::array webSchemes{"http", "https"};

struct GFree {
  void operator()(gchar* text) const noexcept { g_free(text); }
};
struct GUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// Why `path` names no entry that can be shared, for the message about
// `argument`; nothing when it names one.
std::optional<std::string> unreachable(const std::string& path, std::string_view argument) {
  struct stat status {};
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0) return std::nullopt;
  const int error = path.find('\0') == std::string::npos ? errno : ENOENT;
  if (error == ENOENT || error == ENOTDIR) return "no such file: " + shown(argument);
  return "cannot reach " + shown(argument) + ": " + std::generic_category().message(error);
}

std::string absolutePath(std::string_view path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? std::string(path) : absolute.string();
}

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme the text begins with (RFC 3986: a letter, then letters, digits,
// "+", "-" or ".", then ":"), lower-cased; empty when it has none.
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

bool isFileLocationScheme(const std::string& scheme) {
  for (const char* web : webSchemes) {
    if (scheme == web) return false;
  }
  for (const char* known : fileLocationSchemes) {
    if (scheme == known) return true;
  }
  const gchar* const* served = g_vfs_get_supported_uri_schemes(g_vfs_get_default());
  for (; served != nullptr && *served != nullptr; ++served) {
    if (scheme == *served) return true;
  }
  return false;
}

// An IRI made a URI: every byte a URI may not hold literally (space,
// controls, non-ASCII, "<>\"\\^`{|}", a "%" that starts no escape, a second
// "#") percent-encoded; escapes and the URI's own syntax kept.
std::string uriOf(std::string_view iri) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view literal = "-._~:/?#[]@!$&'()*+,;=";
  std::string uri;
  bool fragment = false;
  for (std::size_t i = 0; i < iri.size(); ++i) {
    const char c = iri[i];
    const bool escape = c == '%' && i + 2 < iri.size() && isHex(iri[i + 1]) && isHex(iri[i + 2]);
    const bool keep = isAlpha(c) || isDigit(c) || escape || (literal.find(c) != std::string_view::npos &&
                                                              !(c == '#' && fragment));
    if (c == '#') fragment = true;
    if (keep) {
      uri += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0xf];
    }
  }
  return uri;
}

// The name a location without a local file is shown under.
std::string unsupportedName(GFile* file, std::string_view argument) {
  const std::unique_ptr<gchar, GFree> base(g_file_get_basename(file));
  std::string name = base ? base.get() : "";
  if (name.empty() || name.find('/') != std::string::npos) name = schemeOf(argument);
  return text::repairedUtf8(name);
}

// The local file a location stands for (GIO's target URI, as the Trash and
// many mounts give), with the location's content type and display name.
std::optional<Attachment> targetOf(GFile* file) {
  GFileInfo* queried = g_file_query_info(
      file, G_FILE_ATTRIBUTE_STANDARD_TARGET_URI "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE
            "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  if (queried == nullptr) return std::nullopt;
  const std::unique_ptr<GFileInfo, GUnref> info(queried);
  const char* target = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_TARGET_URI);
  const std::optional<Url> url = target ? Url::parse(target) : std::nullopt;
  if (!url || !url->isFileUrl()) return std::nullopt;
  std::string path = url->path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  const char* type = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE);
  const char* display = g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME);
  std::string name = display ? text::repairedUtf8(display) : std::string();
  if (name.empty() || name.find('/') != std::string::npos) name = url->lastPathComponent();
  return Attachment{Attachment::Kind::target, std::move(path), std::move(name), type ? type : ""};
}

// A location of the virtual file system: its local file, the local file of
// its target, or `unsupported` under its display name.
std::variant<Attachment, std::string> fileLocation(std::string_view argument) {
  const std::string uri = uriOf(argument);
  std::unique_ptr<GFile, GUnref> file(g_file_new_for_uri(uri.c_str()));
  if (const std::unique_ptr<gchar, GFree> path(g_file_get_path(file.get())); path) {
    if (auto reason = unreachable(path.get(), argument)) return *reason;
    return Attachment{Attachment::Kind::file, path.get()};
  }
  if (std::optional<Attachment> target = targetOf(file.get())) {
    if (auto reason = unreachable(target->value, argument)) return *reason;
    return *std::move(target);
  }
  return Attachment{Attachment::Kind::unsupported, unsupportedName(file.get(), argument)};
}

std::variant<Attachment, std::string> attachmentOf(std::string_view argument) {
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
  if (auto reason = unreachable(std::string(argument), argument)) return *reason;
  return Attachment{Attachment::Kind::file, absolutePath(argument)};
}

std::variant<std::string, std::string> standardInput() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, "standard input cannot be read");
    if (bytes.size() + static_cast<std::size_t>(got) > maxStandardInput) {
      return std::variant<std::string, std::string>(std::in_place_index<1>, "standard input holds more than 16 MiB");
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (!text::isValidUtf8(bytes)) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "standard input is not valid UTF-8");
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
}

}  // namespace

std::string shown(std::string_view text) { return text::shownInMessage(text); }

std::variant<Invocation, std::string> parseCommandLine(const std::vector<std::string_view>& arguments) {
  Invocation invocation;
  bool options = true;
  bool readInput = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (options && argument.size() > 1 && argument.front() == '-') {
      if (argument == "--") {
        options = false;
      } else if (argument == "--help" || argument == "-h") {
        invocation.help = true;
      } else if (argument == "--version") {
        invocation.version = true;
      } else if (argument == "--no-sheet") {
        invocation.sheet = false;
      } else if (argument == "--comment" || argument == "--text") {
        if (index + 1 == arguments.size()) return std::string(argument) + " needs a value";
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
      auto input = standardInput();
      if (input.index() == 1) return std::get<1>(std::move(input));
      invocation.attachments.push_back({Attachment::Kind::text, std::get<0>(std::move(input))});
      continue;
    }
    auto attachment = attachmentOf(argument);
    if (auto* reason = std::get_if<std::string>(&attachment)) return *reason;
    invocation.attachments.push_back(std::get<Attachment>(std::move(attachment)));
  }
  return invocation;
}

std::string usage() {
  return "usage: orvane-share [--comment TEXT]... [--text TEXT]... [--no-sheet] [ATTACHMENT]...\n"
         "       orvane-share --help | --version\n"
         "\n"
         "Shares the attachments with Orvane: audio and video files are copied into\n"
         "the inbox, links and texts are passed on, then Orvane is opened on the\n"
         "request. When no attachment gives anything, the comments are shared.\n"
         "\n"
         "  ATTACHMENT      a file (a path, or a file, sftp, smb, trash, mtp, ... URL),\n"
         "                  a link (anything else with a scheme, such as https:), or\n"
         "                  - for one text read from standard input; a path must exist\n"
         "                  (write ./a:b for a file whose name looks like a scheme)\n"
         "  --text TEXT     one more attachment holding TEXT\n"
         "  --comment TEXT  the text typed with the share (one per input item)\n"
         "  --no-sheet      show no window while sharing\n"
         "  --help          show this help\n"
         "  --version       show the version\n"
         "\n"
         "Exit status: 0 when the share was handed to Orvane, 1 when it was\n"
         "cancelled (nothing usable, no inbox, or Orvane could not be opened),\n"
         "2 for bad arguments. Messages go to the journal or standard error.\n";
}

std::vector<ExtensionItem> inputItems(const Invocation& invocation) {
  std::vector<ExtensionItem> items;
  if (invocation.attachments.empty() && invocation.comments.empty()) return items;
  ExtensionItem first;
  for (const Attachment& attachment : invocation.attachments) {
    switch (attachment.kind) {
      case Attachment::Kind::file:
        first.attachments.push_back(fileItemProvider(Url::fileUrl(attachment.value)));
        break;
      case Attachment::Kind::url:
        if (auto url = Url::parse(attachment.value)) first.attachments.push_back(urlItemProvider(*url));
        break;
      case Attachment::Kind::text:
        first.attachments.push_back(textItemProvider(attachment.value));
        break;
      case Attachment::Kind::unsupported:
        first.attachments.push_back(unreadableLocationItemProvider(attachment.value));
        break;
      case Attachment::Kind::target:
        first.attachments.push_back(
            targetFileItemProvider(Url::fileUrl(attachment.value), attachment.contentType, attachment.name));
        break;
    }
  }
  if (!invocation.comments.empty()) first.attributedContentText = invocation.comments.front();
  items.push_back(std::move(first));
  for (std::size_t index = 1; index < invocation.comments.size(); ++index) {
    items.push_back(ExtensionItem{{}, invocation.comments[index]});
  }
  return items;
}

std::vector<std::any> CommandLineContext::inputItems() const {
  return std::vector<std::any>(items_.begin(), items_.end());
}

void CommandLineContext::end(Outcome outcome) {
  if (outcome_ != Outcome::pending) return;
  outcome_ = outcome;
  if (ended_) ended_();
}

}  // namespace orvane::host
