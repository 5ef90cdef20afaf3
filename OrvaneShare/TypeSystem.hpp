// Uniform types: the system-declared identifiers the extension works with,
// conformance between types, and the type of a file-name extension. The
// interface holds no platform library; the Linux host answers it from the
// shared-mime-info database (Host/MimeTypeSystem.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A type named by its identifier: one of the system-declared identifiers
// below, or a concrete content type of the host (a MIME type on Linux, such
// as "audio/mpeg"). Equality compares identifiers exactly.
class UTType {
 public:
  explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

  // "public.audio": audio content.
  static const UTType& audio() noexcept;
  // "public.movie": video content.
  static const UTType& movie() noexcept;
  // "public.file-url": a file on disk, named by its URL.
  static const UTType& fileURL() noexcept;
  // "public.url": a link.
  static const UTType& url() noexcept;
  // "public.plain-text": text.
  static const UTType& plainText() noexcept;
  // "public.data": the base of every type of file content.
  static const UTType& data() noexcept;

  const std::string& identifier() const noexcept { return identifier_; }
  bool operator==(const UTType&) const = default;

 private:
  std::string identifier_;
};

// A type hierarchy. Implementations are immutable after construction and
// safe to use from any thread at once.
class TypeSystem {
 public:
  virtual ~TypeSystem() = default;

  // True when `type` lies at or below `other` (every type conforms to
  // itself). Unknown identifiers conform only to themselves. Never throws.
  virtual bool conforms(const UTType& type, const UTType& other) const noexcept = 0;

  // The type the system knows for files named "*.<extension>" that conforms
  // to `base`, compared without regard to case where the system does so.
  // Absent for an empty extension, an extension the system does not know, or
  // a known type outside `base`. Never throws.
  virtual std::optional<UTType> typeForFilenameExtension(std::string_view extension,
                                                         const UTType& base) const noexcept = 0;
};

}  // namespace orvane
