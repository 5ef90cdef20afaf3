// The staging folders of shares: one per share, named by a fresh upper-case
// UUID, in the extension's temporary folder. Nothing purges that folder, so
// every share holds its own staging folder for as long as it runs and removes
// those of shares that no longer run. The interface holds no platform
// library; the Linux host's are in Host/LockedStagingFolders.hpp.
#pragma once

#include <OrvaneShareKit/Platform/Url.hpp>

#include <memory>
#include <stop_token>

namespace orvane {

// One share's staging folder, held while this object lives: no share's
// clean-up removes it meanwhile. Letting go of it removes nothing.
class StagingFolder {
 public:
  virtual ~StagingFolder() = default;

  // The folder's directory URL: <temporary folder>/<UUID>/.
  virtual const Url& url() const noexcept = 0;

  // Removes the folder with everything in it, still held, through the
  // temporary folder it was made in (never by its path again, never
  // following a link), and only while its name still leads to the folder
  // held. Never fails: what cannot be removed stays for a later share's
  // clean-up.
  virtual void remove() const noexcept = 0;
};

class StagingFolders {
 public:
  virtual ~StagingFolders() = default;

  // Creates a fresh, empty staging folder (0700) in the temporary folder
  // `temporary` and holds it. Null when it cannot be made or held (a full
  // disk, the descriptor limit, a temporary folder that went away). Safe to
  // call from any thread.
  virtual std::shared_ptr<const StagingFolder> create(const Url& temporary) = 0;

  // Removes every staging folder in `temporary` that no share holds, with
  // everything in it; never any other entry. Looks at `stop` before each
  // entry and returns once it is requested. Never fails: what cannot be
  // examined or removed stays for a later share. Safe to call from any
  // thread, also while other processes create and remove staging folders.
  virtual void removeAbandoned(const Url& temporary, std::stop_token stop) noexcept = 0;
};

}  // namespace orvane
