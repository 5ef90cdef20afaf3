// The file-manager pieces the kit relies on: where the group container and
// the process's private temporary folder are, creating folders with their
// parents, and removing a folder tree without following links.
#pragma once

#include <OrvaneShareKit/Platform/Url.hpp>

#include <optional>
#include <string>
#include <sys/types.h>

namespace orvane {

class FileManager {
 public:
  // What the file manager reads of the process: empty texts mean "unset".
  struct Environment {
    std::string xdgDataHome;  // $XDG_DATA_HOME
    std::string home;         // $HOME
    std::string tmpDir;       // $TMPDIR
    std::string programName;  // the executable's short name
    uid_t uid = 0;            // the real user
  };

  // The process's own environment, read when called.
  static Environment processEnvironment();
  // The file manager of this process.
  static const FileManager& defaultManager();

  explicit FileManager(Environment environment) : env_(std::move(environment)) {}

  const Environment& environment() const noexcept { return env_; }

  // ${XDG_DATA_HOME:-$HOME/.local/share}/<appGroup>, as a directory URL;
  // absent when neither variable gives an absolute path. Nothing is created.
  std::optional<Url> containerUrl(const std::string& appGroup) const;

  // A folder private to the calling program: <container>/tmp/<program name>,
  // or ${TMPDIR:-/tmp}/<appGroup>-<uid>/<program name> without a container.
  // Created (with its parents, the private levels mode 0700) when missing;
  // absent when it cannot be created or is not a directory owned by the
  // user (a symbolic link at any private level is refused).
  std::optional<Url> temporaryDirectory(const std::string& appGroup) const;

  // Creates the folder and every missing parent (default permissions); an
  // existing folder is success. Throws std::filesystem::filesystem_error,
  // unchanged, when the folder cannot be made.
  static void createDirectory(const Url& folder);

  // Removes the folder and everything in it, never following a symbolic
  // link (a link is removed as a link). Best effort: failures are ignored.
  static void removeItem(const Url& item) noexcept;

 private:
  Environment env_;
};

}  // namespace orvane
