// Staging a shared file: a private copy in <staging>/<fresh id>/<safe name>,
// within the per-file limit and the caller's byte budget.

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/FileDescriptor.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include "Platform/Syscalls.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>

namespace orvane {
namespace {

// Staging with every failure thrown; stage() turns them into "nothing".
std::optional<ShareInbox::Staged> staged(const ShareInbox::Limits& limits, const Url& source,
                                         std::string_view displayName, const Url& staging, std::int64_t budget) {
  // The source lies outside the trees the kit guards, so a link at its path
  // is followed. O_NONBLOCK keeps a FIFO from waiting for a writer.
  FileDescriptor file(sys::open(source.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  const std::int64_t size = SafeFolder::regularFileSize(file.get());
  std::string name = ShareInbox::safeFileName(displayName);
  // Too large is reported whatever is left of the budget.
  if (size > limits.maxFileBytes) return ShareInbox::Staged{ShareInbox::Item::tooLarge(std::move(name), size), 0};
  if (size > budget) return std::nullopt;

  const std::string id = uuid::freshIdentifier();
  const auto folder = SafeFolder::open(staging, true)->makeFolder(id);
  const std::int64_t bytes = folder->cloneFile(file.get(), name, std::min(budget, limits.maxFileBytes));
  return ShareInbox::Staged{ShareInbox::Item::file(staging.appending(id + "/" + name, false)), bytes};
}

}  // namespace

std::optional<ShareInbox::Staged> ShareInbox::stage(const Url& source, std::string_view name, const Url& staging,
                                                    std::int64_t budget) const noexcept {
  // Every failure of staging means the attachment is left out; nothing is
  // reported to the caller.
  try {
    return staged(limits_, source, name, staging, budget);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvane
