// Permission cases run as an unprivileged user, since root ignores mode
// bits: the exact modes of everything the kit creates under the umasks 000,
// 022 and 077, and how each operation ends when the user may not read or
// write a folder or file it meets. The probe runs through
// `setpriv --reuid=nobody --regid=nogroup --clear-groups`.
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string output;
};

// Runs `arguments` as nobody:nogroup and collects what it prints.
Result runUnprivileged(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const test::Finished finished = test::runProgram(command);
  return {finished.status, finished.out};
}

bool succeeded(const Result& result) { return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0; }

class UnprivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot switch to an unprivileged user";
    const passwd* user = ::getpwnam("nobody");
    const group* users = ::getgrnam("nogroup");
    if (!user || !users) GTEST_SKIP() << "no user nobody or group nogroup";
    uid = user->pw_uid;
    gid = users->gr_gid;
    ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
    if (!succeeded(runUnprivileged({"test", "-w", dir.path().string(), "-a", "-x", dir.path().string()}))) {
      GTEST_SKIP() << "nobody cannot reach " << dir.path() << " (setpriv missing or TMPDIR closed to other users)";
    }
  }

  // A fresh folder owned by nobody.
  fs::path folderForNobody(const std::string& name) const {
    const fs::path folder = dir.mkdir(name);
    EXPECT_EQ(::chown(folder.c_str(), uid, gid), 0);
    return folder;
  }

  test::TempDir dir;
  uid_t uid = 0;
  gid_t gid = 0;
};

TEST_F(UnprivilegedTest, ModesAreExactUnderEveryUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    std::ostringstream maskText;
    maskText << std::oct << mask;
    SCOPED_TRACE("umask " + maskText.str());
    const fs::path top = folderForNobody("umask" + maskText.str());
    const Result result = runUnprivileged({ORVANE_PROBE, "modes", top.string(), maskText.str()});
    ASSERT_TRUE(succeeded(result)) << result.output;
    std::map<std::string, int> kinds;
    std::istringstream lines(result.output);
    for (std::string kind, path, modeText; lines >> kind >> path >> modeText;) {
      const mode_t mode = static_cast<mode_t>(std::stoul(modeText, nullptr, 8));
      // The top folders come from the file manager, with its default mode.
      const bool topFolder = path == "ShareInbox" || path == "ShareSnapshots" || path == "staging";
      const mode_t expected = topFolder ? (0777 & ~mask) : kind == "folder" ? 0700 : 0600;
      EXPECT_EQ(mode, expected) << path << " has mode " << modeText;
      ++kinds[kind];
    }
    // The account, a pending request with one file, two copies of the
    // claimed one; the inbox's folders, the request's, the snapshot's and a
    // staged file's folder (its file moved into the claimed request).
    EXPECT_EQ(kinds["file"], 5);
    EXPECT_EQ(kinds["folder"], 13);
    EXPECT_TRUE(result.output.find("file ShareInbox/account ") != std::string::npos);
  }
}

TEST_F(UnprivilegedTest, DeniedPermissionsEndAsTheOperationsPromise) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // ticket, write, stage, claim, where the request is then, after a
  // discard and a sweep, and accountOpened; "hidden" when the user may not
  // even look.
  const std::vector<Case> cases = {
      {"root-read-only",
       "ticket=epoch;write=ok;stage=file;claim=whole;pending=gone;after-removals=gone;accountOpened=absent;"},
      {"writing-read-only",
       "ticket=epoch;write=threw;stage=file;claim=whole;pending=gone;after-removals=gone;accountOpened=epoch;"},
      {"pending-closed",
       "ticket=epoch;write=threw;stage=file;claim=absent;pending=hidden;after-removals=hidden;accountOpened=epoch;"},
      {"claimed-read-only",
       "ticket=epoch;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
      // Moving a folder to another parent needs write permission on it, so
      // the claim cannot take it; renaming it aside in its own folder does
      // not, so a removal withdraws it (what it holds stays, unremovable).
      {"request-read-only",
       "ticket=epoch;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
      {"stored-file-unreadable",
       "ticket=epoch;write=ok;stage=file;claim=part;pending=gone;after-removals=gone;accountOpened=epoch;"},
      // Replacing the record by rename needs no permission on the old one.
      {"account-unreadable",
       "ticket=empty;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
      {"snapshots-read-only",
       "ticket=epoch;write=ok;stage=file;claim=absent;pending=gone;after-removals=gone;accountOpened=epoch;"},
      {"source-unreadable",
       "ticket=epoch;write=ok;stage=absent;claim=whole;pending=gone;after-removals=gone;accountOpened=epoch;"},
      {"staging-read-only",
       "ticket=epoch;write=ok;stage=absent;claim=whole;pending=gone;after-removals=gone;accountOpened=epoch;"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const fs::path top = folderForNobody(entry.name);
    const Result result = runUnprivileged({ORVANE_PROBE, "access", top.string(), entry.name});
    ASSERT_TRUE(succeeded(result)) << result.output;
    EXPECT_EQ(result.output, std::string(entry.expected) + "\n");
  }
}

}  // namespace
}  // namespace orvane
