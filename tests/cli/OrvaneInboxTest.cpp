// The orvane-inbox contract, driven through the real executable as a separate
// process with its own HOME and XDG folders: exit statuses, what goes to
// standard output and standard error, the session of the reference main
// application and the limits given on the command line.
#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include "Platform/Json.hpp"
#include "support/Processes.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

using Result = test::Finished;

using test::lines;

// Runs orvane-inbox as a child process and compares its exit status, its two output streams and
// the files it leaves with what is expected. The fixture gives each test a fresh temporary folder
// and an environment of its own; run starts the program, inbox puts --root in front, and succeed
// also demands a clean success and hands back the one line printed. Commands of a test share
// nothing but the disk: the account record and the requests below root(), the session file below
// home and the copies in ShareSnapshots. Order therefore matters within a test, since an epoch
// must be obtained before the requests that will be claimed with it. Where age matters, --now
// shifts the clock instead of waiting.
boost::json::object jsonObject(const std::string& line) {
  std::optional<boost::json::value> value = json::parse(line);
  if (!value || !value->is_object()) {
    // The failure is recorded and an empty object returned. A later at() on it throws, which
    // GoogleTest reports as a failure of the test as well.
    ADD_FAILURE() << "not one JSON object: " << line;
    return {};
  }
  return value->get_object();
}

// Puts any text after the prefix without checking it, so the tests use it for malformed links too.
std::string linkTo(const std::string& id) { return std::string(config::linkScheme) + "://share/" + id; }

// GoogleTest builds a new fixture object for each test, so no inbox, session or changed
// environment carries over. tmp must stay declared before environment, whose initial values are
// paths inside it.
class OrvaneInboxTest : public ::testing::Test {
 protected:
  test::TempDir tmp;  // HOME, XDG_DATA_HOME, TMPDIR and the inbox of one test

  // The child's whole environment: nothing of the test runner's leaks in.
  std::map<std::string, std::string> environment{
      {"HOME", (tmp / "home").string()},
      {"XDG_DATA_HOME", (tmp / "data").string()},
      {"TMPDIR", (tmp / "tmp").string()},
      {"PATH", "/usr/bin:/bin"},
  };

  // The data folder is deliberately not made here. The usage error test later checks that it is
  // still missing.
  void SetUp() override {
    tmp.mkdir("home");
    tmp.mkdir("tmp");
  }

