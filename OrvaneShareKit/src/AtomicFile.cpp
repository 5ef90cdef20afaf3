#include <OrvaneShareKit/AtomicFile.hpp>

#include <OrvaneShareKit/Platform/Uuid.hpp>

#include "FreshIdentifier.hpp"

#include <string>

namespace orvane::atomicFile {
namespace {

std::string temporaryPrefix(std::string_view name) { return std::string(name) + "."; }

}  // namespace

void replace(const SafeFolder& folder, std::string_view name, std::string_view contents) {
  SafeFolder::checkName(name);
  const std::string temporary = temporaryPrefix(name) + uuid::freshIdentifier();
  try {
    // The data must be on stable storage before the rename: a rename that
    // reaches the disk first would replace the old file with an empty one.
    folder.writeFile(temporary, contents, SafeFolder::Flush::data);
    folder.rename(temporary, folder, name);
  } catch (...) {
    folder.remove(temporary);
    throw;
  }
  folder.flush();
}

void removeAbandoned(const SafeFolder& folder, std::string_view name, double now, double olderThan) noexcept {
  try {
    const std::string prefix = temporaryPrefix(name);
    for (const std::string& entry : folder.entries()) {
      if (!entry.starts_with(prefix) || !uuid::isLowerCaseText(std::string_view(entry).substr(prefix.size()))) {
        continue;
      }
      const std::optional<double> created = folder.creationDate(entry);
      if (created && now - *created > olderThan) folder.remove(entry);
    }
  } catch (...) {
  }
}

}  // namespace orvane::atomicFile
