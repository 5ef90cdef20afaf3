// orvane-share's command line: what each argument becomes, and the one-line
// reason for every argument that cannot be shared.
#include "Host/CommandLine.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace orvane::host {
namespace {

namespace fs = std::filesystem;
using Kind = Attachment::Kind;

// Each test gets its own temporary folder as the working folder, because relative arguments
// resolve against it. The working folder and the environment belong to the whole process, so tests
// built on this fixture must not run concurrently in one process.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO's own file system only: no module of the machine decides.
    ::setenv("GIO_USE_VFS", "local", 1);
    // Both files exist on purpose. The space exercises percent-decoding of file URLs, and the
    // colon shows that an existing file does not win over a scheme: bare "a:b.wav" is expected to
    // be a link, while "./a:b.wav" is the file.
    dir.write("Song one.wav", "RIFF");
    dir.write("a:b.wav", "RIFF");
    fs::current_path(dir.path());
  }
  // Runs before the members are destroyed, so the process has already left the temporary folder
  // when `dir` goes away.
  void TearDown() override { fs::current_path(previous); }

  // The views borrow from `arguments`, usually a temporary that dies at the end of the caller's
  // statement. Callers read the result after that, so it must own its text.
  std::variant<Invocation, std::string> parse(const std::vector<std::string>& arguments) {
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    return parseCommandLine(views);
  }

  // Initialized at construction, before SetUp changes the folder; assigning it later would save
  // the temporary folder instead.
  fs::path previous = fs::current_path();
  test::TempDir dir;
};