  // Runs orvane-inbox with `arguments` in the folder `cwd` (the temporary
  // folder by default); standard output goes to `stdoutPath` when given.
  // Standard input holds `input` (nothing by default).
  Result run(const std::vector<std::string>& arguments, const fs::path& cwd = {},
             const char* stdoutPath = nullptr, const std::string& input = {}) const {
    std::vector<std::string> argv = {ORVANE_INBOX_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The environment is set to an empty list and then filled from the map. It has to hold a list
    // before the loop can add to it through the arrow.
    test::RunOptions options{.environment = std::vector<std::string>{},
                             .directory = cwd.empty() ? tmp.path() : cwd,
                             .input = input};
    for (const auto& [name, value] : environment) options.environment->push_back(name + "=" + value);
    if (stdoutPath) options.stdoutPath = stdoutPath;
    const test::Finished finished = test::runProgram(argv, options);
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a result. The same holds in succeed.
    EXPECT_GE(finished.exitCode, 0) << finished.describe() << ": " << finished.err;
    return finished;
  }

  // Runs a command on the inbox in <tmp>/root, with the global options
  // `global` before it and `input` on its standard input.
  Result inbox(const std::vector<std::string>& command, const std::vector<std::string>& global = {},
               const std::string& input = {}) const {
    // --root comes first, then the other global options, then the command with its own arguments.
    // A test that needs another root, another folder or no root at all calls run directly.
    std::vector<std::string> arguments = {"--root", root().string()};
    arguments.insert(arguments.end(), global.begin(), global.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run(arguments, {}, nullptr, input);
  }

  fs::path root() const { return tmp / "root"; }

  // The single line printed by a successful command.
  std::string succeed(const std::vector<std::string>& command, const std::vector<std::string>& global = {},
                      const std::string& input = {}) const {
    Result result = inbox(command, global, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> printed = lines(result.out);
    // An empty line counts as one line, so "" can be a real answer, as for ticket before an
    // account is opened. If nothing was printed, the failure is recorded and "" is returned too.
    EXPECT_EQ(printed.size(), 1u) << result.out;
    return printed.empty() ? std::string() : printed.front();
  }

  std::string openAccount(const std::string& key) { return succeed({"account-opened", key}); }

  // The child gets no XDG_STATE_HOME, so the session is expected in the default state folder below
  // HOME.
  fs::path sessionFile() const { return tmp / "home/.local/state" / config::appGroup / "session"; }
};

TEST_F(OrvaneInboxTest, HelpPrintsTheUsageOfEveryCommand) {
  Result result = run({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("usage: orvane-inbox [GLOBAL OPTIONS] COMMAND [ARGUMENTS]\n"));
  for (const char* word : {"--root DIR", "--snapshots DIR", "--limit NAME=VALUE", "--now SECONDS", "write [--epoch E]",
                           "--too-large NAME BYTES", "stage SOURCE --name NAME --into DIR [--budget N]",
                           "claim ID --epoch E", "discard ID", "ticket", "account-opened KEY [--remembered E]",
                           "account-closed", "sweep", "link ID", "list", "login KEY", "logout", "receive [LINK]",
                           "info"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
  // --help after a command gives the same complete text, not one for that command.
  EXPECT_EQ(run({"write", "--help"}).out, result.out);
}

TEST_F(OrvaneInboxTest, VersionPrintsTheProjectVersion) {
  // --version wins wherever it stands: alone, between a global option and a command, or in place
  // of the key that login needs.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"},
                                                    {"--root", "r", "--version", "ticket"}, {"login", "--version"}}) {
    SCOPED_TRACE(arguments.size());
    Result result = run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string("orvane-inbox ") + ORVANE_PROJECT_VERSION + "\n");
  }
  // "r" would be a folder in the temporary folder, where the program runs. Naming it as the root
  // must not create it.
  EXPECT_FALSE(fs::exists(tmp / "r"));
}

TEST_F(OrvaneInboxTest, UsageErrorsPrintOneLineAndWhereHelpIsAndExitTwo) {
  // A well-formed identifier, so the cases that use it fail for the missing or unknown option and
  // not for the identifier.
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const struct {
    std::vector<std::string> arguments;
    // What the program repeats from its arguments is made printable, which keeps the message on
    // one line. The byte F3 becomes the replacement character EF BF BD, and the line feed and the
    // escape become \x0a and \x1b. The largest limit is the largest signed 64-bit number, so
    // 9223372036854775808 is one too many. 1e999 is too large for a double and counts as not
    // finite.
    std::string message;
  } cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--verbose", "ticket"}, "unknown option '--verbose'"},
      {{"--weeh\xf3\n\x1b[2J", "ticket"}, "unknown option '--weeh\xef\xbf\xbd\\x0a\\x1b[2J'"},
      {{"--root"}, "--root: missing argument"},
      {{"--root", ""}, "--root: empty path"},
      {{"--snapshots", "s", "ticket"}, "--snapshots needs --root"},
      {{"--limit", "maxItems", "ticket"}, "--limit: expected NAME=VALUE"},
      {{"--limit", "maxWidgets=3", "ticket"}, "--limit: unknown limit 'maxWidgets'"},
      {{"--limit", "maxItems=-1", "ticket"}, "--limit maxItems: not a whole number from 0 to 9223372036854775807"},
      {{"--limit", "maxItems=9223372036854775808", "ticket"},
       "--limit maxItems: not a whole number from 0 to 9223372036854775807"},
      {{"--limit", "maxFileBytes=1k", "ticket"}, "--limit maxFileBytes: not a whole number from 0 to 9223372036854775807"},
      {{"--limit", "maxTextLength=", "ticket"}, "--limit maxTextLength: not a whole number from 0 to 9223372036854775807"},
      {{"--now", "nan", "ticket"}, "--now: not a finite number of seconds"},
      {{"--now", "inf", "ticket"}, "--now: not a finite number of seconds"},
      {{"--now", "1e999", "ticket"}, "--now: not a finite number of seconds"},
      {{"--now", "12s", "ticket"}, "--now: not a finite number of seconds"},
      {{"ticket", "extra"}, "ticket: unexpected argument 'extra'"},
      {{"write", "--url", "not a url"}, "--url: not a URL reference"},
      {{"write", "--url"}, "--url: missing argument"},
      {{"write", "--too-large", "big.mov", "many"}, "--too-large: not a whole number"},
      {{"write", "--too-large", "big.mov"}, "--too-large: missing argument"},
      {{"write", "--file", ""}, "--file: empty path"},
      {{"write", "--text", "a", "--epoch", "x", "--epoch", "y"}, "--epoch: given more than once"},
      {{"write", "loose"}, "write: unexpected argument 'loose'"},
      {{"stage", "f", "--name", "n"}, "stage: missing --into"},
      {{"stage", "f", "--into", "d", "--name", "n", "--budget", "0x10"}, "--budget: not a whole number"},
      {{"claim", id}, "claim: missing --epoch"},
      {{"claim", "--epoch", "e"}, "claim: missing ID"},
      {{"discard"}, "discard: missing ID"},
      {{"link", id, "--epoch", "e"}, "link: unknown option '--epoch'"},
      {{"receive", "a", "b"}, "receive: unexpected argument 'b'"},
      // The account key is never shown back, not even when misplaced.
      {{"login", "alice", "s3cret"}, "login: unexpected argument"},
      {{"login", "--s3cret"}, "login: unknown option"},
      {{"account-opened", "alice", "s3cret"}, "account-opened: unexpected argument"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    Result result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvane-inbox: " + c.message + "\nTry 'orvane-inbox --help'.\n");
  }
  // Many of these cases give no --root and would fall back on the inbox below data. That the
  // folder does not exist shows that the arguments are judged before anything is created.
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST_F(OrvaneInboxTest, WriteKeepsItemsInOrderAndMakesRelativePathsAbsolute) {
  tmp.write("work/notes.txt", "twelve bytes");
  const std::string epoch = openAccount("alice");
  // Runs in the work folder, where the relative name notes.txt can be found. inbox offers no
  // choice of folder, so this goes through run.
  Result written = run({"--root", root().string(), "--now", "1700000000.5", "write", "--text", "hello", "--file",
                        "notes.txt", "--url", "https://example.org/a", "--too-large", "big.mov", "600000000",
                        "--unsupported", "thing.bin"},
                       tmp / "work");
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.err, "");
  ASSERT_EQ(lines(written.out).size(), 1u);
  const std::string id = lines(written.out)[0];
  ASSERT_TRUE(ShareInbox::isRequestId(id)) << id;
  EXPECT_EQ(test::readFile(tmp / "work/notes.txt"), "twelve bytes");  // copied, not moved

  // The claim is timed half a second after the writing. The request is stamped in November 2023,
  // so by the real clock it would be far older than ShareInbox::maxAge.
  const std::string claimed = succeed({"claim", id, "--epoch", epoch}, {"--now", "1700000001"});
  // Seconds are written as people read them, not in exponent form.
  EXPECT_NE(claimed.find("\"created\":1700000000.5,"), std::string::npos) << claimed;
  const boost::json::object request = jsonObject(claimed);
  EXPECT_EQ(request.size(), 3u);
  EXPECT_EQ(request.at("id"), boost::json::value(id));
  EXPECT_EQ(request.at("created").to_number<double>(), 1700000000.5);
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 5u) << boost::json::serialize(items);
  // No --snapshots is given, so the copies go to ShareSnapshots beside the root. The 1 is the
  // index of the file among the items, after the text.
  const fs::path copy = tmp / "ShareSnapshots" / id / "1/notes.txt";
  EXPECT_EQ(items[0], (boost::json::object{{"text", "hello"}}));
  EXPECT_EQ(items[1], (boost::json::object{{"file", copy.string()}}));
  EXPECT_EQ(items[2], (boost::json::object{{"url", "https://example.org/a"}}));
  // The size is the number given on the command line. No file named big.mov exists in this test.
  EXPECT_EQ(items[3], (boost::json::object{{"tooLarge", "big.mov"}, {"bytes", 600000000}}));
  EXPECT_EQ(items[4], (boost::json::object{{"unsupported", "thing.bin"}}));
  EXPECT_EQ(test::readFile(copy), "twelve bytes");
}

// Control characters, backslashes, blanks, emoji and ill-formed UTF-8 reach
// the kit byte for byte: what comes back is what the kit makes of the value
// (trimmed texts, ill-formed sequences repaired), never an escaped form.
TEST_F(OrvaneInboxTest, TextsAndNamesReachTheKitExactlyAsGiven) {
  const struct {
    const char* what;
    // One value is sent as a text and as two names, because they are treated differently: blanks
    // around a text are trimmed, while names keep them. Ill-formed bytes are repaired in both. In
    // the last case E9, C0 and AF each turn into one replacement character, three in all.
    std::string value;
    std::optional<std::string> text;  // the delivered text; absent: refused as blank
    std::string name;                 // the delivered name of --unsupported
  } cases[] = {
      {"LF and TAB", "line one\nline two\ttab", "line one\nline two\ttab", "line one\nline two\ttab"},
      {"CR", "one\rtwo", "one\rtwo", "one\rtwo"},
      {"ESC", "\x1b[2J clear", "\x1b[2J clear", "\x1b[2J clear"},
      {"U+0001", "\x01start", "\x01start", "\x01start"},
      {"DEL", "end\x7f", "end\x7f", "end\x7f"},
      {"backslash sequences", "alice\\x09bob \\n \\\\", "alice\\x09bob \\n \\\\", "alice\\x09bob \\n \\\\"},
      {"blank", "  \t\n", std::nullopt, "  \t\n"},
      {"line break only", "\n", std::nullopt, "\n"},
      {"surrounding blanks", " \tpadded\n", "padded", " \tpadded\n"},
      {"emoji", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
      {"ill-formed UTF-8", "caf\xe9 \xc0\xaf", "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd",
       "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"},
  };
  const std::string epoch = openAccount("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two names keep the request from being empty, so the write succeeds even when the text is
    // blank and refused.
    const std::string id = succeed({"write", "--text", c.value, "--unsupported", c.value, "--too-large", c.value, "7"});
    const boost::json::array items = jsonObject(succeed({"claim", id, "--epoch", epoch})).at("items").as_array();
    boost::json::array expected;
    // A refused text leaves no gap: the unsupported item then comes first.
    if (c.text) expected.push_back(boost::json::object{{"text", *c.text}});
    expected.push_back(boost::json::object{{"unsupported", c.name}});
    expected.push_back(boost::json::object{{"tooLarge", c.name}, {"bytes", 7}});
    EXPECT_EQ(items, expected);
  }
  // On its own, the blank text leaves nothing to send and the write fails.
  Result blank = inbox({"write", "--text", "  \t\n"});
  EXPECT_EQ(blank.exitCode, 1);
  EXPECT_EQ(blank.err, "empty\n");
}

// The account record holds the key exactly as given, so keys that differ in
// one byte (a control character against its escaped spelling) are different
// accounts with different epochs, through login and account-opened alike.
TEST_F(OrvaneInboxTest, KeysAreStoredExactlyAndKeysThatDifferNeverShareAnEpoch) {
  // Reads the record from disk instead of trusting what a command printed. The file is JSON, so
  // the key is compared after its escapes have been decoded.
  const auto storedKey = [&] {
    const boost::json::object record = jsonObject(test::readFile(root() / "account"));
    return std::string(record.at("key").as_string());
  };
  const std::pair<std::string, std::string> pairs[] = {
      {"alice\tbob", "alice\\x09bob"},
      {"line\nbreak", "line\\nbreak"},
      {"esc\x1b", "esc\\x1b"},
      {"del\x7f", "del\\x7f"},
      {"\x01", "\\x01"},
      {"key", "key "},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first);
    const std::string loggedIn = succeed({"login", first});
    EXPECT_EQ(storedKey(), first);
    const std::string other = succeed({"login", second});
    EXPECT_EQ(storedKey(), second);
    // With an escaped form stored in place of the key, both spellings would look like one account
    // and the second login would keep the first epoch.
    EXPECT_NE(other, loggedIn);

    const std::string opened = openAccount(first);
    EXPECT_EQ(storedKey(), first);
    // A remembered epoch is honoured together with its own key. Here it belongs to the first key,
    // so the second gets a new one.
    EXPECT_NE(succeed({"account-opened", second, "--remembered", opened}), opened);
    EXPECT_EQ(storedKey(), second);
  }

  // A key that is not UTF-8 cannot be held by the record: refused, and the
  // record in force stays.
  const std::string before = test::readFile(root() / "account");
  for (const char* command : {"login", "account-opened"}) {
    SCOPED_TRACE(command);
    Result refused = inbox({command, "k\xff"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(lines(refused.err).size(), 1u) << refused.err;
    // Compares the whole file, so neither the key nor the epoch may have changed.
    EXPECT_EQ(test::readFile(root() / "account"), before);
  }
}

TEST_F(OrvaneInboxTest, WriteFailuresNameTheErrorAndExitOne) {
  // A regular file that one case uses as if it were a folder. Making an inbox below it fails with
  // ENOTDIR, which is 20 on Linux.
  tmp.write("plain-file", "x");
  const struct {
    // These cases carry their own --root and limits, so they are passed to run. A blank text or a
    // missing file is a refused item and not an error in itself; the write fails because no item
    // is left. In the third case 200 bytes of text cannot fit in a manifest of 100.
    const char* what;
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {"no items", {"--root", root().string(), "write"}, "empty\n"},
      {"only refused items", {"--root", root().string(), "write", "--text", "   ", "--file", "missing.txt"}, "empty\n"},
      {"manifest over its limit",
       {"--root", root().string(), "--limit", "maxManifestBytes=100", "write", "--text", std::string(200, 'a')},
       "tooLarge\n"},
      {"inbox root below a file", {"--root", (tmp / "plain-file/inbox").string(), "write", "--text", "a"},
       "system error ENOTDIR (20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // What the failed writes leave is one empty folder. Nothing half-built stays in it, and no
  // pending folder was made.
  EXPECT_EQ(tmp.tree("root"), (std::vector<std::string>{"writing/"}));
}

TEST_F(OrvaneInboxTest, ClaimDiscardAndLinkReportWhatTheKitGives) {
  const std::string epoch = openAccount("alice");
  // Written without --epoch, the request gets the epoch of the account in force. That is why a
  // claim with the epoch from openAccount matches it.
  const std::string id = succeed({"write", "--text", "one"});

  EXPECT_EQ(succeed({"link", id}), linkTo(id));
  // What a claim that delivers nothing prints: one line naming the request
  // and the reason, and whether it still waits.
  Result wrong = inbox({"claim", id, "--epoch", "another-epoch"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "orvane-inbox: claim: " + id + ": the epoch is not the account's; it still waits\n");
  // The control character is shown as \x01, so the message stays readable and on one line. There
  // is no remark about waiting, since no request is concerned.
  Result notId = inbox({"claim", "x\x01", "--epoch", epoch});
  EXPECT_EQ(notId.exitCode, 1);
  EXPECT_EQ(notId.out, "");
  EXPECT_EQ(notId.err, "orvane-inbox: claim: x\\x01: not a request identifier\n");

  const std::string kept = succeed({"write", "--text", "two"});
  Result discarded = inbox({"discard", kept});
  EXPECT_EQ(discarded.exitCode, 0);
  EXPECT_EQ(discarded.out + discarded.err, "");
  // After a discard the claim gives the answer for a request that does not wait, not a separate
  // one for discarded requests.
  Result gone = inbox({"claim", kept, "--epoch", epoch});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "orvane-inbox: claim: " + kept + ": no such request waiting\n");
}

TEST_F(OrvaneInboxTest, AccountCommandsMoveTheEpochAndTicketShowsIt) {
  EXPECT_EQ(succeed({"ticket"}), "");
  const std::string epoch = openAccount("alice");
  // Epochs have the same form as request identifiers, so the same check serves for both.
  EXPECT_TRUE(ShareInbox::isRequestId(epoch)) << epoch;
  EXPECT_EQ(succeed({"ticket"}), epoch);
  EXPECT_EQ(succeed({"account-opened", "alice", "--remembered", epoch}), epoch);
  // Switching the key replaces the epoch even though the old one is remembered.
  EXPECT_NE(succeed({"account-opened", "bob", "--remembered", epoch}), epoch);

  succeed({"write", "--text", "pending"});
  Result closed = inbox({"account-closed"});
  EXPECT_EQ(closed.exitCode, 0);
  EXPECT_EQ(closed.out + closed.err, "");
  // Closing does not go back to the empty ticket of a new inbox. There is a new epoch, one that
  // belongs to no key, so requests of the closed account cannot match it.
  const std::string keyless = succeed({"ticket"});
  EXPECT_TRUE(ShareInbox::isRequestId(keyless));
  EXPECT_NE(keyless, epoch);
  EXPECT_EQ(tmp.tree("root/pending"), std::vector<std::string>{});

  tmp.write("plain-file", "x");
  Result absent = run({"--root", (tmp / "plain-file/inbox").string(), "account-opened", "alice"});
  EXPECT_EQ(absent.exitCode, 1);
  EXPECT_EQ(absent.out, "");
  // The failure must be explained on standard error, but without the key that was given.
  EXPECT_EQ(absent.err.find("alice"), std::string::npos);
  EXPECT_NE(absent.err, "");
}

TEST_F(OrvaneInboxTest, StagePrintsTheItemAndTheBytesUsed) {
  tmp.write("song.mp3", "0123456789");
  const boost::json::object staged =
      jsonObject(succeed({"stage", "song.mp3", "--name", "My Song.mp3", "--into", "staging"}));
  const std::string copy(staged.at("item").at("file").as_string());
  // The copy lies in a folder of its own inside staging, since the path starts with staging and
  // ends with the given name after another slash.
  EXPECT_TRUE(copy.starts_with((tmp / "staging").string() + "/")) << copy;
  EXPECT_TRUE(copy.ends_with("/My Song.mp3")) << copy;
  EXPECT_EQ(test::readFile(copy), "0123456789");
  EXPECT_EQ(staged.at("bytes"), boost::json::value(10));

  // The file has 10 bytes and the limit is 9. That still succeeds: the item states the name and
  // the true size, while the bytes used are 0 because nothing was copied.
  EXPECT_EQ(jsonObject(succeed({"stage", "song.mp3", "--name", "big.mp3", "--into", "staging"},
                               {"--limit", "maxFileBytes=9"})),
            (boost::json::object{{"item", {{"tooLarge", "big.mp3"}, {"bytes", 10}}}, {"bytes", 0}}));

  const std::vector<std::string> before = tmp.tree("staging");
  for (const std::vector<std::string>& absent :
       {std::vector<std::string>{"stage", "missing.mp3", "--name", "m.mp3", "--into", "staging"},
        std::vector<std::string>{"stage", "song.mp3", "--name", "s.mp3", "--into", "staging", "--budget", "9"}}) {
    SCOPED_TRACE(absent[1]);
    Result result = inbox(absent);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvane-inbox: nothing was staged\n");
  }
  EXPECT_EQ(tmp.tree("staging"), before);
}

TEST_F(OrvaneInboxTest, ListShowsEveryStateFolderEntryAndChangesNothing) {
  Result empty = inbox({"list"});  // no inbox yet: nothing printed, nothing made
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  EXPECT_FALSE(fs::exists(root()));

  openAccount("alice");
  const std::string id = succeed({"write", "--text", "hi"});
  // Neither this name nor the next is a request identifier. list shows what lies in the state
  // folders without judging the names.
  tmp.mkdir("root/writing/half-built");
  tmp.mkdir("root/claimed/\xff-odd");
  const std::vector<std::string> before = tmp.tree();

  // The clock is set 1000 seconds ahead, so the entries just made must show an age near 1000. The
  // tolerance of 60 allows for a slow run.
  const double now = static_cast<double>(std::time(nullptr)) + 1000;
  Result listed = inbox({"list"}, {"--now", std::to_string(now)});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> printed = lines(listed.out);
  ASSERT_EQ(printed.size(), 3u) << listed.out;
  // The order is fixed: writing, pending, claimed. The byte FF in the last name is repaired, since
  // JSON text must be valid UTF-8.
  const std::pair<const char*, std::string> expected[] = {
      {"writing", "half-built"}, {"pending", id}, {"claimed", "\xef\xbf\xbd-odd"}};
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE(printed[i]);
    const boost::json::object entry = jsonObject(printed[i]);
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry.at("state"), boost::json::value(expected[i].first));
    EXPECT_EQ(entry.at("name"), boost::json::value(expected[i].second));
    EXPECT_NEAR(entry.at("age").to_number<double>(), 1000, 60);
  }
  EXPECT_EQ(tmp.tree(), before);
}

// With descriptors limited to 4 .. 16, list and receive either give the
// waiting request or fail saying why: a listing the machine could not make
// is never an inbox with nothing waiting. (Below some limit the program
// cannot even be loaded, which depends on what the test runner leaves open.)
TEST_F(OrvaneInboxTest, AnInboxThatCannotBeListedIsNeverEmpty) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime opens descriptors of its own (maps, symbolizer) in the limited child";
#endif
  succeed({"login", "alice"});
  const std::string id = succeed({"write", "--text", "waiting"});
  int unlisted = 0;
  bool received = false;
  // Ends as soon as receive has succeeded. The request is then gone, and list would rightly print
  // nothing at the next limit.
  for (int limit = 4; limit <= 16 && !received; ++limit) {
    // list must come before receive at each limit, because a successful receive takes the request
    // away.
    for (const std::string command : {"list", "receive"}) {
      SCOPED_TRACE(command + " with at most " + std::to_string(limit) + " descriptors");
      // prlimit sets the limit and then starts the program, so this command line and its options
      // are built here instead of in run.
      const std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), "--",
                                             ORVANE_INBOX_EXECUTABLE, "--root", root().string(), command};
      test::RunOptions options{.environment = std::vector<std::string>{}, .directory = tmp.path()};
      for (const auto& [name, value] : environment) options.environment->push_back(name + "=" + value);
      const test::Finished result = test::runProgram(argv, options);
      // The program did not start: the loader had too few descriptors for the libraries. That says
      // nothing about the listing, so the limit is skipped.
      if (result.exitCode == 127 && result.err.find("error while loading shared libraries") != std::string::npos) {
        continue;
      }
      if (result.exitCode == 0) {
        EXPECT_NE(result.out.find(id), std::string::npos) << "exit 0 without the waiting request: " << result.out;
        received = received || command == "receive";
        continue;
      }
      EXPECT_EQ(result.exitCode, 1) << result.err;
      EXPECT_EQ(result.out, "");
      if (result.err.find("the inbox could not be listed") != std::string::npos) ++unlisted;
    }
  }
  // Both ends of the range must have been met. Without a failed listing and a successful receive
  // the loop would have proved nothing.
  EXPECT_GT(unlisted, 0) << "no limit stopped the listing";
  EXPECT_TRUE(received) << "no limit was enough to receive";
}

TEST_F(OrvaneInboxTest, SweepRemovesOnlyWhatIsOlderThanADay) {
  openAccount("alice");
  succeed({"write", "--text", "hi"});
  const double now = static_cast<double>(std::time(nullptr));
  // One hour ahead is well within the day, so the request must stay. The next sweep is set twice
  // maxAge ahead.
  Result early = inbox({"sweep"}, {"--now", std::to_string(now + 3600)});
  EXPECT_EQ(early.exitCode, 0);
  EXPECT_EQ(early.out + early.err, "");
  EXPECT_EQ(tmp.tree("root/pending").size(), 2u);  // <id>/ and its request.json
  EXPECT_EQ(inbox({"sweep"}, {"--now", std::to_string(now + 2 * ShareInbox::maxAge)}).exitCode, 0);
  EXPECT_EQ(tmp.tree("root/pending"), std::vector<std::string>{});
}

TEST_F(OrvaneInboxTest, FullRoundLoginWriteReceiveThenNothingMore) {
  tmp.write("clip.mp4", "moving pictures");
  const std::string epoch = succeed({"login", "alice-key"});
  ASSERT_TRUE(ShareInbox::isRequestId(epoch)) << epoch;

  const fs::path session = sessionFile();
  ASSERT_TRUE(fs::is_regular_file(session));
  // The file is for its owner to read and write, and the folder is closed to others, because the
  // session holds the key.
  EXPECT_EQ(fs::status(session).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(session.parent_path()).permissions(), fs::perms::owner_all);
  // One entry alone: the temporary file through which the session is written must not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(session.parent_path()), fs::directory_iterator()), 1);

  const std::string id = succeed({"write", "--url", "https://example.org/", "--file", "clip.mp4"});
  const boost::json::object request = jsonObject(succeed({"receive", linkTo(id)}));
  EXPECT_EQ(request.at("id"), boost::json::value(id));
  const boost::json::array& items = request.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (boost::json::object{{"url", "https://example.org/"}}));
  EXPECT_EQ(test::readFile(std::string(items[1].at("file").as_string())), "moving pictures");

