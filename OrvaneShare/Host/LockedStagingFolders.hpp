// The Linux host's staging folders. A share holds its staging folder by an
// exclusive flock(2) on a descriptor of the folder, kept until the share lets
// go of it; a folder whose lock can be taken belongs to no running share.
// Because the lock lives on the open folder, not on its name, a share
// creates, opens and locks its folder and then checks that the name still
// leads to the locked folder: a clean-up that removed the folder in between
// is detected, and the share starts over with a fresh name.
#pragma once

#include "../StagingFolders.hpp"

namespace orvane::host {

class LockedStagingFolders final : public StagingFolders {
 public:
  // The folder is made by SafeFolder::makeFolder (0700, never over an
  // existing entry), then locked with a blocking LOCK_EX (a clean-up holds a
  // lock only while it removes a folder). Null after any failed call, and
  // after a few fresh names that were all removed before they were held.
  std::shared_ptr<const StagingFolder> create(const Url& temporary) override;

  // Looks only at entries whose names are upper-case UUID texts, opens each
  // without following a link (anything but a folder is left), and removes one
  // (SafeFolder::remove: no link is followed) only while it holds
  // LOCK_EX | LOCK_NB on it and the name still leads to the folder it locked.
  // Any failure leaves the entry.
  void removeAbandoned(const Url& temporary, std::stop_token stop) noexcept override;
};

}  // namespace orvane::host
