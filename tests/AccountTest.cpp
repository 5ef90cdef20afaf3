// The account record: its format, how readers treat damage, the transitions
// of opening and closing an account, and what closing empties.
#include "Account.hpp"
#include "support/InboxFolder.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using account::AccountState;
using test::epochA;
using test::epochB;
using test::recordJson;
namespace fs = std::filesystem;

// "é" precomposed and decomposed: canonically equal, different bytes.
constexpr std::string_view composedKey = "caf\xC3\xA9";
// Five bytes above, six here: "é" is C3 A9 in the one and "e" with the combining accent CC 81 in
// the other. A comparison of bytes finds them different, so the transition row that uses both
// passes only if keys are compared by canonical equivalence.
constexpr std::string_view decomposedKey = "cafe\xCC\x81";

// A record padded with spaces inside the object to exactly `size` bytes.
std::string paddedRecord(std::string_view epoch, std::size_t size) {
  // `size` must be at least the length of the plain record: the subtraction below is unsigned, and
  // a smaller value would wrap to a huge count that makes insert throw.
  std::string json = recordJson(epoch);
  // Index 1 is just behind the opening brace, where JSON allows white space, so the result stays a
  // valid record and differs from the plain one in length alone.
  json.insert(1, size - json.size(), ' ');
  return json;
}

// The closed form must equal recordJson byte for byte, which also ties the records that other
// tests write by hand to what the encoder produces.
TEST(AccountRecordTest, EncodesCompactlyWithoutAnAbsentKey) {
  EXPECT_EQ(account::encode({std::string(epochA), std::nullopt}), recordJson(epochA));
  const std::string open = account::encode({std::string(epochA), "k\"/\n"});
  // The key holds a quote, a slash and a line break. The line break has to leave the encoder as an
  // escape, and decoding must give back the same three characters.
  EXPECT_EQ(open.find('\n'), std::string::npos);
  EXPECT_EQ(account::decode(open), (AccountState{std::string(epochA), "k\"/\n"}));
}

// A record needs a string epoch, which may be empty; the key may be missing or null, unknown
// members are skipped and order does not matter. A wrong type, a syntax error, text after the
// object or a byte that is not UTF-8 refuses the whole record instead of yielding the part that
// could be read.
TEST(AccountRecordTest, DecodesStrictly) {
  struct Case {
    std::string json;
    std::optional<AccountState> expected;
  };
  const std::string e(epochA);
  const Case cases[] = {
      {R"({"epoch":"E"})", AccountState{"E", std::nullopt}},
      {R"({"epoch":"E","key":"K"})", AccountState{"E", "K"}},
      {R"({"key":"K","epoch":"E"})", AccountState{"E", "K"}},
      {R"({"epoch":"E","key":null})", AccountState{"E", std::nullopt}},
      {R"({"epoch":"E","extra":[1,{"x":null}],"key":"K"})", AccountState{"E", "K"}},
      {R"( { "epoch" : "E\/x" } )", AccountState{"E/x", std::nullopt}},
      {R"({"epoch":""})", AccountState{"", std::nullopt}},
      {R"({"epoch":1})", std::nullopt},
      {R"({"epoch":null,"key":"K"})", std::nullopt},
      {R"({"key":"K"})", std::nullopt},
      {R"({"epoch":"E","key":5})", std::nullopt},
      {R"({"epoch":"E","key":["K"]})", std::nullopt},
      {R"(["E"])", std::nullopt},
      {R"("E")", std::nullopt},
      {R"({"epoch":"E",})", std::nullopt},
      {R"({"epoch":"E"} x)", std::nullopt},
      {"{\"epoch\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(account::decode(c.json), c.expected);
  }
}

// Adds checks that look at the files on disk directly, so a mistake shared by the kit's writer and
// reader cannot cancel itself out.
class AccountTest : public test::InboxTest {
 protected:
  // The record's state after a call, read without the kit.
  AccountState storedState() const {
    // Needs a record in place. A missing epoch or a member of the wrong type makes Boost.JSON
    // throw, which fails the test rather than passing for a closed account.
    const boost::json::object object = boost::json::parse(record()).as_object();
    AccountState state{std::string(object.at("epoch").as_string()), std::nullopt};
    if (object.contains("key")) state.key = std::string(object.at("key").as_string());
    return state;
  }

  // The root holds the record and nothing else of it (no temporary file).
  void expectOnlyRecordInRoot() const {
    // The root must exist, or the iterator throws. The dot in the prefix matters: "account" itself
    // passes, while a leftover temporary such as "account.x" fails.
    for (const fs::directory_entry& entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("account.")) << name;
    }
  }
};

