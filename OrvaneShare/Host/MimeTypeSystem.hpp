// The host's type system over the shared-mime-info database (through GIO).
// Concrete types are MIME types; the six system-declared identifiers sit
// above them:
//   public.audio      every audio/* type that is not a playlist
//   public.movie      every video/* type that is not a playlist
//   public.plain-text text/plain and its subclasses in the database
//   public.file-url   below public.url
//   public.url        links
//   public.data       every type of file content (not inode/*), and the five
//                     identifiers above
// Playlists (audio/x-mpegurl, audio/x-scpls, application/vnd.apple.mpegurl,
// audio/x-ms-asx and the like, or any textual audio or video type) name other
// media and are not media content themselves.
#pragma once

#include "../TypeSystem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {

class MimeTypeSystem final : public TypeSystem {
 public:
  // The one instance; lives until the process ends.
  static const MimeTypeSystem& shared() noexcept;

  bool conforms(const UTType& type, const UTType& other) const noexcept override;
  // The MIME type the database gives the file name "x.<extension>", absent
  // when that is the unknown type (application/octet-stream), when the
  // extension is empty or holds "/" or NUL, or when it does not conform to
  // `base`.
  std::optional<UTType> typeForFilenameExtension(std::string_view extension,
                                                 const UTType& base) const noexcept override;

  // The MIME type of a file judged by its name alone (its content is not
  // read); "application/octet-stream" when the database knows none.
  std::string contentTypeForFileName(std::string_view fileName) const;

  // The MIME type of the file at `path`, named `fileName`: by name when the
  // name settles it, otherwise (the name matches no type, or several) by its
  // first bytes as well. Content is read only from a regular file, opened
  // without blocking (a FIFO or a device is never waited for) and closed
  // before returning; when it cannot be read the answer is the name's.
  // "application/octet-stream" when neither gives a type.
  std::string contentTypeForFile(const std::string& path, std::string_view fileName) const;

  // Every type the database knows that conforms to public.audio or
  // public.movie, sorted: what the extension takes as media.
  std::vector<std::string> mediaTypes() const;

 private:
  MimeTypeSystem() = default;
};

}  // namespace orvane::host
