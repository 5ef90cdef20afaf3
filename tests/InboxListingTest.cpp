// The listing of the state folders: every direct entry, in a fixed order,
// with its creation time, and nothing created or changed.
#include <OrvaneShareKit/InboxListing.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Sorts before idB, since "0" comes before "1". The listing test writes idB first, so finding idA
// ahead of it shows sorting by name, not by order of creation.
constexpr std::string_view idA = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
constexpr std::string_view idB = "12345678-9abc-4def-8123-456789abcdef";

// An InboxEntry without its creation time, which differs from run to run, so a whole listing can
// be compared with literals.
struct Listed {
  RequestState state;
  std::string name;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> withoutTimes(const std::vector<InboxEntry>& entries) {
  std::vector<Listed> out;
  for (const InboxEntry& entry : entries) out.push_back({entry.state, entry.name});
  return out;
}

TEST(InboxListingTest, ListsEveryEntryOfTheStateFoldersInOrder) {
  test::TempDir dir;
  const ShareInbox inbox(dir.url("ShareInbox"));
  dir.write("ShareInbox/pending/" + std::string(idB) + "/request.json", "{}");
  dir.write("ShareInbox/pending/" + std::string(idA) + "/request.json", "{}");
  // Neither a request identifier nor valid UTF-8: the listing must pass the name on byte for byte.
  dir.mkdir("ShareInbox/writing/\xff-odd");
  // A request being removed is gone already; another name in its place is
  // listed as it is.
  dir.write("ShareInbox/claimed/removing.x", "");
  dir.write("ShareInbox/claimed/removing", "");
  // These two lie beside the state folders, not in one, so neither may appear among the entries.
  dir.write("ShareInbox/account", "{}");
  dir.mkdir("ShareInbox/other");
  const std::vector<std::string> before = dir.tree();

  const std::vector<InboxEntry> entries = listInbox(inbox);
  // State comes first, in the order writing, pending, claimed, and the name decides only within
  // one state. That puts idA at index 1, which the creation time check below relies on.
  EXPECT_EQ(withoutTimes(entries), (std::vector<Listed>{{RequestState::writing, "\xff-odd"},
                                                        {RequestState::pending, std::string(idA)},
                                                        {RequestState::pending, std::string(idB)},
                                                        {RequestState::claimed, "removing"}}));
  const std::shared_ptr<SafeFolder> pending = SafeFolder::open(dir.url("ShareInbox/pending"), SafeFolder::Create::no);
  EXPECT_EQ(entries[1].created, pending->creationDate(idA).value());
  EXPECT_EQ(dir.tree(), before);
}

TEST(InboxListingTest, MissingOrLinkedFoldersListNothingAndCreateNothing) {
  test::TempDir dir;
  EXPECT_TRUE(listInbox(ShareInbox(dir.url("ShareInbox"))).empty());
  EXPECT_EQ(dir.tree(), std::vector<std::string>{});

  dir.write("elsewhere/" + std::string(idA), "");
  dir.mkdir("ShareInbox");
  // The link leads to a folder that does hold an entry, so a listing that followed it would return
  // idA instead of nothing.
  fs::create_symlink(dir / "elsewhere", dir / "ShareInbox/pending");
  fs::create_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_TRUE(listInbox(ShareInbox(dir.url("ShareInbox"))).empty());
  EXPECT_TRUE(listInbox(ShareInbox(dir.url("linked"))).empty());
}

// A fault of the machine opening or listing the inbox is thrown with its
// errno: a start-up routine must never take it for an inbox with nothing
// waiting.
TEST(InboxListingTest, AFaultOfTheMachineIsThrownNeverAnEmptyListing) {
  namespace fault = sys::fault;
  test::TempDir dir;
  const ShareInbox inbox(dir.url("ShareInbox"));
  for (const char* state : {"writing", "pending", "claimed"}) dir.mkdir(std::string("ShareInbox/") + state);
  dir.write("ShareInbox/pending/" + std::string(idA) + "/request.json", "{}");
  // Holds a plan back until "pending" has been opened, so the failing "." or readdir belongs to
  // the folder with the waiting request, not to "writing" before it.
  const fault::Point afterPending{sys::Call::openat, fault::named("pending")};
  // The plans fail each stage in turn: opening the inbox, opening a state folder, reopening it as
  // "." and reading its names. SafeFolder::entries() answers such failures with an empty list,
  // which here would hide the request.
  for (const fault::Plan& plan : std::vector<fault::Plan>{
           {.at = {sys::Call::open, fault::named("ShareInbox")}, .error = EIO},
           {.at = {sys::Call::open, fault::named("ShareInbox")}, .error = EACCES},
           {.at = {sys::Call::openat, fault::named("pending")}, .error = EMFILE},
           {.at = {sys::Call::openat, fault::named(".")}, .after = afterPending, .error = ENFILE},
           {.at = {sys::Call::readdir}, .after = afterPending, .error = EIO},
       }) {
    SCOPED_TRACE(fault::describe(plan));
    const fault::Armed armed = fault::arm(plan);
    try {
      (void)listInbox(inbox);
      ADD_FAILURE() << "listed";
    } catch (const ShareInbox::MachineFault& failure) {
      EXPECT_EQ(failure.error(), plan.error);
    }
    // Shows that the planned call was reached, so the exception did not come from some other
    // cause.
    EXPECT_EQ(armed.failures(), 1u);
  }
  // With no plan armed the same inbox gives its one request, so an empty result above would have
  // been a loss.
  EXPECT_EQ(listInbox(inbox).size(), 1u);
}

}  // namespace
}  // namespace orvane