// An empty `expected` stands for "no record". The rows fix the size limit, with 1024 bytes still
// read and 1025 refused, and require a regular file: a link, a folder or a fifo of that name
// counts as no record.
TEST(AccountTicketTest, ReadsTheEpochAndTreatsEveryDamagedRecordAsNone) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> make;
    std::string expected;
  };
  const std::string e(epochA);
  // The inner lambda keeps its own copy of the contents, because the table calls it long after the
  // argument of the outer one is gone.
  auto file = [](std::string contents) {
    return [contents](const test::TempDir& dir) { dir.write("ShareInbox/account", contents); };
  };
  const Case cases[] = {
      {"closed", file(recordJson(epochA)), e},
      {"open", file(recordJson(epochA, "K")), e},
      {"extra member", file(R"({"v":2,"epoch":")" + e + R"("})"), e},
      {"null key", file(R"({"epoch":")" + e + R"(","key":null})"), e},
      {"exactly 1024 bytes", file(paddedRecord(epochA, 1024)), e},
      {"1025 bytes", file(paddedRecord(epochA, 1025)), ""},
      {"epoch as number", file(R"({"epoch":7})"), ""},
      {"key as number", file(R"({"epoch":")" + e + R"(","key":7})"), ""},
      {"cut short", file(recordJson(epochA).substr(0, 20)), ""},
      {"empty", file(""), ""},
      {"symbolic link to a valid record",
       [&](const test::TempDir& dir) {
         // The target is a valid record with epochA, so an empty epoch can come only from refusing
         // the link, not from damage behind it.
         dir.write("elsewhere", recordJson(epochA));
         dir.mkdir("ShareInbox");
         fs::create_symlink(dir / "elsewhere", dir / "ShareInbox/account");
       },
       ""},
      {"folder", [](const test::TempDir& dir) { dir.mkdir("ShareInbox/account"); }, ""},
      {"fifo",
       [](const test::TempDir& dir) {
         // Opening a fifo for reading normally waits for a writer, and there is none here: a
         // reader that opened it plainly would hang the test instead of failing it.
         dir.mkdir("ShareInbox");
         // A failed ASSERT leaves only this lambda; the row then goes on without its fifo, with
         // the failure already recorded.
         ASSERT_EQ(::mkfifo((dir / "ShareInbox/account").c_str(), 0600), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir);
    // Taken after the damage is set up and compared after the read: a ticket must neither repair
    // nor remove a bad record, nor leave anything beside it.
    const auto before = dir.tree();
    EXPECT_EQ(ShareInbox(dir.url("ShareInbox"), dir.url("ShareSnapshots")).ticket().epoch, c.expected);
    EXPECT_EQ(dir.tree(), before);
  }
}

// Reading is free of side effects even on first use: without a root the ticket is the default one
// and no folder appears.
TEST_F(AccountTest, TicketWithoutRootCreatesNothing) {
  EXPECT_EQ(inbox.ticket(), ShareInbox::Ticket{});
  EXPECT_TRUE(tree("").empty());
}

// The stored epoch survives an opening only if the record is open, its key is canonically equal to
// the given one and the remembered epoch equals the stored one. It survives a closing only if the
// record is already closed. In the other rows a fresh epoch is written; for example, open(E,K)
// opened with K2 and E has the right epoch but the wrong key, so the record becomes a new epoch
// with K2.
TEST(AccountTransitionTest, OneRowPerTransition) {
  // How the call is made: accountOpened(openKey, remembered), or accountClosed() without openKey.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // record file, absent for none
    std::optional<std::string> openKey;
    // Absent, empty and another epoch all count as not remembering the stored one.
    std::optional<std::string> remembered;
    bool keeps;                         // file untouched; accountOpened returns epochA
    // Not looked at in rows that keep the file, which is why those leave it empty.
    std::optional<std::string> keyAfter;  // key of the fresh record otherwise
  };
  const std::string e(epochA);
  const std::string openE = recordJson(epochA, "K");
  const std::string closedE = recordJson(epochA);
  const Case cases[] = {
      {"open(E,K), opened(K, E)", openE, "K", e, true, {}},
      {"open(E,K), opened(canonically equal K, E)", recordJson(epochA, composedKey), std::string(decomposedKey), e,
       true, {}},
      {"open(E,K), opened(K2, E)", openE, "K2", e, false, "K2"},
      {"open(E,K), opened(K, none)", openE, "K", std::nullopt, false, "K"},
      {"open(E,K), opened(K, empty)", openE, "K", "", false, "K"},
      {"open(E,K), opened(K, other)", openE, "K", std::string(epochB), false, "K"},
      {"closed(E), opened(K, E)", closedE, "K", e, false, "K"},
      {"none, opened(K, E)", std::nullopt, "K", e, false, "K"},
      {"1025-byte record, opened(K, E)", paddedRecord(epochA, 1025), "K", e, false, "K"},
      {"closed(E), closed", closedE, std::nullopt, {}, true, {}},
      {"closed(E) with extra member, closed", R"({"epoch":")" + e + R"(","x":1})", std::nullopt, {}, true, {}},
      {"closed(E) as null key, closed", R"({"epoch":")" + e + R"(","key":null})", std::nullopt, {}, true, {}},
      {"open(E,K), closed", openE, std::nullopt, {}, false, std::nullopt},
      {"none, closed", std::nullopt, std::nullopt, {}, false, std::nullopt},
      {"1025-byte record, closed", paddedRecord(epochA, 1025), std::nullopt, {}, false, std::nullopt},
      {"epoch as number, closed", R"({"epoch":5})", std::nullopt, {}, false, std::nullopt},
      {"symbolic link, closed", std::nullopt, std::nullopt, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const ShareInbox box(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
    if (c.before) dir.write("ShareInbox/account", *c.before);
    // The link cannot be expressed in `before`, so the row is recognised by the start of its name.
    // Renaming it would drop the set-up below and turn it into a second "none, closed" row.
    const bool linked = std::string_view(c.name).starts_with("symbolic link");
    if (linked) {
      // The target is a closed record, which accountClosed would keep if it followed the link. The
      // fresh epoch expected for this row therefore shows that the link was not read.
      dir.write("target", closedE);
      dir.mkdir("ShareInbox");
      fs::create_symlink(dir / "target", dir / "ShareInbox/account");
    }
    // Stays zeroed for rows without a file; it is compared only in rows that keep one. lstat looks
    // at the entry itself and does not follow a link.
    struct stat before {};
    ::lstat((dir / "ShareInbox/account").c_str(), &before);

    std::optional<std::string> returned;
    if (c.openKey) {
      returned = box.accountOpened(*c.openKey, c.remembered);
      ASSERT_TRUE(returned.has_value());
    } else {
      box.accountClosed();
    }

    const std::string after = test::readFile(dir / "ShareInbox/account");
    if (c.keeps) {
      struct stat now {};
      ::lstat((dir / "ShareInbox/account").c_str(), &now);
      EXPECT_EQ(after, *c.before);
      // Equal bytes alone would not show that the file was left alone: a replacement by rename
      // brings a new inode, and a rewrite in place changes the modification time.
      EXPECT_EQ(now.st_ino, before.st_ino);
      EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      if (c.openKey) {
        EXPECT_EQ(returned, e);
      }
    } else {
      const boost::json::object object = boost::json::parse(after).as_object();
      const std::string epoch(object.at("epoch").as_string());
      EXPECT_TRUE(ShareInbox::isRequestId(epoch)) << epoch;
      // An epoch used again would let requests stamped before the change be claimed after it.
      EXPECT_NE(epoch, e);
      if (c.openKey) {
        EXPECT_EQ(returned, epoch);
      }
      // Nothing but the epoch and, for an opened account, the key: a closed record leaves the
      // member out rather than writing null.
      EXPECT_EQ(object.size(), c.keyAfter ? 2u : 1u);
      if (c.keyAfter) {
        EXPECT_EQ(object.at("key").as_string(), *c.keyAfter);
      }
      // The fresh record is compact, so none of the 1025-byte rows' padding has been carried over.
      EXPECT_EQ(after.find_first_of(" \n"), std::string::npos) << after;
      // What was written must also be readable by the kit's own rules, with the same epoch.
      EXPECT_EQ(box.ticket().epoch, epoch);
    }
    if (linked) {
      // The new record takes the place of the link itself; writing through it would have changed
      // the target.
      EXPECT_FALSE(fs::is_symlink(dir / "ShareInbox/account"));
      EXPECT_EQ(test::readFile(dir / "target"), closedE);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "ShareInbox")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("account.")) << entry.path();
    }
  }
}

