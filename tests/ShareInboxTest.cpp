/*
 * Checks the parts of ShareInbox that turn values into other values: limits, folder locations,
 * links and identifiers, and file names. Most tests run a table in a loop under SCOPED_TRACE, so a
 * failure names its row. The shared() tests touch the disk, and they do so through a FileManager
 * whose environment points into a temporary folder. The link tests feed link() into requestId()
 * and back, and rest on the same rule as isRequestId(): an identifier counts in its lower-case
 * canonical text alone.
 */
#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/FileManager.hpp>
#include "FreshIdentifier.hpp"
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace orvane {
namespace {

using Limits = ShareInbox::Limits;

// Counts pieces, not bytes: 100 times a two-byte character is 200 bytes. A count of zero or less
// gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The defaults are pinned as literals, so changing one in the library means changing it here too.
TEST(ShareInboxLimitsTest, DefaultsEqualStandardAndEveryFieldCounts) {
  EXPECT_EQ(Limits{}, Limits::standard);
  EXPECT_EQ(Limits::standard.maxItems, 20);
  EXPECT_EQ(Limits::standard.maxTextLength, 100000);
  EXPECT_EQ(Limits::standard.maxURLLength, 8192);
  EXPECT_EQ(Limits::standard.maxFileBytes, 524288000);
  EXPECT_EQ(Limits::standard.maxTotalBytes, 2147483648);
  EXPECT_EQ(Limits::standard.maxManifestBytes, 1048576);

  // Pointers to members run the same checks on each listed field. A field added to Limits is not
  // covered until it is added here as well.
  const std::pair<const char*, std::int64_t Limits::*> fields[] = {
      {"maxItems", &Limits::maxItems},           {"maxTextLength", &Limits::maxTextLength},
      {"maxURLLength", &Limits::maxURLLength},   {"maxFileBytes", &Limits::maxFileBytes},
      {"maxTotalBytes", &Limits::maxTotalBytes}, {"maxManifestBytes", &Limits::maxManifestBytes},
  };
  for (const auto& [name, field] : fields) {
    SCOPED_TRACE(name);
    // A difference of one in a single field must make the whole value unequal, which fails if the
    // comparison leaves that field out.
    Limits changed;
    changed.*field += 1;
    EXPECT_NE(changed, Limits::standard);

    // The other fields keep their defaults, so the exception can come from this field alone. Zero
    // is the boundary: -1 is refused, 0 is a legal limit.
    Limits negative;
    negative.*field = -1;
    EXPECT_THROW(ShareInbox(Url::fileUrl("/a/ShareInbox", true), std::nullopt, negative), std::invalid_argument);
    negative.*field = 0;
    EXPECT_NO_THROW(ShareInbox(Url::fileUrl("/a/ShareInbox", true), std::nullopt, negative));
  }
}

// With no snapshots folder given, it is derived from the parent of the root: /a/b/ShareInbox gives
// /a/b/ShareSnapshots. The root keeps the directory flag it was given, while the derived folder is
// a directory URL in both rounds.
TEST(ShareInboxTest, InitKeepsValuesAndPutsSnapshotsBesideTheRoot) {
  for (bool isDirectory : {true, false}) {
    SCOPED_TRACE(isDirectory);
    const ShareInbox inbox(Url::fileUrl("/a/b/ShareInbox", isDirectory));
    EXPECT_EQ(inbox.root(), Url::fileUrl("/a/b/ShareInbox", isDirectory));
    EXPECT_EQ(inbox.snapshots(), Url::fileUrl("/a/b/ShareSnapshots", true));
    EXPECT_EQ(inbox.limits(), Limits::standard);
  }

  Limits limits;
  limits.maxItems = 3;
  // A given snapshots folder is taken as it stands and need not share a parent with the root.
  const ShareInbox given(Url::fileUrl("/a/b/ShareInbox", true), Url::fileUrl("/elsewhere/snap", true), limits);
  EXPECT_EQ(given.snapshots(), Url::fileUrl("/elsewhere/snap", true));
  EXPECT_EQ(given.limits(), limits);
}

class ShareInboxSharedTest : public ::testing::Test {
 protected:
  // Leaving xdgDataHome unset is what makes shared() find no group container. The temporary folder
  // is set in both cases, so its absence cannot be the cause of an empty result.
  FileManager::Environment environment(bool withContainer) const {
    FileManager::Environment env;
    if (withContainer) env.xdgDataHome = (dir / "data").string();
    env.tmpDir = (dir / "tmp").string();
    env.uid = ::getuid();
    return env;
  }
  // Must stay in step with xdgDataHome in environment(): the container is the data home followed
  // by the group's name.
  std::string container() const { return (dir / "data").string() + "/" + std::string(ShareInbox::appGroup); }

  test::TempDir dir;
};

TEST_F(ShareInboxSharedTest, RootInTheGroupContainerSnapshotsInTheTemporaryFolder) {
  const FileManager manager(environment(true));
  const std::optional<ShareInbox> inbox = ShareInbox::shared("inbox-test", manager);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->root(), Url::fileUrl(container() + "/ShareInbox", true));
  // Here the snapshots do not lie beside the root, as they do with the constructor's default. They
  // go below the container's own tmp folder, in a folder named by the first argument.
  EXPECT_EQ(inbox->snapshots(), Url::fileUrl(container() + "/tmp/inbox-test/ShareSnapshots", true));
  EXPECT_EQ(inbox->limits(), Limits::standard);
  // Only the temporary folder itself is made; no inbox or snapshots folder.
  const std::string group(ShareInbox::appGroup);
  EXPECT_EQ(dir.tree(), (std::vector<std::string>{"data/", "data/" + group + "/", "data/" + group + "/tmp/",
                                                   "data/" + group + "/tmp/inbox-test/"}));
}

TEST_F(ShareInboxSharedTest, AbsentWithoutContainerAndNothingIsCreated) {
  const FileManager manager(environment(false));
  EXPECT_FALSE(ShareInbox::shared("inbox-test", manager));
  // Covers the temporary folder too: shared() has to give up on the missing container before it
  // makes anything.
  EXPECT_TRUE(dir.tree().empty());
}

TEST_F(ShareInboxSharedTest, AbsentWhenTheTemporaryFolderIsRefused) {
  // A regular file occupies the path where the temporary folder has to be, so the folder cannot be
  // made. The caller gets an empty optional, not an exception.
  dir.write("data/" + std::string(ShareInbox::appGroup) + "/tmp/inbox-test", "not a folder");
  const FileManager manager(environment(true));
  EXPECT_FALSE(ShareInbox::shared("inbox-test", manager));
}

TEST(ShareInboxTest, RequestIdIsTheInverseOfLinkAndRefusesEveryOtherUrl) {
  const std::string id = uuid::freshIdentifier();
  const std::string scheme(config::linkScheme);
  EXPECT_EQ(ShareInbox::requestId(ShareInbox::link(id)), id);
  // The host is written in capitals here and the next line raises just the scheme, so the
  // identifier keeps its lower case. Scheme and host are matched without regard to case; the
  // identifier is not.
  std::string upper = scheme + "://SHARE/" + id;
  std::transform(upper.begin(), upper.begin() + scheme.size(), upper.begin(), ::toupper);
  EXPECT_EQ(ShareInbox::requestId(*Url::parse(upper)), id);

  std::string upperId = id;
  std::transform(upperId.begin(), upperId.end(), upperId.begin(), ::toupper);
  const std::string others[] = {
      scheme + "://share/" + upperId,           // not the canonical text
      scheme + "://share/" + id + "/",          // trailing "/"
      scheme + "://share/" + id + "?x",         // query
      scheme + "://share/" + id + "#x",         // fragment
      scheme + "://share/x/" + id,              // another path
      scheme + "://share:1/" + id,              // port
      scheme + "://u@share/" + id,              // user
      scheme + "://%73hare/" + id,              // encoded host: longer than the link
      scheme + "://other/" + id,                // another host
      scheme + "x://share/" + id,               // another scheme
      scheme + ":/share/" + id,                 // no authority
      "file:///share/" + id,                    // a file URL
      "/share/" + id,                           // a relative reference
      scheme + "://share/" + id.substr(1),      // short
      "",
  };
  // These texts must parse as URLs first, so that the refusal is known to come from requestId()
  // and not from the parser.
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    const std::optional<Url> url = Url::parse(text);
    ASSERT_TRUE(url);
    EXPECT_FALSE(ShareInbox::requestId(*url));
  }
}

