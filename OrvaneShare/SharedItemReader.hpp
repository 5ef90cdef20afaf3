// Turns one shared attachment into at most one inbox item: audio and video
// staged from the provider's file representation, files on disk by their
// location, links, texts, and unsupported entries for other files.
#pragma once

#include "ItemProvider.hpp"
#include "TypeSystem.hpp"

#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// Stateless: every operation is static and blocks its (background) calling
// thread until the provider's completion handler has delivered; it must not be
// called on a thread the provider delivers on. No operation logs, and none
// throws but for a failure of the machine while staging (a full disk, no
// descriptors, no memory: ShareInbox::MachineFault, as
// ShareInbox::stageWithReason reports it) or while starting a load (a
// provider that throws a MachineFault or runs out of memory), which must
// fail the share rather than leave the attachment out; errors reported by a
// provider are ignored, only delivered values decide. No time limit is set on
// a provider: one that never calls its handler (and keeps it) blocks the
// caller for good; one that drops its handler uncalled counts as having
// delivered nothing.
struct SharedItemReader {
  SharedItemReader() = delete;

  // The provider of one attachment, wrapped on the main thread and handed to
  // the background task.
  struct Provider {
    std::shared_ptr<const ItemProvider> value;
  };

  // The item and the bytes it took of the budget (the staged size for a
  // staged file, 0 otherwise).
  using Result = ShareInbox::Staged;

  // Tries, in this order, and the first that produces a result ends the read:
  // the audio and then the movie file representation (staged within
  // `budget`); the file URL (the file where it lies when its extension names
  // audio or video, unsupported(last component) otherwise; a file-URL item
  // that is missing or no file URL ends the read with nothing); the URL type
  // (a link that is not a file URL); plain text (exactly as delivered, empty
  // and blank texts included; UTF-8 data decoded, invalid UTF-8 gives
  // nothing). Absent when none of these applies. `inbox` is used only for
  // staging into `staging`. A null provider gives nothing. Throws the
  // ShareInbox::MachineFault that staging or starting a load met, or running
  // out of memory.
  static std::optional<Result> item(const Provider& from, const ShareInbox& inbox, const Url& staging,
                                    std::int64_t budget);

  // Loads the file representation of `type` (audio or movie) and, inside the
  // completion handler, stages it with inbox.stage(): under `name` with the
  // temporary file's extension appended unless `name` already ends in
  // "." + that extension (case-sensitive), or under the temporary file's own
  // name when `name` is absent. Absent when no file was delivered or staging
  // gave nothing; throws the ShareInbox::MachineFault that staging met
  // (ShareInbox::stageWithReason).
  static std::optional<Result> file(const ItemProvider& from, const UTType& type,
                                    const std::optional<std::string>& name, const ShareInbox& inbox,
                                    const Url& staging, std::int64_t budget);

  // Loads the item of `type` (file URL or URL) and turns it into a URL: a
  // URL as delivered; data or a string parsed as a URI reference (data must
  // be UTF-8). Absent for anything else, for an empty text and for text that
  // does not parse. Throws the ShareInbox::MachineFault of a load the
  // provider could not start for the machine (no thread, no memory).
  static std::optional<Url> loadURL(const ItemProvider& provider, const UTType& type);
};

}  // namespace orvane