  Result again = inbox({"receive", linkTo(id)});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "orvane-inbox: receive: " + id + ": no such request waiting\n");

  // Logging in again as the same user keeps the epoch and its requests.
  EXPECT_EQ(succeed({"login", "alice-key"}), epoch);
  const std::string later = succeed({"write", "--text", "later"});
  EXPECT_EQ(succeed({"login", "alice-key"}), epoch);
  EXPECT_EQ(jsonObject(succeed({"receive", linkTo(later)})).at("items").at(0),
            (boost::json::object{{"text", "later"}}));
}

TEST_F(OrvaneInboxTest, ARequestWrittenUnderAnotherEpochIsNotReceived) {
  const std::string aliceEpoch = succeed({"login", "alice"});
  const std::string forAlice = succeed({"write", "--text", "for alice"});
  // The epoch has the right form but belongs to no account here. The write accepts it, and the
  // request is judged when it is received.
  const std::string stamped = succeed({"write", "--epoch", "0a0a0a0a-0b0b-4c0c-8d0d-0e0e0e0e0e0e", "--text", "x"});
  // Compare a claim given a wrong epoch, which leaves the request waiting. Here the session's
  // epoch is right and the request's is not, so the request can no longer be delivered and is
  // destroyed.
  Result foreign = inbox({"receive", linkTo(stamped)});
  EXPECT_EQ(foreign.exitCode, 1);
  EXPECT_EQ(foreign.err, "orvane-inbox: receive: " + stamped + ": written under another epoch, destroyed\n");

  EXPECT_NE(succeed({"login", "bob"}), aliceEpoch);
  // Switching to another account does not keep the older request from being named in a link. It is
  // the epoch check that stops it from reaching bob.
  Result switched = inbox({"receive", linkTo(forAlice)});
  EXPECT_EQ(switched.exitCode, 1);
  EXPECT_EQ(switched.out, "");
  EXPECT_EQ(switched.err, "orvane-inbox: receive: " + forAlice + ": written under another epoch, destroyed\n");
}

