#include <OrvaneShareKit/Platform/Url.hpp>

#include <boost/url.hpp>

#include <cctype>
#include <vector>

namespace orvane {

namespace {

namespace urls = boost::urls;

// What a path may hold literally: the segment characters and the separator.
constexpr auto kPathChars = urls::pchars + '/';

std::string encodePath(std::string_view rawPath) { return urls::encode(rawPath, kPathChars); }

// Percent-decodes an encoded path or segment. An encoded NUL stays as the
// three characters "%00": no file path can hold a NUL, and decoding it would
// silently cut the path short at the system-call boundary.
std::string decodePath(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = urls::grammar::hexdig_value(encoded[i + 1]);
      const int low = urls::grammar::hexdig_value(encoded[i + 2]);
      if (high >= 0 && low >= 0) {
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') {
          out.append("%00");
        } else {
          out.push_back(byte);
        }
        i += 2;
        continue;
      }
    }
    out.push_back(encoded[i]);
  }
  return out;
}

// The path without a directory's trailing "/"s, all of them: the kernel
// follows a link in a last component that a "/" ends. The root keeps its "/".
std::string_view withoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The encoded last segment of `path` (after dropping a trailing "/").
std::string_view lastSegment(std::string_view path) {
  const std::string_view trimmed = withoutTrailingSlash(path);
  if (trimmed == "/") return {};
  const auto slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// The text of a reference whose path [pathStart, pathStart + pathSize) is
// replaced by `encodedPath` (valid encoded segments), everything else kept
// byte for byte. The two prefixes keep the result a valid reference with the
// same parts: a path without authority must not start with "//", and a
// relative one's first segment must not hold a ":".
std::string withEncodedPath(const std::string& text, std::size_t pathStart, std::size_t pathSize, bool hasScheme,
                            bool hasAuthority, std::string_view encodedPath) {
  std::string guard;
  if (!hasAuthority) {
    if (encodedPath.starts_with("//")) {
      guard = "/.";
    } else if (!hasScheme && encodedPath.substr(0, encodedPath.find('/')).find(':') != std::string_view::npos) {
      guard = "./";
    }
  }
  std::string out = text.substr(0, pathStart);
  out += guard;
  out += encodedPath;
  out += text.substr(pathStart + pathSize);
  return out;
}

// "." and ".." resolved lexically in an absolute raw path; empty components
// are dropped. ".." at the root stays at the root.
std::string resolvedDots(std::string_view rawPath) {
  std::vector<std::string_view> kept;
  bool endsInFolder = rawPath.ends_with('/');
  std::size_t start = 1;
  while (start <= rawPath.size()) {
    auto end = rawPath.find('/', start);
    if (end == std::string_view::npos) end = rawPath.size();
    const std::string_view component = rawPath.substr(start, end - start);
    const bool last = end == rawPath.size();
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      endsInFolder = endsInFolder || last;
    } else if (component == ".") {
      endsInFolder = endsInFolder || last;
    } else if (!component.empty()) {
      kept.push_back(component);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto component : kept) {
    out += '/';
    out += component;
  }
  if (out.empty() || endsInFolder) out += '/';
  return out;
}

}  // namespace

Url::Url(std::string text) : text_(std::move(text)) {
  // Every text a Url holds is a valid URI reference: parse() checked it and
  // the builders only produce valid ones.
  const urls::url_view view = urls::parse_uri_reference(text_).value();
  schemeSize_ = view.has_scheme() ? view.scheme().size() : 0;
  const std::string_view path = view.encoded_path();
  pathStart_ = static_cast<std::size_t>(path.data() - text_.data());
  pathSize_ = path.size();
  hasAuthority_ = view.has_authority();
  isFile_ = view.scheme_id() == urls::scheme::file;
  if (isFile_) {
    std::string host = view.has_authority() ? view.host() : std::string();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    isLocalFile_ = host.empty() || host == "localhost";
  }
}

std::optional<Url> Url::parse(std::string_view text) {
  if (!urls::parse_uri_reference(text)) return std::nullopt;
  return Url(std::string(text));
}

Url Url::fileUrl(std::string_view absolutePath, bool isDirectory) {
  std::string text = "file://";
  if (!absolutePath.starts_with('/')) text += '/';
  text += encodePath(absolutePath);
  if (isDirectory && !text.ends_with('/')) text += '/';
  return Url(std::move(text));
}

std::optional<std::string> Url::scheme() const {
  if (schemeSize_ == 0) return std::nullopt;
  std::string scheme = text_.substr(0, schemeSize_);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::optional<std::string> Url::host() const {
  if (!hasAuthority_) return std::nullopt;
  std::string host = urls::parse_uri_reference(text_).value().host();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool Url::isFileUrl() const { return isLocalFile_; }

std::string Url::path() const {
  const std::string_view encoded = withoutTrailingSlash(encodedPath());
  if (!isFile_) return std::string(encoded);
  // An encoded "/" at the end is a "/" to the kernel too.
  std::string decoded = decodePath(encoded);
  decoded.resize(withoutTrailingSlash(decoded).size());
  return decoded;
}

Url Url::appending(std::string_view relativePath, bool isDirectory) const {
  while (relativePath.starts_with('/')) relativePath.remove_prefix(1);
  std::string path(encodedPath());
  if (path.empty() ? hasAuthority_ : !path.ends_with('/')) path += '/';
  path += encodePath(relativePath);
  if (isDirectory && !path.ends_with('/')) path += '/';
  return withPath(path);
}

Url Url::deletingLastPathComponent() const {
  const std::string_view encoded = encodedPath();
  const std::string_view trimmed = withoutTrailingSlash(encoded);
  std::string parent;
  if (trimmed == "/") {
    parent = "/";
  } else if (trimmed.empty()) {
    parent = hasAuthority_ ? "/" : "./";
  } else {
    const std::string last = decodePath(lastSegment(encoded));
    if (last == "." || last == "..") {
      parent = std::string(trimmed) + "/../";
    } else {
      const auto slash = trimmed.rfind('/');
      parent = slash == std::string_view::npos ? "./" : std::string(trimmed.substr(0, slash + 1));
    }
  }
  return withPath(parent);
}

std::string Url::lastPathComponent() const { return decodePath(lastSegment(encodedPath())); }

std::string Url::pathExtension() const {
  const std::string name = lastPathComponent();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Url Url::standardizedFileUrl() const {
  if (!isFile_) return *this;
  // Resolved on the decoded path, the one the kernel will see: an encoded
  // "/" or "." must not hide a ".." from the resolution.
  const std::string rawPath = decodePath(encodedPath());
  if (!rawPath.starts_with('/')) return *this;
  return withPath(encodePath(resolvedDots(rawPath)));
}

std::string_view Url::encodedPath() const noexcept { return std::string_view(text_).substr(pathStart_, pathSize_); }

Url Url::withPath(std::string_view encodedPath) const {
  return Url(withEncodedPath(text_, pathStart_, pathSize_, schemeSize_ > 0, hasAuthority_, encodedPath));
}

}  // namespace orvane
