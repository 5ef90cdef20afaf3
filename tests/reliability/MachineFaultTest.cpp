// Real failures of the machine, not injected ones: a snapshots folder and an
// inbox on tiny RAM file systems that fill up, and a claim under descriptor
// limits just above what it needs. Each operation either succeeds whole or
// fails whole; a failed claim leaves its request pending for a later one.
#include "Evidence.hpp"

#include "support/TempDir.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Item = ShareInbox::Item;

constexpr double writtenAt = 1767225600.0;

Url folderUrl(const fs::path& path) { return Url::fileUrl(path.string(), true); }

// A tmpfs of `size` mounted on a fresh folder for the life of the object.
class TinyFileSystem {
 public:
  TinyFileSystem(const test::TempDir& dir, const std::string& name, const std::string& size)
      : path_(dir.mkdir(name)) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;

  bool mounted() const noexcept { return mounted_; }
  const std::string& why() const noexcept { return why_; }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

// The sizes of the files a delivered request points at, in order.
std::vector<std::int64_t> fileSizes(const ShareInbox::Request& request) {
  std::vector<std::int64_t> sizes;
  for (const Item& item : request.items) {
    if (const auto* file = item.as<Item::File>()) sizes.push_back(static_cast<std::int64_t>(fs::file_size(file->url.path())));
  }
  return sizes;
}

class MachineFaultTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

// Snapshots on a 2 MiB tmpfs, a request of a text and two 1.5 MB files: the
// claim cannot copy both, so it delivers nothing and keeps the request; a
// claim with room delivers it whole.
TEST_F(MachineFaultTest, FullSnapshotsKeepTheRequestPending) {
  TinyFileSystem tiny(dir, "tiny", "2m");
  if (!tiny.mounted()) GTEST_SKIP() << tiny.why();
  const fs::path a = reliability::writePatternFile(dir / "in", 1'500'000, 1);
  const fs::path b = reliability::writePatternFile(dir / "in", 1'500'000, 2);
  const ShareInbox roomy(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
  const ShareInbox cramped(dir.url("ShareInbox"), folderUrl(tiny.path() / "ShareSnapshots"));
  const std::string epoch = *roomy.accountOpened("K");
  const std::string id = roomy.write({Item::text("hello"), Item::file(Url::fileUrl(a.string())),
                                      Item::file(Url::fileUrl(b.string()))},
                                     ShareInbox::Ticket{epoch}, writtenAt);

  EXPECT_EQ(cramped.claim(id, epoch, writtenAt + 1), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "ShareInbox/pending" / id / "request.json"));
  EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
  EXPECT_TRUE(dir.tree("tiny/ShareSnapshots").empty()) << "the partial snapshot stayed";

  const std::optional<ShareInbox::Request> request = roomy.claim(id, epoch, writtenAt + 1);
  ASSERT_TRUE(request);
  EXPECT_EQ(fileSizes(*request), (std::vector<std::int64_t>{1'500'000, 1'500'000}));
  for (const Item& item : request->items) {
    if (const auto* file = item.as<Item::File>()) {
      EXPECT_EQ(reliability::patternProblem(file->url.path()), "");
    }
  }
}

// An inbox on a 5 MB tmpfs, three 8 MB files: the write throws ENOSPC and
// publishes nothing, where it used to publish a request without its files.
// Staging onto the same full file system gives nothing and leaves nothing.
TEST_F(MachineFaultTest, FullInboxFailsTheWriteAndTheStaging) {
  TinyFileSystem tiny(dir, "tiny", "5m");
  if (!tiny.mounted()) GTEST_SKIP() << tiny.why();
  std::vector<Item> items = {Item::text("t")};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    items.push_back(Item::file(Url::fileUrl(reliability::writePatternFile(dir / "in", 8'000'000, seed).string())));
  }
  const ShareInbox inbox(folderUrl(tiny.path() / "ShareInbox"), dir.url("ShareSnapshots"));
  const std::string epoch = *inbox.accountOpened("K");
  try {
    (void)inbox.write(items, ShareInbox::Ticket{epoch}, writtenAt);
    ADD_FAILURE() << "published a request on a full file system";
  } catch (const SafeFolder::Failure& failure) {
    EXPECT_EQ(failure, SafeFolder::Failure::system(ENOSPC, SafeFolder::Failure::Origin::target));
  }
  EXPECT_TRUE(dir.tree("tiny/ShareInbox/pending").empty());
  EXPECT_TRUE(dir.tree("tiny/ShareInbox/writing").empty());

  const Url staging = folderUrl(tiny.path() / "staging");
  EXPECT_EQ(inbox.stage(items[1].as<Item::File>()->url, "big.mp3", staging, std::int64_t{1} << 30), std::nullopt);
  EXPECT_TRUE(dir.tree("tiny/staging").empty());
}

enum ChildResult { deliveredWhole = 0, deliveredNothing = 1, deliveredInPart = 2, childFailed = 3 };

// Claims `id` in a child process that holds only descriptors 0-2 and may
// open at most `limit` descriptors in all.
ChildResult claimUnderLimit(const ShareInbox& inbox, const std::string& id, const std::string& epoch, rlim_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    const struct rlimit bound = {limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &bound) != 0) ::_exit(childFailed);
    const std::optional<ShareInbox::Request> request = inbox.claim(id, epoch, writtenAt + 1);
    if (!request) ::_exit(deliveredNothing);
    ::_exit(request->items.size() == 3 && fileSizes(*request).size() == 2 ? deliveredWhole : deliveredInPart);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return childFailed;
  return static_cast<ChildResult>(WEXITSTATUS(status));
}

// With descriptors limited to 4 .. 12, a claim either delivers the request
// whole or delivers nothing and leaves it pending, from where a claim with
// enough descriptors delivers it whole.
TEST_F(MachineFaultTest, DescriptorLimitsNeverDestroyOrCutARequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own (maps, symbolizer) in the limited child";
#endif
  const fs::path a = reliability::writePatternFile(dir / "in", 3000, 1);
  const fs::path b = reliability::writePatternFile(dir / "in", 4000, 2);
  const ShareInbox inbox(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
  const std::string epoch = *inbox.accountOpened("K");
  int whole = 0;
  std::string tally;
  for (rlim_t limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
    const std::string id = inbox.write({Item::text("hello"), Item::file(Url::fileUrl(a.string())),
                                        Item::file(Url::fileUrl(b.string()))},
                                       ShareInbox::Ticket{epoch}, writtenAt);
    const ChildResult result = claimUnderLimit(inbox, id, epoch, limit);
    ASSERT_NE(result, childFailed);
    tally += " " + std::to_string(limit) + (result == deliveredWhole ? ": whole;" : ": nothing, pending;");
    EXPECT_NE(result, deliveredInPart);
    EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
    if (result == deliveredWhole) {
      ++whole;
      EXPECT_FALSE(fs::exists(dir / "ShareInbox/pending" / id));
      continue;
    }
    EXPECT_FALSE(fs::exists(dir / "ShareSnapshots" / id));
    ASSERT_TRUE(fs::exists(dir / "ShareInbox/pending" / id / "request.json")) << "the request was destroyed";
    const std::optional<ShareInbox::Request> again = inbox.claim(id, epoch, writtenAt + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(fileSizes(*again), (std::vector<std::int64_t>{3000, 4000}));
  }
  EXPECT_GT(whole, 0) << "no limit was enough to claim";
  std::cout << "claims under descriptor limits:" << tally << "\n";
}

}  // namespace
}  // namespace orvane