TEST_F(OrvaneInboxTest, ReceiveRefusesWhatIsNoLinkOrHasNoSession) {
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The link is well formed, so the refusal can come from the missing session alone.
  Result noSession = inbox({"receive", linkTo(id)});
  EXPECT_EQ(noSession.exitCode, 1);
  EXPECT_EQ(noSession.err, "orvane-inbox: receive: no session (log in first)\n");

  succeed({"login", "alice"});
  // Each link misses the form by one thing: the scheme, capital letters, a slash at the end, one
  // character too many, another word than share, or no scheme at all. The empty text also counts
  // as a link that is given and wrong. It must not be taken for receive without a link, which
  // claims everything that waits.
  for (const std::string& link :
       {std::string("other-scheme://share/") + id, linkTo("0F0E0D0C-0B0A-4908-8706-050403020100"),
        linkTo(id) + "/", linkTo(id + "0"), std::string(config::linkScheme) + "://open/" + id, id, std::string()}) {
    SCOPED_TRACE(link);
    Result result = inbox({"receive", link});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "orvane-inbox: receive: not a link to a request\n");
  }
}

// A login killed between writing its temporary session file and the rename
// leaves "session.<id>" with the key in it; a later login removes it once it
// is more than a minute old, never earlier (it may be a login running now).
TEST_F(OrvaneInboxTest, LoginRemovesSessionTemporariesLeftAMinuteAgo) {
  succeed({"login", "alice"});
  const fs::path abandoned = sessionFile().parent_path() / "session.0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  // tmp.write takes a path relative to the temporary folder, so the absolute path is converted.
  // The file is dated by the real clock, and the two logins below move their own time 30 and 120
  // seconds past it.
  tmp.write(abandoned.lexically_relative(tmp.path()).string(), R"({"key":"alice","epoch":"e"})");
  const double now = static_cast<double>(std::time(nullptr));

  succeed({"login", "alice"}, {"--now", std::to_string(now + 30)});
  EXPECT_TRUE(fs::exists(abandoned));
  succeed({"login", "alice"}, {"--now", std::to_string(now + 120)});
  EXPECT_FALSE(fs::exists(abandoned));
  // The session itself remains, and neither login left a temporary of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessionFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(OrvaneInboxTest, LogoutClosesTheAccountAndForgetsTheSession) {
  const std::string epoch = succeed({"login", "alice"});
  const std::string id = succeed({"write", "--text", "hi"});
  Result out = inbox({"logout"});
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.out + out.err, "");
  EXPECT_FALSE(fs::exists(sessionFile()));
  EXPECT_NE(succeed({"ticket"}), epoch);
  EXPECT_EQ(inbox({"receive", linkTo(id)}).err, "orvane-inbox: receive: no session (log in first)\n");
  // The same key gets a new epoch after a logout, unlike a second login without one. Requests from
  // before the logout stay out of reach.
  EXPECT_NE(succeed({"login", "alice"}), epoch);
}

