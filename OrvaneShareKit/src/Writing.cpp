// Writing a request: prepare and limit the items, build the request under
// "writing"/<id>, flush it, publish it by one rename into "pending"/<id> and
// flush that.
//
// How it is flushed, and why this way: each stored file's data, the
// manifest's and every folder of the request are flushed one by one before
// the rename, and "pending" after it. Of the ways tried under crash states of
// ext4, XFS and btrfs it is the one that loses nothing on all three without
// relying on one file system's journal order (a write-back followed by one
// folder flush does on ext4 and XFS, and btrfs has a history of bugs in
// exactly that pattern) and without waiting for other programs' data (syncfs
// would wait for every dirty file of the file system, a download in progress
// included). A text-and-link request costs three flushes (the manifest, its
// folder, "pending"); each stored file adds its data, its item folder, and
// one for "files". The write-back of each file starts when it is stored (a
// staged file's when it was staged), so the flushes before the rename find
// most of it on the device already.

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include "FreshIdentifier.hpp"

#include "FolderCalls.hpp"
#include "ItemStep.hpp"
#include "Layout.hpp"
#include "Manifest.hpp"
#include "SystemCalls/Syscalls.hpp"
#include "RemovalGuard.hpp"
#include "SourceFile.hpp"
#include "StateFolders.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

// The path components of `url` below `folder`, both paths standardized
// ("." and ".." resolved lexically); absent unless `url` lies strictly inside
// (the folder's path followed by "/", so /t/abc does not contain /t/abcd/x).
std::optional<std::vector<std::string>> componentsInside(const Url& url, const Url& folder) {
  const std::string prefix = folder.standardizedFileUrl().path() + "/";
  const std::string path = url.standardizedFileUrl().path();
  if (!path.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> components;
  for (std::size_t start = prefix.size(); start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.emplace_back(path, start, end - start);
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  return components;
}

// Moves the file of `url` into `target` as `name` when it lies inside
// `consuming` and is reached from it component by component without
// following any link (each folder opened by descriptor, the file itself not
// a link), and it is the very file `source` opened and measured. False when
// it was not moved: the caller copies it instead.
bool movedIn(const Url& url, const Url& consuming, int source, const SafeFolder& target, const std::string& name) {
  const std::optional<std::vector<std::string>> components = componentsInside(url, consuming);
  if (!components) return false;
  try {
    // The folder as the inside test saw it: ".." resolved in its path too.
    std::shared_ptr<SafeFolder> folder = SafeFolder::open(consuming.standardizedFileUrl(), SafeFolder::Create::no);
    for (std::size_t level = 0; level + 1 < components->size(); ++level) {
      folder = folder->folder((*components)[level], SafeFolder::Create::no);
    }
    const std::string& entry = components->back();
    const SafeFolder::OpenedFile found = folder->openFile(entry, std::numeric_limits<std::int64_t>::max());
    if (!folderCalls::isSameFile(found.fd.get(), source)) return false;
    folder->rename(entry, target, name);
    return true;
  } catch (const SafeFolder::Failure&) {
    return false;
  }
}

// Places the prepared items in the request folder and maps them to manifest
// entries. A failure of one file that is the item's own fault skips that
// item; a machine fault, or failing to create "files" or an item folder,
// aborts the write (the exception leaves through store()).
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

  // Puts every stored file, its item folder and "files" on stable storage.
  void flush() const {
    for (const Placed& placed : stored_) {
      placed.folder->flushFile(placed.name);
      placed.folder->flush();
    }
    if (files_) files_->flush();
  }

 private:
  // A stored file: its item folder and its name there.
  struct Placed {
    std::shared_ptr<SafeFolder> folder;
    std::string name;
  };

  std::optional<StoredItem> storedFile(const Url& url, std::size_t index) {
    const std::string name = ShareInbox::safeFileName(url.lastPathComponent());
    const std::optional<SafeFolder::OpenedFile> source = itemStep([&] { return openSourceFile(url.path()); });
    if (!source) return std::nullopt;
    if (source->size > limits_.maxFileBytes) return manifest::storedItem(Item::tooLarge(name, source->size));
    if (source->size > budget_) return std::nullopt;

    const std::string folderName = std::to_string(index);
    const auto itemFolder = files().makeFolder(folderName);
    auto abandoned = removalGuard(files(), folderName);
    // Never more than what is left of the budget: a source that grew since it
    // was measured fails its copy instead of overdrawing.
    const std::int64_t limit = std::min(budget_, limits_.maxFileBytes);
    std::optional<std::int64_t> placed;
    if (consuming_ && movedIn(url, *consuming_, source->fd.get(), *itemFolder, name)) {
      // Checked in place: a regular file within the limit.
      placed = itemStep([&] { return itemFolder->openFile(name, limit).size; });
    } else {
      placed = itemStep(
          [&] { return itemFolder->cloneFile(source->fd.get(), name, limit, SafeFolder::Flush::writeBack); });
    }
    if (!placed) return std::nullopt;
    abandoned.dismiss();
    budget_ -= *placed;
    stored_.push_back(Placed{itemFolder, name});
    return manifest::storedFile(static_cast<std::int64_t>(index), name);
  }

  const SafeFolder& files() {
    if (!files_) files_ = request_.folder(layout::files, SafeFolder::Create::ifMissing);
    return *files_;
  }

  const SafeFolder& request_;
  const ShareInbox::Limits& limits_;
  const std::optional<Url>& consuming_;
  std::int64_t budget_;
  std::shared_ptr<SafeFolder> files_;
  std::vector<Placed> stored_;
};

}  // namespace

