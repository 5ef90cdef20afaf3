// URL values: RFC 3986 URI references, with the file-URL operations the kit
// needs.
#pragma once

#include <OrvaneShareKit/Export.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// An immutable, absolute-or-relative URI reference held in its normal text
// form. Equality compares that text. File URLs ("file:" scheme) carry an
// absolute, percent-encoded path; `path()` decodes it. The text is parsed
// once, when the value is made; the accessors read where its parts lie.
class ORVANE_KIT_API Url {
 public:
  // Parses `text` as an RFC 3986 URI reference (absolute or relative; the
  // empty text is the empty relative reference). Absent when the text is not
  // one (for example it holds a space, a non-ASCII byte or an invalid percent
  // escape). The text is kept exactly as given.
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);

  // The file URL of an absolute path ("/" prepended when missing). Every byte
  // a URL path may not hold literally (space, "%", "?", "#", controls, every
  // non-ASCII byte, valid UTF-8 or not) is percent-encoded, so `path()` gives
  // the same bytes back. With `isDirectory` the URL ends in "/".
  [[nodiscard]] static Url fileUrl(std::string_view absolutePath, bool isDirectory = false);

  // The scheme, lower-cased, or absent for a relative reference.
  [[nodiscard]] std::optional<std::string> scheme() const;
  // The host of the authority, percent-decoded and lower-cased ("" for an
  // empty host, as in "file:///x"), or absent when the reference has no
  // authority.
  [[nodiscard]] std::optional<std::string> host() const;
  // True when the URL names a local file: the scheme is "file" and there is
  // no authority, or its host is empty or "localhost". A file URL of any
  // other host names a file of that machine, never the local one of the
  // same path.
  [[nodiscard]] bool isFileUrl() const;
  // The full text.
  [[nodiscard]] const std::string& absoluteString() const noexcept { return text_; }
  // The path: percent-decoded for file URLs, as written otherwise. Every
  // trailing "/" is dropped, encoded ones of a file URL included, except the
  // root's own "/", so a link in the last component is never followed for
  // a trailing "/". An encoded NUL ("%00") stays as written: no file path
  // can hold one.
  [[nodiscard]] std::string path() const;

  // The URL of a child: `relativePath` (raw components separated by "/",
  // leading "/" ignored, encoded as `fileUrl` does) appended to this URL's
  // path; query and fragment are kept. With `isDirectory` the result ends in
  // "/", otherwise it names a file (unless `relativePath` ends in "/").
  [[nodiscard]] Url appending(std::string_view relativePath, bool isDirectory) const;
  // The parent folder's URL (always ends in "/"); the root is its own
  // parent, and a last component "." or ".." gets "../" appended.
  [[nodiscard]] Url deletingLastPathComponent() const;
  // The last path component, percent-decoded like `path()` ("" for the root).
  [[nodiscard]] std::string lastPathComponent() const;
  // The text after the last "." of the last component; empty when there is
  // none, or when the only "." is the first character.
  [[nodiscard]] std::string pathExtension() const;
  // The same location with "." and ".." components resolved lexically (no
  // links are read) and empty components dropped, on the decoded path, so an
  // encoded "/" or "." cannot hide a "..". File URLs with an absolute path
  // only; other URLs are returned unchanged.
  [[nodiscard]] Url standardizedFileUrl() const;

  bool operator==(const Url& other) const noexcept { return text_ == other.text_; }

 private:
  // `text` must be a valid URI reference.
  explicit Url(std::string text);
  // The path as written (percent-encoded).
  std::string_view encodedPath() const noexcept;
  // This reference with its path replaced by `encodedPath` (valid segments).
  Url withPath(std::string_view encodedPath) const;
  std::string text_;
  // Where the parts lie in text_, and what the reference has.
  std::size_t schemeSize_ = 0;  // 0: no scheme
  std::size_t pathStart_ = 0;
  std::size_t pathSize_ = 0;
  bool hasAuthority_ = false;
  bool isFile_ = false;       // the "file" scheme (its path is decoded)
  bool isLocalFile_ = false;  // and no host but this machine
};

}  // namespace orvane
