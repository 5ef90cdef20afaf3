// Permission cases run as an unprivileged user, since root ignores mode
// bits: the exact modes of everything the kit creates under the umasks 000,
// 022 and 077, and how each operation ends when the user may not read or
// write a folder or file it meets. The probe runs through
// `setpriv --reuid=nobody --regid=nogroup --clear-groups`.
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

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
      const mode_t expected = kind == "folder" ? 0700 : 0600;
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
      // A stored file is the store's own data: failing to read it is the
      // machine's fault, never the item's, so the request waits whole.
      {"stored-file-unreadable",
       "ticket=epoch;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
      // Replacing the record by rename needs no permission on the old one.
      {"account-unreadable",
       "ticket=empty;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
      // Making the snapshot folder fails at the target (EACCES): the
      // machine's fault, so the request goes back to "pending".
      {"snapshots-read-only",
       "ticket=epoch;write=ok;stage=file;claim=absent;pending=kept;after-removals=gone;accountOpened=epoch;"},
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

// Another local user plants "ShareSnapshots" in a shared sticky folder
// before the victim (this process, root) claims: its own open folder, its
// own private one, or a link to a folder of its own. The claim never puts a
// copy there, never returns a path in it, and leaves the request pending; once
// the planted object is gone, a claim delivers the request whole.
TEST_F(UnprivilegedTest, APlantedSnapshotsFolderNeverTakesTheRequest) {
  struct Case {
    const char* name;
    std::string plant;  // run by the attacker with sh -c in the shared folder
  };
  const Case cases[] = {
      {"the attacker's folder, open to all", "mkdir -m 0777 ShareSnapshots"},
      {"the attacker's folder, private to it", "mkdir -m 0700 ShareSnapshots"},
      {"a link to the attacker's folder", "mkdir -m 0777 mine && ln -s mine ShareSnapshots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir.mkdir(std::string("shared-") + std::to_string(&c - cases));
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const Result planted = runUnprivileged({"sh", "-c", "cd '" + shared.string() + "' && " + c.plant});
    ASSERT_TRUE(succeeded(planted)) << planted.output;
    dir.write("in/report.mp3", "the victim's");
    ShareInbox inbox(Url::fileUrl((shared / "ShareInbox").string(), true),
                     Url::fileUrl((shared / "ShareSnapshots").string(), true));
    const std::optional<std::string> epoch = inbox.accountOpened("K");
    ASSERT_TRUE(epoch);
    const std::string id = inbox.write({ShareInbox::Item::text("t"), ShareInbox::Item::file(dir.fileUrl("in/report.mp3"))},
                                       ShareInbox::Ticket{*epoch}, 1767225600.0);
    // What the attacker holds: everything of the shared folder but the inbox.
    auto attackers = [&] {
      std::vector<std::string> lines;
      for (const std::string& line : dir.tree(shared.filename().string())) {
        if (!line.starts_with("ShareInbox/")) lines.push_back(line);
      }
      return lines;
    };
    const std::vector<std::string> attackersBefore = attackers();

    EXPECT_EQ(inbox.claim(id, *epoch, 1767225601.0), std::nullopt);

    EXPECT_TRUE(fs::exists(shared / "ShareInbox/pending" / id / "request.json")) << "the request was destroyed";
    EXPECT_TRUE(dir.tree(shared.filename().string() + "/ShareInbox/claimed").empty());
    EXPECT_EQ(attackers(), attackersBefore);
    fs::remove_all(shared / "ShareSnapshots");
    fs::remove_all(shared / "mine");
    const std::optional<ShareInbox::Request> request = inbox.claim(id, *epoch, 1767225601.0);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->items.size(), 2u);
    const auto* file = request->items[1].as<ShareInbox::Item::File>();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->url.path().starts_with((shared / "ShareSnapshots").string() + "/"));
    EXPECT_EQ(test::readFile(file->url.path()), "the victim's");
  }
}

}  // namespace
}  // namespace orvane