TEST(ShareInboxTest, LinkIsTheSchemeShareAndTheIdentifier) {
  const std::string id = uuid::freshIdentifier();
  const Url link = ShareInbox::link(id);
  EXPECT_EQ(link.absoluteString(), std::string(config::linkScheme) + "://share/" + id);
  EXPECT_EQ(link.scheme(), std::string(config::linkScheme));
  EXPECT_EQ(link.lastPathComponent(), id);
  // A malformed identifier throws, so link() cannot hand out a link that requestId() would then
  // refuse.
  EXPECT_THROW(ShareInbox::link("not an id"), std::invalid_argument);
}

TEST(ShareInboxTest, IsRequestIdAcceptsOnlyTheLowerCaseCanonicalForm) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  struct Case {
    std::string text;
    bool expected;
  };
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(::toupper(c)); });
  // Several refused rows have the right length of 36 bytes, so a length test alone would pass
  // them: the braces around 34 characters, the hyphen moved by one place, and the last row with 34
  // ASCII characters plus one two-byte character.
  const Case cases[] = {
      {id, true},
      {uuid::freshIdentifier(), true},
      {"00000000-0000-0000-0000-000000000000", true},
      {upper, false},
      {"123e4567-e89b-42d3-a456-42661417400A", false},
      {"", false},
      {id + "0", false},
      {id.substr(1), false},
      {id.substr(0, 35), false},
      {"{" + id.substr(1, 34) + "}", false},
      {"123e4567e89b42d3a456426614174000", false},
      {"123e456-7e89b-42d3-a456-426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456+426614174000", false},
      {"123e4567-e89b-42d3-a456-4266141740\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShareInbox::isRequestId(c.text), c.expected);
  }
}

