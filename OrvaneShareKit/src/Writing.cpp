// Writing a request: prepare and limit the items, build the request under
// "writing"/<id>, publish it by one rename into "pending"/<id>.

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/FileDescriptor.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include "Layout.hpp"
#include "Manifest.hpp"
#include "Platform/Syscalls.hpp"
#include "RemovalGuard.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

namespace orvane {
namespace {

using Item = ShareInbox::Item;
using manifest::StoredItem;

// One item through the write-side rules: texts against the running budget,
// links against maxURLLength, then the validation shared with the reader.
// Texts (cut by text::prefix) and names (through safeFileName) come out as
// well-formed UTF-8, so ill-formed input never makes a manifest unreadable.
std::optional<Item> prepared(const Item& item, const ShareInbox::Limits& limits, std::int64_t& textBudget) {
  if (const auto* text = item.as<Item::Text>()) return manifest::takeText(text->text, textBudget);
  if (const auto* link = item.as<Item::Link>()) {
    if (text::utf8Length(link->url.absoluteString()) > limits.maxURLLength) return std::nullopt;
  }
  return manifest::validated(item);
}

// The kept items, at most maxItems of them. Items past the cut cannot change
// what is kept before it, so the walk stops there.
std::vector<Item> preparedItems(const std::vector<Item>& items, const ShareInbox::Limits& limits) {
  const auto maxItems = static_cast<std::uint64_t>(std::max<std::int64_t>(limits.maxItems, 0));
  std::int64_t textBudget = limits.maxTextLength;
  std::vector<Item> kept;
  for (const Item& item : items) {
    if (kept.size() >= maxItems) break;
    if (auto accepted = prepared(item, limits, textBudget)) kept.push_back(std::move(*accepted));
  }
  return kept;
}

// True when `url` lies strictly inside `folder`; both paths standardized, and
// "/" appended to the folder so /t/abc does not contain /t/abcd/x.
bool liesInside(const Url& url, const Url& folder) {
  const std::string prefix = folder.standardizedFileUrl().path() + "/";
  return url.standardizedFileUrl().path().starts_with(prefix);
}

// Places the prepared items in the request folder and maps them to manifest
// entries. Failures of one file skip that item; failing to create "files" or
// an item folder aborts the write (the exception leaves through store()).
class RequestFiles {
 public:
  RequestFiles(const SafeFolder& request, const ShareInbox::Limits& limits, const std::optional<Url>& consuming)
      : request_(request), limits_(limits), consuming_(consuming), budget_(limits.maxTotalBytes) {}

  std::vector<StoredItem> store(const std::vector<Item>& items) {
    std::vector<StoredItem> stored;
    for (std::size_t index = 0; index < items.size(); ++index) {
      const Item& item = items[index];
      if (const auto* file = item.as<Item::File>()) {
        if (auto entry = storedFile(file->url, index)) stored.push_back(std::move(*entry));
      } else {
        stored.push_back(manifest::storedItem(item));
      }
    }
    return stored;
  }

 private:
  std::optional<StoredItem> storedFile(const Url& url, std::size_t index) {
    const std::string path = url.path();
    const std::string name = ShareInbox::safeFileName(url.lastPathComponent());
    FileDescriptor source(sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source) return std::nullopt;
    std::int64_t size = 0;
    try {
      size = SafeFolder::regularFileSize(source.get());
    } catch (const SafeFolder::Failure&) {
      return std::nullopt;
    }
    if (size > limits_.maxFileBytes) return manifest::storedItem(Item::tooLarge(name, size));
    if (size > budget_) return std::nullopt;

    const std::string folderName = std::to_string(index);
    auto itemFolder = files().makeFolder(folderName);
    // Never more than what is left of the budget: a source that grew since it
    // was measured fails its copy instead of overdrawing.
    const std::int64_t limit = std::min(budget_, limits_.maxFileBytes);
    std::optional<std::int64_t> placed;
    if (consuming_ && liesInside(url, *consuming_) && itemFolder->moveIn(path, name)) {
      placed = movedSize(*itemFolder, name, limit);
    } else {
      placed = copiedSize(*itemFolder, source.get(), name, limit);
    }
    if (!placed) {
      files().remove(folderName);
      return std::nullopt;
    }
    budget_ -= *placed;
    return manifest::storedFile(static_cast<std::int64_t>(index), name);
  }

  // A moved file is checked in place: it must be a regular file (not a link
  // that was staged) within the limit.
  static std::optional<std::int64_t> movedSize(const SafeFolder& folder, const std::string& name,
                                               std::int64_t limit) {
    try {
      return folder.openFile(name, limit).size;
    } catch (const SafeFolder::Failure&) {
      return std::nullopt;
    }
  }

  static std::optional<std::int64_t> copiedSize(const SafeFolder& folder, int source, const std::string& name,
                                                std::int64_t limit) {
    try {
      return folder.cloneFile(source, name, limit);
    } catch (const SafeFolder::Failure&) {
      return std::nullopt;
    }
  }

  const SafeFolder& files() {
    if (!files_) files_ = request_.folder(layout::files, true);
    return *files_;
  }

  const SafeFolder& request_;
  const ShareInbox::Limits& limits_;
  const std::optional<Url>& consuming_;
  std::int64_t budget_;
  std::shared_ptr<SafeFolder> files_;
};

}  // namespace

std::string ShareInbox::write(const std::vector<Item>& items, const Ticket& ticket, double now,
                              const std::optional<Url>& consuming) const {
  const std::vector<Item> kept = preparedItems(items, limits_);
  if (kept.empty()) throw Failure::empty();

  const auto root = SafeFolder::open(root_, true);
  const auto writing = root->folder(layout::writing, true);
  const std::string id = uuid::freshIdentifier();
  const auto request = writing->makeFolder(id);
  // A failed write leaves nothing in "writing".
  RemovalGuard abandoned(*writing, id);

  manifest::StoredRequest stored;
  stored.version = manifest::formatVersion;
  stored.created = now;
  stored.epoch = ticket.epoch;
  stored.items = RequestFiles(*request, limits_, consuming).store(kept);
  if (stored.items.empty()) throw Failure::empty();

  const std::string bytes = manifest::encode(stored);
  if (text::utf8Length(bytes) > limits_.maxManifestBytes) throw Failure::tooLarge();
  request->writeFile(layout::manifest, bytes);
  const auto pending = root->folder(layout::pending, true);
  writing->rename(id, *pending, id);
  abandoned.dismiss();
  return id;
}

}  // namespace orvane