// An opening, unlike a ticket, may create the root, so the first login needs no preparation.
TEST_F(AccountTest, AccountOpenedWithoutRootCreatesRootAndRecord) {
  const std::optional<std::string> epoch = inbox.accountOpened("K", std::nullopt);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(storedState(), (AccountState{*epoch, "K"}));
  EXPECT_EQ(inbox.ticket().epoch, *epoch);
  expectOnlyRecordInRoot();
}

// A key of 1024 bytes together with the braces, names and epoch around it exceeds the reader's
// limit of 1024 for the whole record.
TEST_F(AccountTest, KeyThatMakesTheRecordTooLongIsWrittenButReadsAsNone) {
  const std::string key(1024, 'k');
  // No epoch is returned although the file is in place, since later reads will not accept that
  // record.
  EXPECT_EQ(inbox.accountOpened(key, std::nullopt), std::nullopt);
  EXPECT_EQ(storedState().key, key);
  EXPECT_EQ(inbox.ticket().epoch, "");
  expectOnlyRecordInRoot();

  // Every later operation treats it as no record: closing replaces it.
  inbox.accountClosed();
  EXPECT_EQ(storedState().key, std::nullopt);
  EXPECT_EQ(inbox.ticket().epoch, storedState().epoch);
}

// The byte FF never occurs in UTF-8. The key is refused before the disk is touched: no root is
// created, and an open record stays even when the remembered epoch matches.
TEST_F(AccountTest, KeyThatIsNotUtf8IsRefusedAndTheRecordStays) {
  EXPECT_EQ(inbox.accountOpened("K\xff", std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(root()));

  writeRecord(recordJson(epochA, "K"));
  EXPECT_EQ(inbox.accountOpened("K\xff", std::string(epochA)), std::nullopt);
  EXPECT_EQ(record(), recordJson(epochA, "K"));
  expectOnlyRecordInRoot();
}

TEST_F(AccountTest, FailedRecordWriteKeepsThePreviousRecordAndLeavesNoTemporary) {
  using sys::fault::named;
  // The record's bytes, and the rename that puts them in place.
  for (const sys::fault::Plan& plan : {sys::fault::Plan{.at = {sys::Call::write}, .error = ENOSPC},
                                       sys::fault::Plan{.at = {sys::Call::renameat, named("account")}, .error = EXDEV}}) {
    SCOPED_TRACE(sys::fault::describe(plan));
    writeRecord(recordJson(epochA, "K"));
    sys::fault::Armed armed = sys::fault::arm(plan);
    EXPECT_EQ(inbox.accountOpened("K2", std::nullopt), std::nullopt);
    // Shows that the fault was really met; without this the test could pass on a call that was
    // never made.
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    EXPECT_EQ(record(), recordJson(epochA, "K"));
    expectOnlyRecordInRoot();
  }
}

// The record is the store's own data: a fault of the machine while reading
// it (at the open of "account" or the read after it) is never "no record".
// accountOpened changes nothing, a share's ticket fails instead of stamping
// the empty epoch, and a claim keeps the request; once the fault has passed,
// the remembered epoch and its request are there.
TEST_F(AccountTest, AFaultOfTheMachineReadingTheRecordIsNeverNoRecord) {
  namespace fault = sys::fault;
  // Serves twice: as the failing call itself, and as the `after` of the pread plans, which ties
  // those to the read that follows the opening of the record.
  const fault::Point open{sys::Call::openat, fault::named("account")};
  std::vector<fault::Plan> plans;
  for (int error : {EIO, ENOMEM, EINTR}) plans.push_back({.at = {sys::Call::pread}, .after = open, .error = error});
  // EMFILE and ENFILE concern running out of descriptors, so they belong to the open and are
  // missing from the list for the read.
  for (int error : {EIO, ENOMEM, EMFILE, ENFILE, EINTR}) plans.push_back({.at = open, .error = error});
  writeRecord(recordJson(epochA, "K"));
  placeTextRequest();
  for (const fault::Plan& plan : plans) {
    SCOPED_TRACE(fault::describe(plan));
    fault::Armed armed = fault::arm(plan);
    EXPECT_EQ(inbox.accountOpened("K", std::string(epochA)), std::nullopt);
    // Armed anew before each call, so that every operation meets the fault itself.
    armed = fault::arm(plan);
    // The form that does not throw cannot tell a fault from a missing record: both give the empty
    // epoch. Callers that must know the difference need ticketOrThrow.
    EXPECT_EQ(inbox.ticket().epoch, "");
    armed = fault::arm(plan);
    try {
      (void)inbox.ticketOrThrow();
      ADD_FAILURE() << "a ticket of no account";
    } catch (const ShareInbox::MachineFault& fault) {
      EXPECT_EQ(fault.error(), plan.error);
    }
    armed = fault::arm(plan);
    EXPECT_EQ(inbox.claim(test::requestId, epochA, test::baseTime), std::nullopt);
    EXPECT_EQ(armed.failures(), 1u);
    armed.end();
    EXPECT_EQ(record(), recordJson(epochA, "K"));
    expectOnlyRecordInRoot();
    EXPECT_TRUE(fs::exists(root() / "pending" / test::requestId));
    // The same call that failed under the fault now returns the remembered epoch, so the failure
    // has cost the user nothing.
    EXPECT_EQ(inbox.accountOpened("K", std::string(epochA)), std::string(epochA));
    EXPECT_EQ(inbox.ticketOrThrow().epoch, epochA);
  }
  // Claimed once, after the loop: the request has outlived all eight plans, three at the read and
  // five at the open.
  EXPECT_TRUE(inbox.claim(test::requestId, epochA, test::baseTime));
}

// No root, a damaged record and a link are answers about the record, not faults of the machine, so
// the throwing form returns the empty epoch for them too.
TEST_F(AccountTest, TicketOrThrowGivesTheEmptyEpochWithoutARecordOrRoot) {
  EXPECT_EQ(inbox.ticketOrThrow().epoch, "");
  EXPECT_FALSE(fs::exists(root()));
  for (const char* damaged : {"", "{\"epoch\":7}"}) {
    writeRecord(damaged);
    EXPECT_EQ(inbox.ticketOrThrow().epoch, "") << damaged;
  }
  fs::remove(root() / "account");
  // The link points to nothing. Following it would report a missing file, and refusing it reports
  // a link; both must end as no record.
  fs::create_symlink(root() / "elsewhere", root() / "account");
  EXPECT_EQ(inbox.ticketOrThrow().epoch, "");
}

TEST_F(AccountTest, RecordReplacementIsFlushedAndAFailedFlushIsNotRetried) {
  namespace fault = sys::fault;
  {
    const fault::Armed counting = fault::count({sys::Call::fdatasync});
    (void)inbox.accountOpened("K");
    EXPECT_EQ(counting.calls(), 1u);  // the temporary record
  }
  {
    // Counted on the second opening, when the root already exists, so the single flush belongs to
    // the replacement and not to creating folders.
    const fault::Armed counting = fault::count({sys::Call::fsync});
    (void)inbox.accountOpened("K2");
    EXPECT_EQ(counting.calls(), 1u);  // the root, after the rename
  }
  for (const sys::Call call : {sys::Call::fdatasync, sys::Call::fsync}) {
    SCOPED_TRACE(fault::describe(fault::Point{call}));
    writeRecord(recordJson(epochA, "K"));
    fault::Armed armed = fault::arm({.at = {call}});
    EXPECT_EQ(inbox.accountOpened("K"), std::nullopt);
    // One call means no second try. After a failed flush the system may have dropped the unwritten
    // data, and a repeated flush could then report success for bytes that never reached the disk.
    EXPECT_EQ(armed.calls(), 1u);
    armed.end();
    expectOnlyRecordInRoot();
    // Before the rename the old record stays; after it the new one is in
    // place but not known to be on stable storage, and not returned.
    if (call == sys::Call::fdatasync) {
      EXPECT_EQ(record(), recordJson(epochA, "K"));
    }
  }
}

// Requests still being written or waiting go with the account; claimed ones and the snapshots
// stay.
TEST(AccountClosedTest, EmptiesWritingAndPendingOnly) {
  // The emptying happens whether or not the record could be replaced.
  for (const bool failRecord : {false, true}) {
    SCOPED_TRACE(failRecord ? "record write fails" : "record written");
    test::TempDir dir;
    const ShareInbox box(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
    dir.write("ShareInbox/account", recordJson(epochA, "K"));
    // Both state folders get a link to this file: emptying has to remove the link and leave what
    // it points to.
    dir.write("outside", "keep");
    for (const char* state : {"writing", "pending"}) {
      dir.write(std::string("ShareInbox/") + state + "/" + std::string(test::requestId) + "/files/0/a", "abc");
      dir.write(std::string("ShareInbox/") + state + "/.hidden", "x");
      fs::create_symlink(dir / "outside", dir / (std::string("ShareInbox/") + state + "/link"));
    }
    dir.write("ShareInbox/claimed/" + std::string(test::requestId) + "/request.json", "{}");
    dir.write("ShareSnapshots/" + std::string(test::requestId) + "/0/a", "abc");
    {
      // The record's bytes.
      std::optional<sys::fault::Armed> armed;
      // Held in an optional so that only one of the two runs has the fault; the enclosing block
      // ends it before the checks.
      if (failRecord) armed.emplace(sys::fault::arm({.at = {sys::Call::write}, .error = ENOSPC}));
      box.accountClosed();
    }

    EXPECT_TRUE(dir.tree("ShareInbox/writing").empty());
    EXPECT_TRUE(dir.tree("ShareInbox/pending").empty());
    // Only the contents go; the two folders themselves remain.
    EXPECT_TRUE(fs::is_directory(dir / "ShareInbox/writing"));
    EXPECT_TRUE(fs::is_directory(dir / "ShareInbox/pending"));
    // The tree lists folders with a trailing slash and files with their size, here 2 for the bytes
    // "{}".
    EXPECT_EQ(dir.tree("ShareInbox/claimed"),
              (std::vector<std::string>{std::string(test::requestId) + "/",
                                        std::string(test::requestId) + "/request.json:2"}));
    // Three entries: the request's folder, "0" in it and the file "a".
    EXPECT_EQ(dir.tree("ShareSnapshots").size(), 3u);
    EXPECT_EQ(test::readFile(dir / "outside"), "keep");
    if (failRecord) {
      // A full disk: the open record is removed, never kept.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ShareInbox/account")));
      EXPECT_EQ(box.ticket().epoch, "");
    } else {
      EXPECT_EQ(test::readFile(dir / "ShareInbox/account").find("\"key\""), std::string::npos);
    }
  }
}

// A full disk at logout: the keyless record cannot be made (no inode for
// its temporary, no block for its bytes), so the open record is removed and
// the root flushed. A share made afterwards carries the empty epoch, and the
// next login with the remembered epoch starts a fresh one: what was shared
// while logged out never reaches the user.
TEST_F(AccountTest, ALogoutOnAFullDiskNeverLeavesTheAccountOpen) {
  namespace fault = sys::fault;
  // Matches by prefix, so it does not depend on the rest of the temporary's name, and the dot
  // keeps "account" itself out of the plan.
  const fault::Name temporary = fault::namedLike("a temporary record", [](std::string_view name) {
    return name.starts_with("account.");
  });
  // Each plan stops the keyless record at a different point: creating the temporary, writing its
  // bytes for lack of space or quota, and flushing them.
  const fault::Plan plans[] = {
      {.at = {sys::Call::openat, temporary}, .error = ENOSPC},  // no inode
      {.at = {sys::Call::write}, .error = ENOSPC},              // no block
      {.at = {sys::Call::write}, .error = EDQUOT},
      {.at = {sys::Call::fdatasync}, .error = EIO},
  };
  for (const fault::Plan& plan : plans) {
    SCOPED_TRACE(fault::describe(plan));
    writeRecord(recordJson(epochA, "K"));
    {
      const fault::Armed armed = fault::arm(plan);
      // Removing the record is a successful close as well, so the throwing form stays quiet
      // although the replacement failed.
      EXPECT_NO_THROW(inbox.accountClosedOrThrow());
      EXPECT_EQ(armed.failures(), 1u);
    }
    // symlink_status does not follow links, so even a dangling one left under this name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "account")));
    expectOnlyRecordInRoot();
    const ShareInbox::Ticket ticket = inbox.ticketOrThrow();
    EXPECT_EQ(ticket.epoch, "");
    const std::string id = inbox.write({ShareInbox::Item::text("after the logout")}, ticket, test::baseTime);
    // Had the old record survived, this key and epoch would match it and epochA would come back.
    // With no record to match, the opening has to make a new epoch.
    const std::optional<std::string> epoch = inbox.accountOpened("K", std::string(epochA));
    ASSERT_TRUE(epoch);
    EXPECT_NE(*epoch, epochA);
    // The request carries the empty epoch, so neither the new login's epoch nor the one from
    // before the logout can claim it.
    EXPECT_EQ(inbox.claim(id, *epoch, test::baseTime), std::nullopt);
    EXPECT_EQ(inbox.claim(id, epochA, test::baseTime), std::nullopt);
  }
}

// A disk that takes neither the keyless record nor the record's removal (a
// read-only or failing one): the account stays open, which the throwing
// form says with the failing call's errno, and its shares stay with it.
TEST_F(AccountTest, AnAccountThatStaysOpenIsAFailedCloseNeverASuccess) {
  namespace fault = sys::fault;
  const fault::Name temporary = fault::namedLike("a temporary record", [](std::string_view name) {
    return name.starts_with("account.");
  });
  for (const bool throwing : {true, false}) {
    SCOPED_TRACE(throwing ? "accountClosedOrThrow" : "accountClosed");
    writeRecord(recordJson(epochA, "K"));
    dir.write("ShareInbox/pending/" + std::string(test::requestId) + "/request.json", "{}");
    {
      // Both ways out are blocked: the temporary for the keyless record cannot be created, and the
      // open record cannot be unlinked.
      const fault::Armed armed =
          fault::armAll({{.at = {sys::Call::openat, temporary}, .error = EROFS},
                         {.at = {sys::Call::unlinkat, fault::named("account")}, .error = EROFS}});
      if (throwing) {
        try {
          inbox.accountClosedOrThrow();
          ADD_FAILURE() << "closed";
        } catch (const ShareInbox::MachineFault& fault) {
          EXPECT_EQ(fault.error(), EROFS);
        }
      } else {
        EXPECT_NO_THROW(inbox.accountClosed());
      }
      // Two failures show that the removal was tried after the replacement had failed, and that
      // neither was passed over.
      EXPECT_EQ(armed.failures(), 2u);
    }
    EXPECT_EQ(record(), recordJson(epochA, "K")) << "the record changed";
    // Emptying depends on the account really being closed. While the open record remains, its
    // epoch is still valid and the waiting share can still be claimed.
    EXPECT_FALSE(dir.tree("ShareInbox/pending").empty()) << "the open account's share was destroyed";
    // Cleared so that the second round rests on the share it writes itself.
    fs::remove_all(dir / "ShareInbox/pending");
  }
}

// Closing with nothing to close still writes a record with a fresh epoch, so shares made while
// logged out are stamped with that epoch rather than the empty one.
TEST_F(AccountTest, AccountClosedWithoutRootCreatesRootAndKeylessRecord) {
  inbox.accountClosed();
  EXPECT_EQ(storedState().key, std::nullopt);
  EXPECT_TRUE(ShareInbox::isRequestId(storedState().epoch));
  expectOnlyRecordInRoot();
}

}  // namespace
}  // namespace orvane