TEST_F(CommandLineTest, EachArgumentIsAFileALinkOrALocationWithoutAFile) {
  const std::string here = dir.path().string();
  struct Case {
    std::string argument;
    Attachment expected;
  };
  // Paths are made absolute but not normalized, so "./a:b.wav" keeps its "/./". In links, an
  // existing escape stays ("%20" is not escaped twice), a stray "%" becomes "%25", and only the
  // first "#" stays a separator: "#a#b" gives "#a%23b".
  const std::vector<Case> cases{
      {"Song one.wav", {Kind::file, here + "/Song one.wav"}},
      {here + "/Song one.wav", {Kind::file, here + "/Song one.wav"}},
      {"./a:b.wav", {Kind::file, here + "/./a:b.wav"}},
      {"file://" + here + "/Song%20one.wav", {Kind::file, here + "/Song one.wav"}},
      {"file://localhost" + here + "/Song%20one.wav", {Kind::file, here + "/Song one.wav"}},
      // Another machine's file, never the local file of that path.
      {"file://evil.example.com" + here + "/Song%20one.wav", {Kind::unsupported, "Song one.wav"}},
      {"https://example.com/page", {Kind::url, "https://example.com/page"}},
      {"https://example.com/a b", {Kind::url, "https://example.com/a%20b"}},
      {"https://de.wikipedia.org/wiki/Köln", {Kind::url, "https://de.wikipedia.org/wiki/K%C3%B6ln"}},
      {"https://example.com/a%20b?q=1#top", {Kind::url, "https://example.com/a%20b?q=1#top"}},
      {"https://example.com/100%", {Kind::url, "https://example.com/100%25"}},
      {"https://example.com/{x}|\"y\"#a#b", {Kind::url, "https://example.com/%7Bx%7D%7C%22y%22#a%23b"}},
      {"HTTPS://example.com/", {Kind::url, "HTTPS://example.com/"}},
      {"mailto:someone@example.com", {Kind::url, "mailto:someone@example.com"}},
      {"a:b.wav", {Kind::url, "a:b.wav"}},
      // Locations of the desktop's virtual file system are files, never
      // links; without a local file they are unsupported under their name.
      {"sftp://host.example/music/Song%20two.wav", {Kind::unsupported, "Song two.wav"}},
      {"smb://server/share/Clip.mp4", {Kind::unsupported, "Clip.mp4"}},
      {"trash:///Old%20take.wav", {Kind::unsupported, "Old take.wav"}},
      {"mtp://phone/Recordings/Memo 1.m4a", {Kind::unsupported, "Memo 1.m4a"}},
      {"trash:///", {Kind::unsupported, "trash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto parsed = parse({c.argument});
    // The streamed std::get is evaluated only on failure, when the variant holds the reason; on
    // success it would throw.
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Invocation>(parsed).attachments, std::vector<Attachment>{c.expected});
  }
}

TEST_F(CommandLineTest, ArgumentsThatCannotBeSharedGiveOneLineNamingThem) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  // One bad argument rejects the whole command line, even after a valid "Song one.wav". Control
  // characters are shown as escapes, so a line break becomes the four characters \x0a and the
  // reason stays on one line.
  const std::vector<Case> cases{
      {{"typo-report.pdf"}, "no such file: typo-report.pdf"},
      {{"example.com/page"}, "no such file: example.com/page"},
      {{"Song one.wav", "missing\nline.wav"}, "no such file: missing\\x0aline.wav"},
      {{"file:///no/such/file.wav"}, "no such file: file:///no/such/file.wav"},
      {{"file:relative.wav"}, "not a file URL with an absolute path: file:relative.wav"},
      {{"https://[broken/"}, "not a valid link: https://[broken/"},
      {{""}, "an empty ATTACHMENT"},
      {{"--bogus\x1b[2J"}, "unknown option --bogus\\x1b[2J"},
      {{"--text"}, "--text needs a value"},
      {{"--comment", "\xff"}, "--comment is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto parsed = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), c.reason);
  }
}

// A system whose working folder holds every relative path asked about, and
// whose absolute path for it is `absolute` followed by the path (as given
// when `absolute` is empty: the working folder has no path).
class RelativeWorld final : public CommandLineWorld {
 public:
  explicit RelativeWorld(std::string absolute) : absolute_(std::move(absolute)) {}
  int entryError(const std::string& path) override {
    if (!path.starts_with('/')) return 0;
    return path.size() > 4095 ? ENAMETOOLONG : ENOENT;
  }
  std::string absolutePath(std::string_view path) override {
    return absolute_.empty() ? std::string(path) : absolute_ + std::string(path);
  }
  bool servesAsFiles(const std::string&) override { return false; }
  Location location(const std::string&) override { return {}; }
  std::variant<std::string, std::string> standardInput() override {
    return std::variant<std::string, std::string>(std::in_place_index<0>);
  }

 private:
  std::string absolute_;
};

// The file is read by its absolute path: a relative path is refused when that
// path leads nowhere, never taken for the file of the same name at the root.
TEST_F(CommandLineTest, ARelativePathIsSharedOnlyWhenItsAbsolutePathLeadsToTheFile) {
  RelativeWorld noWorkingPath("");
  auto parsed = parseArguments({"Song.wav"}, noWorkingPath);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "cannot reach Song.wav: the working folder has no path");

  RelativeWorld deep("/" + std::string(5000, 'd') + "/");
  parsed = parseArguments({"Song.wav"}, deep);
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_EQ(std::get<std::string>(parsed), "cannot reach Song.wav: File name too long");
}

TEST_F(CommandLineTest, OptionsAndTheOrderOfAttachments) {
  auto parsed = parse({"--version", "--no-sheet", "--comment", "hi", "--text", "one", "--", "--help"});
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));  // "--help" after "--" is a path
  EXPECT_EQ(std::get<std::string>(parsed), "no such file: --help");

  // The same arguments now succeed because the path exists; an empty file is enough.
  dir.write("--help", "");
  parsed = parse({"--version", "--no-sheet", "--comment", "hi", "--text", "one", "--", "--help"});
  ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
  const Invocation& invocation = std::get<Invocation>(parsed);
  EXPECT_TRUE(invocation.version);
  EXPECT_FALSE(invocation.help);
  EXPECT_FALSE(invocation.sheet);
  EXPECT_EQ(invocation.comments, std::vector<std::string>{"hi"});
  // Attachments keep command-line order across kinds, text before file here, while the comment is
  // collected separately.
  EXPECT_EQ(invocation.attachments,
            (std::vector<Attachment>{{Kind::text, "one"}, {Kind::file, dir.path().string() + "/--help"}}));
}

}  // namespace
}  // namespace orvane::host
