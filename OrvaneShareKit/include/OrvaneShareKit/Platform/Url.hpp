// URL values: RFC 3986 URI references, with the file-URL operations the kit
// needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// An immutable, absolute-or-relative URI reference held in its normal text
// form. Equality compares that text. File URLs ("file:" scheme) carry an
// absolute, percent-encoded path; `path()` decodes it.
class Url {
 public:
  // Parses `text` as an RFC 3986 URI reference (absolute or relative). Absent
  // when the text is not one (for example it holds a space or an invalid
  // percent escape). The text is kept exactly as given.
  static std::optional<Url> parse(std::string_view text);

  // The file URL of an absolute path ("/" prepended when missing). Characters
  // a path may not hold literally in a URL are percent-encoded. With
  // `isDirectory` the URL ends in "/".
  static Url fileUrl(std::string_view absolutePath, bool isDirectory = false);

  // The scheme, lower-cased, or absent for a relative reference.
  std::optional<std::string> scheme() const;
  // True when the scheme is "file".
  bool isFileUrl() const;
  // The full text.
  const std::string& absoluteString() const noexcept { return text_; }
  // The path: percent-decoded for file URLs, as written otherwise. A
  // directory's trailing "/" is dropped (except for the root "/").
  std::string path() const;

  // The URL of a child: `relativePath` (one or more components separated by
  // "/") appended to this URL's path. With `isDirectory` the result ends in
  // "/", otherwise it names a file.
  Url appending(std::string_view relativePath, bool isDirectory) const;
  // The parent folder's URL (always ends in "/").
  Url deletingLastPathComponent() const;
  // The last path component, decoded ("" for the root).
  std::string lastPathComponent() const;
  // The text after the last "." of the last component; empty when there is
  // none, or when the only "." is the first character.
  std::string pathExtension() const;
  // The same location with "." and ".." components resolved (file URLs; other
  // URLs are returned unchanged).
  Url standardizedFileUrl() const;

  bool operator==(const Url& other) const noexcept { return text_ == other.text_; }

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace orvane
