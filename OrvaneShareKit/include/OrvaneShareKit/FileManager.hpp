// Where the kit's folders are: the group container, and the process's
// private temporary folder (made through the safe folder when missing).
// Creating and removing folders by URL belong to the safe folder.
#pragma once

#include <OrvaneShareKit/Export.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvane {

class ORVANE_KIT_API FileManager {
 public:
  // What the file manager reads of the process: empty texts mean "unset".
  struct Environment {
    std::string xdgDataHome;  // $XDG_DATA_HOME
    std::string home;         // $HOME
    std::string tmpDir;       // $TMPDIR
    uid_t uid = 0;            // the real user
  };

  // The process's own environment, read when called.
  [[nodiscard]] static Environment processEnvironment();
  // The file manager of this process's environment as it is at the call:
  // read anew each time (nothing is cached), so a variable set later is
  // seen by the next call. Reading the environment races with setenv() on
  // another thread, as every getenv() does.
  [[nodiscard]] static FileManager defaultManager();

  explicit FileManager(Environment environment) : env_(std::move(environment)) {}

  [[nodiscard]] const Environment& environment() const noexcept { return env_; }

  // ${XDG_DATA_HOME:-$HOME/.local/share}/<appGroup>, as a directory URL;
  // a relative XDG_DATA_HOME counts as unset. Absent when neither variable
  // gives an absolute path. Nothing is created or checked.
  [[nodiscard]] std::optional<Url> containerUrl(const std::string& appGroup) const;

  // A folder private to the program that asks, named by it (never by the
  // executable's file name, which a launcher or interpreter decides):
  // <container>/tmp/<programName>, or
  // ${TMPDIR:-/tmp}/<appGroup>-<uid>/<programName> without a container
  // (a relative TMPDIR counts as unset). The container is created with its
  // parents (SafeFolder::createDirectory); the two private levels are
  // created mode 0700 when missing, or tightened to 0700 when others may
  // write them (SafeFolder::folder with create), and each must be a
  // directory owned by `uid`, opened without following a symbolic link
  // (links above them are followed). Absent when
  // a level cannot be made or opened, is a link, a file or another user's,
  // when `programName` is not one path component, or when TMPDIR's
  // folder is missing (it is never created). Nothing made is removed again.
  [[nodiscard]] std::optional<Url> temporaryDirectory(const std::string& appGroup,
                                                      std::string_view programName) const;

 private:
  Environment env_;
};

}  // namespace orvane