// A session file that cannot be removed (its folder read-only) keeps the
// key on disk: the logout failed, and says so.
TEST_F(OrvaneInboxTest, ALogoutThatCannotRemoveTheSessionExitsOne) {
  succeed({"login", "alice"});
  const std::string folder = sessionFile().parent_path().string();
  // Mounting the folder on itself makes it a mount of its own, which can be made read-only without
  // touching the rest of the disk. This needs privileges, so the test is skipped where it is
  // refused. Unlike permission bits, a read-only mount also stops a privileged user.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  // A second call is needed because Linux does not apply the read-only flag when a bind mount is
  // first made.
  const int remounted = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  // The result is kept and checked after the unmount. An assertion that ended the test earlier
  // would leave the mount in place while the temporary folder is being removed.
  Result out = remounted == 0 ? inbox({"logout"}) : Result{};
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_EQ(remounted, 0) << std::strerror(errno);
  EXPECT_TRUE(fs::exists(sessionFile()));
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "orvane-inbox: logout: the session could not be removed\n");
}

// An inbox on a disk that takes no change (mounted read-only): logout and
// account-closed say the account stays open; logout still forgets the
// session, which holds the key.
TEST_F(OrvaneInboxTest, AnAccountThatStaysOpenFailsLogoutAndAccountClosed) {
  const std::string epoch = succeed({"login", "alice"});
  const std::string folder = root().string();
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  const int remounted = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  // account-closed runs before logout, which still removes the session although it fails.
  const Result closed = remounted == 0 ? inbox({"account-closed"}) : Result{};
  const Result out = remounted == 0 ? inbox({"logout"}) : Result{};
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_EQ(remounted, 0) << std::strerror(errno);
  EXPECT_EQ(closed.exitCode, 1);
  // EROFS is 30 on Linux.
  EXPECT_EQ(closed.err, "orvane-inbox: account-closed: the account stays open: system error EROFS (30)\n");
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.err, "orvane-inbox: logout: the account stays open: system error EROFS (30)\n");
  EXPECT_FALSE(fs::exists(sessionFile()));
  // The disk can be written again at this point, and the ticket still shows the old epoch, as both
  // messages said.
  EXPECT_EQ(succeed({"ticket"}), epoch);
}