// The order of the steps shows in the results. NULs go before leading dots: taking the dots first
// would turn ".\0.x" into "\0.x" and then ".x", which still starts with a dot. A name with nothing
// left becomes "shared-file".
TEST(ShareInboxTest, SafeFileNameFollowsTheSixSteps) {
  // Four emoji of 4 bytes and three joiners of 3 bytes make the 25. Nine of them are 225 bytes, so
  // the cut keeps eight, exactly 200.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                             "\xF0\x9F\x91\xA6";  // one character of 25 bytes
  const std::string acute = "\xCC\x81";          // U+0301 COMBINING ACUTE ACCENT
  // Three bytes long, so repairing can lengthen a name and has to come before the cut: 199 letters
  // and a broken two-byte tail become 202 bytes, and the replacement is then dropped whole.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string label;
    std::string name;
    std::string expected;
  };
  // The limit of 200 bytes includes the extension: 250 letters and ".pdf" keep 196 + 4. An
  // extension of up to 16 bytes survives (183 + 1 + 16); one of 17 is cut like plain text (190 + 1
  // + 9). Characters stay whole, so 67 of three bytes shrink to 66, which is 198 bytes. If the
  // first character alone is too big, the stem is empty, and ".pdf" then loses its dot.
  const Case cases[] = {
      {"slash and colon", "a/b:c", "a-b-c"},
      {"leading slash", "/etc/passwd", "-etc-passwd"},
      {"leading dots", "...hidden", "hidden"},
      {"dot with combining mark is one character", "." + acute + "x", "x"},
      {"NUL deleted before dots", std::string(".\0.x", 4), "x"},
      {"NUL inside", std::string("a\0b", 3), "ab"},
      {"only NULs", std::string("\0\0", 2), "shared-file"},
      {"only dots", "....", "shared-file"},
      {"empty", "", "shared-file"},
      {"inner and trailing dots kept", "a..b.", "a..b."},
      {"200 bytes unchanged", std::string(200, 'a'), std::string(200, 'a')},
      {"201 letters", std::string(201, 'a'), std::string(200, 'a')},
      {"254 bytes with .pdf", std::string(250, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
      {"16-byte extension kept", std::string(190, 'a') + "." + std::string(16, 'b'),
       std::string(183, 'a') + "." + std::string(16, 'b')},
      {"17-byte extension cut like none", std::string(190, 'a') + "." + std::string(17, 'b'),
       std::string(190, 'a') + "." + std::string(9, 'b')},
      {"trailing dot has no extension", std::string(210, 'a') + ".", std::string(200, 'a')},
      {"two-byte characters", repeat("\xC3\xA9", 100) + "x", repeat("\xC3\xA9", 100)},
      {"three-byte characters not split", repeat("\xE6\x97\xA5", 67), repeat("\xE6\x97\xA5", 66)},
      {"combining sequences not split", repeat("e" + acute, 67), repeat("e" + acute, 66)},
      {"25-byte characters", repeat(family, 9), repeat(family, 8)},
      {"multi-byte extension", std::string(250, 'a') + ".\xE6\x97\xA5\xE6\x9C\xAC",
       std::string(193, 'a') + ".\xE6\x97\xA5\xE6\x9C\xAC"},
      {"ill-formed byte repaired", "ab\xFF", "ab" + replacement},
      {"truncated sequence repaired, not split", std::string(199, 'a') + "\xE6\x97",
       std::string(199, 'a')},
      {"cut leaving only the suffix drops its dot", "a" + repeat(acute, 300) + ".pdf", "pdf"},
      {"one huge character", "a" + repeat(acute, 300), "shared-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string result = ShareInbox::safeFileName(c.name);
    EXPECT_EQ(result, c.expected);
    EXPECT_LE(result.size(), 200u);
    // front() needs a non-empty string, which the "shared-file" fallback provides.
    EXPECT_NE(result.front(), '.');
    // The explicit length of 3 keeps the NUL in the set; without it the literal would end before
    // it.
    EXPECT_EQ(result.find_first_of(std::string("/:\0", 3)), std::string::npos);
    EXPECT_NO_THROW(SafeFolder::checkName(result));
    // A second pass must change nothing, so a name that was already made safe can go through again
    // and still match the stored file.
    EXPECT_EQ(ShareInbox::safeFileName(result), result) << "not its own safe form";
  }
}

TEST(ShareInboxTest, FailureNamesItsKind) {
  // The std::string on the left makes this compare the texts; two plain character pointers would
  // compare addresses.
  EXPECT_NE(std::string(ShareInbox::Failure::empty().what()), ShareInbox::Failure::tooLarge().what());
  EXPECT_EQ(ShareInbox::Failure::empty(), ShareInbox::Failure::empty());
  EXPECT_NE(ShareInbox::Failure::empty(), ShareInbox::Failure::tooLarge());
}

}  // namespace
}  // namespace orvane
