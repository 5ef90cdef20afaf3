// Staging a shared file: a private copy in <staging>/<fresh id>/<safe name>,
// within the per-file limit and the caller's byte budget.

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include "FreshIdentifier.hpp"

#include "ItemStep.hpp"
#include "RemovalGuard.hpp"
#include "SourceFile.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
namespace {

using Outcome = ShareInbox::StageOutcome;
using Reason = ShareInbox::StageReason;

// Staging with every failure thrown; stageWithReason() tells them apart.
Outcome staged(const ShareInbox::Limits& limits, const Url& source, std::string_view displayName, const Url& staging,
               std::int64_t budget) {
  const SafeFolder::OpenedFile file = openSourceFile(source.path());
  std::string name = ShareInbox::safeFileName(displayName);
  // Too large is reported whatever is left of the budget.
  if (file.size > limits.maxFileBytes) {
    return {ShareInbox::Staged{ShareInbox::Item::tooLarge(std::move(name), file.size), 0}, Reason::tooLarge, {}};
  }
  if (file.size > budget) return {std::nullopt, Reason::overBudget, {}};

  const std::string id = uuid::freshIdentifier();
  const auto stagingFolder = SafeFolder::open(staging, SafeFolder::Create::ifMissing);
  // A failed staging leaves nothing of its own: the folder <id> goes too,
  // also when it was made but could not be opened.
  auto made = removalGuard(*stagingFolder, id);
  // The write-back starts now, while the other attachments are read, so the
  // flush before the request is published waits little.
  const std::int64_t bytes = stagingFolder->makeFolder(id)->cloneFile(
      file.fd.get(), name, std::min(budget, limits.maxFileBytes), SafeFolder::Flush::writeBack);
  made.dismiss();
  return {ShareInbox::Staged{ShareInbox::Item::file(staging.appending(id + "/" + name, false)), bytes}, Reason::staged,
          {}};
}

// Whose the failure in flight is, when it is not the machine's: the source's,
// or the staging folder's. Call inside a handler.
Reason ownFailure() noexcept {
  try {
    throw;
  } catch (const SafeFolder::Failure& failure) {
    return failure.origin() == SafeFolder::Failure::Origin::target ? Reason::stagingRefused : Reason::sourceFailed;
  } catch (...) {
    return Reason::stagingRefused;
  }
}

}  // namespace

ShareInbox::StageOutcome ShareInbox::stageWithReason(const Url& source, std::string_view name, const Url& staging,
                                                     std::int64_t budget) const noexcept {
  try {
    return staged(limits_, source, name, staging, budget);
  } catch (...) {
    if (machineFaultInFlight()) return {std::nullopt, Reason::machineFault, asMachineFault()};
    return {std::nullopt, ownFailure(), {}};
  }
}

std::optional<ShareInbox::Staged> ShareInbox::stage(const Url& source, std::string_view name, const Url& staging,
                                                    std::int64_t budget) const noexcept {
  // Every failure of staging means the attachment is left out, whether the
  // item or the machine failed; nothing is reported to the caller.
  return stageWithReason(source, name, staging, budget).staged;
}

}  // namespace orvane