// "-" reads the key from standard input: one line, its line feed not part of
// the key (a key that is itself "-" is given that way too). Both ways name
// the same account.
TEST_F(OrvaneInboxTest, AKeyIsTakenFromStandardInputForADash) {
  const std::string epoch = succeed({"login", "alice key"});
  EXPECT_EQ(succeed({"login", "-"}, {}, "alice key\nignored second line\n"), epoch);
  EXPECT_EQ(succeed({"login", "-"}, {}, "alice key"), epoch);  // no line feed at the end
  EXPECT_EQ(succeed({"account-opened", "-", "--remembered", epoch}, {}, "alice key\n"), epoch);
  // The carriage return stays in the key, so this is another account and the remembered epoch does
  // not apply to it.
  const std::string withReturn = succeed({"account-opened", "-", "--remembered", epoch}, {}, "alice key\r\n");
  EXPECT_NE(withReturn, epoch);  // only the line feed ends the line

  // The argument asks for standard input, and the line read there is the key "-" itself.
  const std::string dash = succeed({"login", "-"}, {}, "-\n");
  EXPECT_EQ(std::string(jsonObject(test::readFile(root() / "account")).at("key").as_string()), "-");
  // The "--" ends the options but does not make the dash literal: the key still comes from
  // standard input.
  EXPECT_EQ(succeed({"login", "--", "-"}, {}, "-\n"), dash);

  succeed({"account-opened", "-"}, {}, "\n");  // an empty line is the empty key
  EXPECT_EQ(std::string(jsonObject(test::readFile(root() / "account")).at("key").as_string()), "");
  for (const char* command : {"login", "account-opened"}) {
    SCOPED_TRACE(command);
    const std::string before = test::readFile(root() / "account");
    // No input at all differs from an empty line. The line gives the empty key, while no input is
    // an error that leaves the record as it was.
    Result none = inbox({command, "-"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("orvane-inbox: " + std::string(command) + ": no key on standard input"))
        << none.err;
    EXPECT_EQ(test::readFile(root() / "account"), before);
  }
}

TEST_F(OrvaneInboxTest, TheKeyIsNeverPrinted) {
  const std::string key = "correct-horse-battery-staple";
  // The commands run in this order on one inbox, so list, ticket and logout find an account opened
  // with the key and could give it away. Failing commands are included because error messages
  // often repeat arguments.
  const struct {
    std::vector<std::string> command;
    std::string input;
    int exitCode;
  } cases[] = {
      {{"login", key}, "", 0},
      {{"login", "-"}, key + "\n", 0},
      {{"account-opened", key}, "", 0},
      {{"account-opened", "-", "--remembered", "e"}, key, 0},
      {{"list"}, "", 0},
      {{"ticket"}, "", 0},
      {{"logout"}, "", 0},
      {{"login", key, "extra"}, "", 2},
      // A global option missing its value takes the command's name, and the
      // key stands where the command should.
      {{"--snapshots", "login", key}, "", 2},
      {{"--snapshots", "account-opened", key}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + c.command.back());
    Result result = inbox(c.command, {}, c.input);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out.find(key), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(key), std::string::npos) << result.err;
  }
}

