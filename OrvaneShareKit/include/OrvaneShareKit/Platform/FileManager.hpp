// The file-manager pieces the kit relies on: where the group container and
// the process's private temporary folder are, creating folders with their
// parents, and removing a folder tree without following links.
#pragma once

#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <optional>
#include <string>
#include <sys/types.h>

namespace orvane {

class ORVANE_KIT_API FileManager {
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
  // a relative XDG_DATA_HOME counts as unset. Absent when neither variable
  // gives an absolute path. Nothing is created or checked.
  std::optional<Url> containerUrl(const std::string& appGroup) const;

  // A folder private to the calling program: <container>/tmp/<program name>,
  // or ${TMPDIR:-/tmp}/<appGroup>-<uid>/<program name> without a container
  // (a relative TMPDIR counts as unset). The container is created with its
  // parents (createDirectory); the two private levels are created mode 0700
  // when missing and each must be a directory owned by `uid`, opened without
  // following a symbolic link (links above them are followed). Absent when
  // a level cannot be made or opened, is a link, a file or another user's,
  // when the program name is not one path component, or when TMPDIR's
  // folder is missing (it is never created). Nothing made is removed again.
  std::optional<Url> temporaryDirectory(const std::string& appGroup) const;

  // Creates the folder at `folder.path()` and every missing parent (default
  // permissions: 0777 less the umask); an existing folder, or a link to one,
  // is success. Throws std::filesystem::filesystem_error, unchanged, when the
  // folder cannot be made (ENOTDIR when a file is in the way).
  static void createDirectory(const Url& folder);

  // Removes the item at the file URL's absolute path (a folder with
  // everything in it) through SafeFolder: its parent is opened (not followed
  // when the parent's own last component is a link) and the last component
  // removed; no link below is followed (a link is removed as a link). Best
  // effort: failures, and URLs that are not absolute file URLs, are ignored.
  static void removeItem(const Url& item) noexcept;

 private:
  Environment env_;
};

}  // namespace orvane
