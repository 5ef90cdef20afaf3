#include <OrvaneShareKit/FileManager.hpp>

#include <OrvaneShareKit/SafeFolder.hpp>

#include "SystemCalls/Syscalls.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace orvane {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool isAbsolute(const std::string& path) { return path.starts_with('/'); }

std::string joined(std::string base, std::string_view name) {
  while (base.ends_with('/')) base.pop_back();
  base += '/';
  base += name;
  return base;
}

// The private level `name` below `parent`, created 0700 when missing and
// opened without following a link (SafeFolder::folder); accepted only when
// owned by `uid`. Checking the open descriptor, not the path, leaves no gap
// between the check and the next level.
std::shared_ptr<SafeFolder> privateLevel(const SafeFolder& parent, std::string_view name, uid_t uid) {
  auto folder = parent.folder(name, SafeFolder::Create::ifMissing);
  return folder->owner() == uid ? folder : nullptr;
}

}  // namespace

FileManager::Environment FileManager::processEnvironment() {
  Environment environment;
  environment.xdgDataHome = variable("XDG_DATA_HOME");
  environment.home = variable("HOME");
  environment.tmpDir = variable("TMPDIR");
  environment.uid = ::getuid();
  return environment;
}

FileManager FileManager::defaultManager() { return FileManager(processEnvironment()); }

std::optional<Url> FileManager::containerUrl(const std::string& appGroup) const {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base
  // directory rules say.
  std::string dataHome;
  if (isAbsolute(env_.xdgDataHome)) {
    dataHome = env_.xdgDataHome;
  } else if (isAbsolute(env_.home)) {
    dataHome = joined(env_.home, ".local/share");
  } else {
    return std::nullopt;
  }
  return Url::fileUrl(joined(dataHome, appGroup), true);
}

std::optional<Url> FileManager::temporaryDirectory(const std::string& appGroup, std::string_view programName) const {
  try {
    SafeFolder::checkName(programName);
    std::string path;
    std::array<std::string, 2> levels;
    if (const auto container = containerUrl(appGroup)) {
      SafeFolder::createDirectory(*container);
      path = container->path();
      levels = {"tmp", std::string(programName)};
    } else {
      // The shared temporary folder: the per-user level keeps other users
      // out (they cannot own it for us, and cannot enter it).
      path = isAbsolute(env_.tmpDir) ? env_.tmpDir : "/tmp";
      levels = {appGroup + "-" + std::to_string(env_.uid), std::string(programName)};
    }
    FileDescriptor base(sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) return std::nullopt;
    auto folder = std::make_shared<SafeFolder>(std::move(base));
    for (const auto& level : levels) {
      folder = privateLevel(*folder, level, env_.uid);
      if (!folder) return std::nullopt;
      path = joined(path, level);
    }
    return Url::fileUrl(path, true);
  } catch (const SafeFolder::Failure&) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace orvane