TEST_F(OrvaneInboxTest, LimitsFromTheCommandLineReachTheKitAtTheirBoundaries) {
  tmp.writeSized("five", 5);
  tmp.writeSized("six", 6);
  const std::string url20 = "https://e.org/" + std::string(6, 'a');  // 20 bytes
  const struct {
    const char* limit;
    std::vector<std::string> items;
    // The cases stand at the limit and one step past it. With maxURLLength=20 the address of 21
    // bytes is dropped. maxTextLength counts all texts together: "abc" uses up the 3, so "d" is
    // dropped, while the URL is not counted. A file over maxFileBytes is still reported as
    // tooLarge, but one over the total is left out: 5 + 6 is more than 10, and the later 5 fits
    // exactly.
    std::vector<std::string> kinds;  // the member that names each delivered item
  } cases[] = {
      {"maxItems=2", {"--text", "a", "--text", "b", "--text", "c"}, {"text", "text"}},
      {"maxItems=0", {"--text", "a"}, {}},
      {"maxURLLength=20", {"--url", url20, "--url", url20 + "b", "--text", "t"}, {"url", "text"}},
      {"maxTextLength=3", {"--text", "abc", "--text", "d", "--url", url20}, {"text", "url"}},
      {"maxFileBytes=5", {"--file", "five", "--file", "six"}, {"file", "tooLarge"}},
      {"maxTotalBytes=10", {"--file", "five", "--file", "six", "--file", "five"}, {"file", "file"}},
      {"maxItems=9223372036854775807", {"--text", "a"}, {"text"}},
  };
  const std::string epoch = openAccount("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> write = {"write"};
    write.insert(write.end(), c.items.begin(), c.items.end());
    Result written = inbox(write, {"--limit", c.limit});
    // No expected kinds means that the limit left no item, so the write itself must fail and there
    // is nothing to claim.
    if (c.kinds.empty()) {
      EXPECT_EQ(written.exitCode, 1);
      EXPECT_EQ(written.err, "empty\n");
      continue;
    }
    ASSERT_EQ(written.exitCode, 0) << written.err;
    const boost::json::object request =
        jsonObject(succeed({"claim", lines(written.out).at(0), "--epoch", epoch}));
    std::vector<std::string> kinds;
    for (const boost::json::value& item : request.at("items").as_array()) {
      // Takes the first member of each item, so this depends on tooLarge being printed before
      // bytes.
      kinds.emplace_back(item.as_object().begin()->key());
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST_F(OrvaneInboxTest, TheInboxOfThisInstallationIsUsedWithoutRoot) {
  const std::string id = [&] {
    Result written = run({"write", "--text", "shared"});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    return lines(written.out).at(0);
  }();
  EXPECT_TRUE(fs::is_directory(tmp / "data" / config::appGroup / "ShareInbox/pending" / id));

  // Both variables have to go, since the data folder can be found from either. The map belongs to
  // this test's fixture, so the environment of the test program is not touched.
  environment.erase("HOME");
  environment.erase("XDG_DATA_HOME");
  Result none = run({"ticket"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("orvane-inbox: this installation has no inbox")) << none.err;
  // --root supplies the inbox, but login also needs a place for its session, and without HOME
  // there is none.
  Result noState = run({"--root", root().string(), "login", "alice"});
  EXPECT_EQ(noState.exitCode, 1);
  EXPECT_TRUE(noState.err.starts_with("orvane-inbox: no state folder")) << noState.err;
}

// What an application must agree on with this build, and where it keeps its
// inbox and copies; with no group container the folders are null and the
// command still answers.
TEST_F(OrvaneInboxTest, InfoPrintsTheBuildsIdentityAndItsFolders) {
  // The line is compared as text and not as parsed JSON, so the order of the members is part of
  // the contract.
  const std::string identity = std::string("{\"linkScheme\":\"") + config::linkScheme + "\",\"appGroup\":\"" +
                               config::appGroup + "\",";
  const std::string container = (tmp / "data").string() + "/" + config::appGroup;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool withContainer;
    std::string folders;
  };
  const std::vector<Case> cases{
      {"this installation", {"info"}, true,
       "\"inboxRoot\":\"" + container + "/ShareInbox\",\"snapshots\":\"" + container +
           "/tmp/orvane-inbox/ShareSnapshots\"}"},
      {"--root and --snapshots", {"--root", "r", "--snapshots", "s", "info"}, true,
       "\"inboxRoot\":\"" + (tmp / "r").string() + "\",\"snapshots\":\"" + (tmp / "s").string() + "\"}"},
      {"no group container", {"info"}, false, "\"inboxRoot\":null,\"snapshots\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables stay erased for the cases that follow, so the case without a container has to
    // be the last.
    if (!c.withContainer) {
      environment.erase("HOME");
      environment.erase("XDG_DATA_HOME");
    }
    Result result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, identity + c.folders + "\n");
  }
}

TEST_F(OrvaneInboxTest, AFailedStandardOutputIsReportedNotIgnored) {
  // Linux lets /dev/full be opened but fails writes to it with "no space left", which makes the
  // output fail without filling a disk.
  Result result = run({"--root", root().string(), "ticket"}, {}, "/dev/full");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "orvane-inbox: standard output could not be written\n");
}

// Without a link, receive is a main application's start-up routine: it
// claims every request waiting in "pending" or "claimed" (one that an ended
// claim left there is taken over) and prints each delivered one; the others
// get their reason line. It fails only while a request still waits.
TEST_F(OrvaneInboxTest, ReceiveWithoutALinkClaimsEveryRequestWaiting) {
  succeed({"login", "alice"});
  const std::string first = succeed({"write", "--text", "first"});
  const std::string left = succeed({"write", "--text", "left by an ended claim"});
  const std::string foreign = succeed({"write", "--epoch", "0a0a0a0a-0b0b-4c0c-8d0d-0e0e0e0e0e0e", "--text", "x"});
  const std::string held = succeed({"write", "--text", "held"});
  tmp.mkdir("root/claimed");
  // Moving the folder by hand puts the request where a claim that ended halfway would leave it.
  fs::rename(root() / "pending" / left, root() / "claimed" / left);
  tmp.mkdir("root/writing/0f0e0d0c-0b0a-4908-8706-050403020100");
  // The lock on the request's folder stands for a claim still running in another process. It is
  // held until the descriptor is closed, and O_CLOEXEC keeps it from being inherited by the
  // programs started here.
  const int lock = ::open((root() / "pending" / held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  Result result = inbox({"receive"});
  // The held request is the cause of the 1. The destroyed one has its reason line too, but it no
  // longer waits.
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> texts;
  for (const std::string& line : lines(result.out)) {
    texts.push_back(std::string(jsonObject(line).at("items").at(0).at("text").as_string()));
  }
  // The order in which the requests are taken is not part of the contract, so outputs and reasons
  // are sorted before they are compared.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "left by an ended claim"}));
  std::vector<std::string> reasons = lines(result.err);
  std::sort(reasons.begin(), reasons.end());
  std::vector<std::string> expected = {"orvane-inbox: receive: " + foreign + ": written under another epoch, destroyed",
                                       "orvane-inbox: receive: " + held + ": held by a running claim; it still waits"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reasons, expected);

  ::close(lock);
  Result again = inbox({"receive"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err, "");
  // The whole output is parsed as one object, so a second delivery printed beside this one would
  // fail here.
  EXPECT_EQ(jsonObject(again.out).at("id"), boost::json::value(held));
  EXPECT_EQ(inbox({"receive"}).out, "");
  EXPECT_TRUE(tmp.tree("root/pending").empty());
  EXPECT_TRUE(tmp.tree("root/claimed").empty());
  EXPECT_FALSE(tmp.tree("root/writing").empty()) << "a request being written is not waiting";
}

// A delivery cannot be taken back: when standard output fails after it, the
// request is gone from the inbox all the same, the copies stay in the
// snapshots folder, and one line names both; the exit status is 1.
TEST_F(OrvaneInboxTest, AClaimWhoseOutputFailsNamesTheCopiesItLeaves) {
  tmp.write("song.mp3", "sound");
  const std::string epoch = succeed({"login", "alice"});
  for (const bool withLink : {true, false}) {
    SCOPED_TRACE(withLink ? "claim" : "receive");
    // Each round writes a new request, because the one before is gone although its output failed.
    // claim is given the epoch, while receive takes it from the session that login saved.
    const std::string id = succeed({"write", "--file", "song.mp3"});
    const std::vector<std::string> command =
        withLink ? std::vector<std::string>{"claim", id, "--epoch", epoch} : std::vector<std::string>{"receive"};
    std::vector<std::string> arguments = {"--root", root().string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    Result result = run(arguments, {}, "/dev/full");
    EXPECT_EQ(result.exitCode, 1);
    const fs::path copies = tmp / "ShareSnapshots" / id;
    EXPECT_EQ(result.err, "orvane-inbox: " + command[0] + ": " + id +
                              ": delivered, but standard output could not be written; its copies stay in " +
                              copies.string() + "\n");
    // The message is of use only if the copy it points to is complete, so its content is read
    // back.
    EXPECT_EQ(test::readFile(copies / "0/song.mp3"), "sound");
    EXPECT_TRUE(tmp.tree("root/pending").empty());
  }
}

// A published request whose identifier cannot be printed would wait unseen
// and invite a retry that makes it twice: it is discarded before the exit.
TEST_F(OrvaneInboxTest, AWriteThatCannotPrintItsIdentifierDiscardsItsRequest) {
  (void)openAccount("K");
  Result result = run({"--root", root().string(), "write", "--text", "hi"}, {}, "/dev/full");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.err.starts_with("orvane-inbox: write: standard output could not be written; the request was "
                                     "discarded\n"))
      << result.err;
  // Neither folder may keep anything: the request was already published when the printing failed,
  // so it has to be taken out again.
  EXPECT_TRUE(tmp.tree("root/pending").empty());
  EXPECT_TRUE(tmp.tree("root/writing").empty());
}

}  // namespace
}  // namespace orvane
