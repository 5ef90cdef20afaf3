// Replacing a file in one rename, and the removal of what a replacement cut
// short left behind.
#include <OrvaneShareKit/AtomicFile.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>

#include "FreshIdentifier.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFileTest, ReplacesTheFileWholeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::shared_ptr<SafeFolder> folder = SafeFolder::open(dir.url(), SafeFolder::Create::no);
  atomicFile::replace(*folder, "state", "first");
  // The explicit length of 7 counts the bytes s, e, c, NUL, n, d and newline. Content cut at the
  // NUL would show as state:3 below.
  atomicFile::replace(*folder, "state", std::string("sec\0nd\n", 7));
  EXPECT_EQ(dir.tree(), std::vector<std::string>{"state:7"});
  EXPECT_EQ(test::readFile(dir / "state"), std::string("sec\0nd\n", 7));
  struct stat info{};
  ASSERT_EQ(::stat((dir / "state").c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly owner read
  // and write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicFileTest, AFailedReplacementKeepsTheEarlierEntryAndRemovesItsTemporary) {
  test::TempDir dir;
  dir.write("state/inside", "x");  // a folder in the way: the rename fails
  const std::shared_ptr<SafeFolder> folder = SafeFolder::open(dir.url(), SafeFolder::Create::no);
  try {
    atomicFile::replace(*folder, "state", "new");
    FAIL() << "no failure";
  } catch (const SafeFolder::Failure& failure) {
    EXPECT_EQ(failure, SafeFolder::Failure::system(EISDIR, SafeFolder::Failure::Origin::target));
  }
  // A name of 250 bytes leaves five of the usual 255, fewer than a dot and an identifier take.
  EXPECT_THROW(atomicFile::replace(*folder, std::string(250, 'n'), "x"), SafeFolder::Failure);  // no room for the suffix
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"state/", "state/inside:1"}));
}

TEST(AtomicFileTest, RemovesOnlyItsOwnTemporariesOlderThanTheLimit) {
  test::TempDir dir;
  const std::string id = uuid::freshIdentifier();
  // Each name misses the pattern "session." plus a fresh identifier in one way: no suffix, an
  // identifier of another generator, no identifier, another base name, or one character too many.
  const std::vector<std::string> others = {
      "session",  "session." + uuid::randomString(), "session.not-an-id", "other." + id, "session." + id + "x",
  };
  for (const std::string& name : others) dir.write(name, "k");
  dir.write("session." + id, "k");
  const std::shared_ptr<SafeFolder> folder = SafeFolder::open(dir.url(), SafeFolder::Create::no);
  // Ages count from the file's recorded creation date rather than a clock read here, so the 60 and
  // 61 second cases are exact.
  const double created = folder->creationDate("session." + id).value();

  atomicFile::removeAbandoned(*folder, "session", created + 60, 60);  // exactly a minute: may still be running
  EXPECT_TRUE(fs::exists(dir / ("session." + id)));
  atomicFile::removeAbandoned(*folder, "session", created + 61, 60);
  EXPECT_FALSE(fs::exists(dir / ("session." + id)));
  // These were written before the removed temporary and are at least as old, so only their names
  // spare them.
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace orvane