// Everything that fails the write after the request was accepted is a fault
// of the machine to the caller: an item's own failure never leaves storedFile.
std::string ShareInbox::write(const std::vector<Item>& items, const Ticket& ticket, double now,
                              const std::optional<Url>& consuming) const try {
  const std::vector<Item> kept = preparedItems(items, limits_);
  if (kept.empty()) throw Failure::empty();
  // JSON has no such number: the manifest could never be read back.
  if (!std::isfinite(now)) throw std::invalid_argument("write: now is not finite");
  // A manifest holds valid UTF-8 only: such an epoch would publish a request
  // that no claim can read. Epochs from ticket() always are.
  if (!text::isValidUtf8(ticket.epoch)) throw std::invalid_argument("write: the epoch is not valid UTF-8");

  const auto root = SafeFolder::open(root_, SafeFolder::Create::ifMissing);
  const auto writing = root->folder(layout::writing, SafeFolder::Create::ifMissing);
  const std::string id = uuid::freshIdentifier();
  // A failed write leaves nothing in "writing", not even a folder made
  // but not opened.
  auto abandoned = removalGuard(*writing, id);
  const auto request = writing->makeFolder(id);

  manifest::StoredRequest stored;
  stored.version = manifest::formatVersion;
  stored.created = now;
  stored.epoch = ticket.epoch;
  RequestFiles files(*request, limits_, consuming);
  stored.items = files.store(kept);
  if (stored.items.empty()) throw Failure::empty();

  const std::string bytes = manifest::encode(stored);
  if (text::utf8Length(bytes) > limits_.maxManifestBytes) throw Failure::tooLarge();
  request->writeFile(layout::manifest, bytes, SafeFolder::Flush::data);
  files.flush();
  request->flush();
  const auto pending = root->folder(layout::pending, SafeFolder::Create::durably);
  writing->rename(id, *pending, id);
  abandoned.dismiss();
  try {
    pending->flush();
  } catch (...) {
    // Published but not known to be on stable storage: withdrawn, so that a
    // failed write never leaves a request that a power cut may keep or lose.
    layout::removeRequest(*pending, id);
    throw;
  }
  return id;
} catch (const Failure&) {
  throw;
} catch (...) {
  if (std::optional<MachineFault> fault = asMachineFault()) throw *fault;
  throw;
}

}  // namespace orvane
