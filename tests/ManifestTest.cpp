/*
 * Checks how a share request becomes JSON and comes back as items. On the way out, validated and
 * takeText clean or refuse an item, storedItem and storedFile turn it into a StoredItem, and
 * encode writes the StoredRequest. On the way back, read loads "request.json" from a folder and
 * decode parses it, refusing the manifest as a whole when its structure is wrong. Then items maps
 * the entries one by one, dropping a bad entry without losing its neighbours and asking a
 * FileRestorer for the URL of a stored file. Parsing is therefore strict about types and counts,
 * while paths, names, links and the text budget are judged only in items.
 */
#include "Manifest.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include "support/TempDir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane::manifest {
namespace {

using Item = ShareInbox::Item;
using Limits = ShareInbox::Limits;

// Eight bytes and two code points that count as one character, so a length or budget taken in
// bytes or code points gives a different result in the tests below.
const std::string thumbsUpMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // U+1F44D U+1F3FD: one character

// Dereferences the parse result unchecked, so the text must parse. A relative reference such as
// "a/b" does and gives a URL without a scheme.
Url url(std::string_view text) { return *Url::parse(text); }

// Both arguments are pasted in as raw JSON, so a caller can pass a version that is a string, a
// fraction or null, or items that are malformed. The created time ends in .5, which a double holds
// exactly, so a test can compare it with ==.
std::string manifestJson(std::string_view items, std::string_view version = "4") {
  return R"({"version":)" + std::string(version) + R"(,"created":1766400000.5,"epoch":"e","items":[)" +
         std::string(items) + "]}";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------
// Validation and the text budget

TEST(ManifestValidatedTest, AcceptsShortensOrRefusesEachKind) {
  // Two characters over the maximum; the expected result loses exactly the "yz".
  const std::string longText = std::string(ShareInbox::maxTextLength, 'x') + "yz";
  struct Case {
    const char* label;
    Item item;
    std::optional<Item> expected;
  };
  // An absent expectation means that the item is refused. Text is the kind that may come back
  // changed: it is repaired, trimmed and cut, and refused when nothing remains. The other kinds
  // here are returned as they came or refused.
  const Case cases[] = {
      {"file URL", Item::file(url("file:///a/b.mp3")), Item::file(url("file:///a/b.mp3"))},
      {"file URL of localhost", Item::file(url("file://localhost/a/b.mp3")),
       Item::file(url("file://localhost/a/b.mp3"))},
      {"file URL of another host", Item::file(url("file://evil.example.com/a/b.mp3")), std::nullopt},
      {"file item with web URL", Item::file(url("https://a.example/b")), std::nullopt},
      {"web link", Item::url(url("https://a.example/b")), Item::url(url("https://a.example/b"))},
      {"other scheme", Item::url(url("mailto:x@a.example")), Item::url(url("mailto:x@a.example"))},
      {"link with scheme file", Item::url(url("file:///etc/passwd")), std::nullopt},
      {"link to another host's file", Item::url(url("file://evil.example.com/etc/passwd")), std::nullopt},
      {"link without scheme", Item::url(url("a/b")), std::nullopt},
      {"text trimmed", Item::text(" \t\r\n hi there \xC2\x85\xE2\x80\xA8"), Item::text("hi there")},
      {"white space only", Item::text(" \n\t\xC2\xA0\xE3\x80\x80\xE2\x80\xA9"), std::nullopt},
      {"empty text", Item::text(""), std::nullopt},
      {"ill-formed text repaired", Item::text(" a\xFF "), Item::text("a\xEF\xBF\xBD")},
      {"cut to the type-level maximum", Item::text(longText), Item::text(std::string(ShareInbox::maxTextLength, 'x'))},
      {"tooLarge with bytes", Item::tooLarge("a.mov", 1), Item::tooLarge("a.mov", 1)},
      {"tooLarge with 0 bytes", Item::tooLarge("a.mov", 0), std::nullopt},
      {"tooLarge with negative bytes", Item::tooLarge("a.mov", -5), std::nullopt},
      {"unsupported", Item::unsupported(".hidden"), Item::unsupported(".hidden")},
      {"unsupported without name", Item::unsupported(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(validated(c.item), c.expected);
  }
}

// The order of the two steps shows in "  abc" with a budget of 3: the cut leaves "  a", trimming
// leaves "a", and only that one character is paid for, so 2 remain. Trimming first would have kept
// "abc" and left 0.
TEST(ManifestTakeTextTest, CutsToTheBudgetBeforeTrimmingAndSpendsWhatItKeeps) {
  struct Case {
    const char* label;
    std::string text;
    std::int64_t budget;
    std::optional<std::string> expected;
    std::int64_t budgetAfter;
  };
  // A budget that is zero or negative gives no text and stays as it is. In the repaired case the
  // replacement character costs one like any other: "a", U+FFFD and "b" take 3 of 5.
  const Case cases[] = {
      {"cut to budget", "abcdef", 5, "abcde", 0},
      {"budget spent", "gh", 0, std::nullopt, 0},
      {"negative budget", "gh", -3, std::nullopt, -3},
      {"spaces consume nothing", " \n \t", 5, std::nullopt, 5},
      {"cut counts the spaces that trimming removes", "  abc", 3, "a", 2},
      {"skin-tone emoji are one character each", repeat(thumbsUpMedium, 3) + "x", 3, repeat(thumbsUpMedium, 3), 0},
      {"ill-formed text repaired", "a\xFF" "b", 5, "a\xEF\xBF\xBD" "b", 2},
      {"combining sequence not split", "e\xCC\x81" "f", 1, "e\xCC\x81", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // takeText lowers the budget through its reference parameter, so it gets a copy and the table
    // stays constant.
    std::int64_t budget = c.budget;
    const std::optional<Item> item = takeText(c.text, budget);
    EXPECT_EQ(item, c.expected ? std::optional(Item::text(*c.expected)) : std::nullopt);
    EXPECT_EQ(budget, c.budgetAfter);
  }
}

// ---------------------------------------------------------------------------
// Writing mapping and encoding

TEST(ManifestStoredItemTest, MapsEachKindWithNamesInSafeForm) {
  StoredItem link;
  link.url = "https://a.example/b?c=d";
  StoredItem text;
  // The spaces survive because storedItem does not trim; cleaning text is the work of validated
  // and takeText.
  text.text = "  kept as given ";
  StoredItem tooLarge;
  // Names are made safe on writing: the slash of "a/b.mov" becomes a hyphen here, and the leading
  // dots of "..report.pdf" are removed below.
  tooLarge.tooLarge = "a-b.mov";
  tooLarge.bytes = 600000000;
  StoredItem unsupported;
  unsupported.unsupported = "report.pdf";
  StoredItem file;
  file.file = "3/photo.jpg";

  EXPECT_EQ(storedItem(Item::url(url("https://a.example/b?c=d"))), link);
  EXPECT_EQ(storedItem(Item::text("  kept as given ")), text);
  EXPECT_EQ(storedItem(Item::tooLarge("a/b.mov", 600000000)), tooLarge);
  EXPECT_EQ(storedItem(Item::unsupported("..report.pdf")), unsupported);
  // A file item alone gives an entry without members, since its URL says nothing about the place
  // in the request. The entry for a file comes from storedFile, which joins index and name to
  // "3/photo.jpg".
  EXPECT_EQ(storedItem(Item::file(url("file:///x/photo.jpg"))), StoredItem{});
  EXPECT_EQ(storedFile(3, "photo.jpg"), file);
}

StoredRequest sampleRequest() {
  StoredRequest request;
  // A quarter is exact in binary, so the comparison after decoding needs no tolerance.
  request.created = 1766400000.25;
  request.epoch = "0f8e2b1c-5d3a-4c2e-9b7a-1e2d3c4b5a69";
  request.items.push_back(storedFile(0, "Song.mp3"));
  request.items.push_back(storedItem(Item::url(url("https://a.example/x?y=%20z#f"))));
  // The text gathers what JSON must escape or carry unchanged: quote, backslash, control
  // characters, NUL, a line separator and characters outside ASCII. The NUL is appended as a
  // std::string because a plain literal would end there.
  request.items.push_back(storedItem(Item::text("quote \" backslash \\ slash / tab\t nl\n nul" + std::string(1, '\0') +
                                                " \x01 caf\xC3\xA9 \xE2\x80\xA8 " + thumbsUpMedium)));
  request.items.push_back(storedItem(Item::tooLarge("big.mov", 524288001)));
  request.items.push_back(storedItem(Item::unsupported("report.pdf")));
  return request;
}

TEST(ManifestEncodeTest, CompactJsonWithOnlyPresentMembersThatDecodesBack) {
  const StoredRequest request = sampleRequest();
  const std::string bytes = encode(request);
  // The sample text does contain a newline, which must appear as an escape. None of the sample
  // strings contains a colon or comma followed by a space, so a match in these searches could only
  // be formatting.
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(bytes.find(": "), std::string::npos);
  EXPECT_EQ(bytes.find(", "), std::string::npos);

  const boost::json::value parsed = boost::json::parse(bytes);
  const boost::json::object& top = parsed.as_object();
  EXPECT_EQ(top.size(), 4u);
  EXPECT_EQ(top.at("version").as_int64(), 4);
  const boost::json::array& items = top.at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  // One list of member names for each entry of sampleRequest, in the same order. Each list is
  // sorted, which puts "bytes" before "tooLarge".
  const std::vector<std::vector<std::string>> members = {
      {"file"}, {"url"}, {"text"}, {"bytes", "tooLarge"}, {"unsupported"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (const auto& member : items[i].as_object()) keys.emplace_back(member.key());
    // Sorting makes the comparison independent of the order in which the members are written.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, members[i]);
  }

  EXPECT_EQ(decode(bytes), request);
}

TEST(ManifestEncodeTest, CreatedReadsBackAsTheSameDouble) {
  // Besides ordinary times, the list has values at which printing or parsing a double tends to go
  // wrong: negative zero, subnormal numbers, both ends of the range and numbers that need all 17
  // significant digits.
  const double values[] = {1766400000.123456789,
                           1766400000.1234605,
                           1766400000,
                           0.1,
                           0,
                           -0.0,
                           -1.5,
                           123456789.98765433,
                           9007199254740993.0,
                           1e21,
                           1e-7,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           2.2250738585072009e-308,
                           7.0420557077594588e-308,
                           1.7976931348623155e308,
                           4.9406564584124654e-300};
  for (double value : values) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << value);
    StoredRequest request;
    request.created = value;
    const std::optional<StoredRequest> back = decode(encode(request));
    ASSERT_TRUE(back);
    // Compares bits because == treats 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->created), std::bit_cast<std::uint64_t>(value));
  }
}

// JSON has no notation for NaN or infinity, so encode throws instead of writing a manifest that
// could not be read back.
TEST(ManifestEncodeTest, RefusesACreatedThatJsonCannotHold) {
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(value);
    StoredRequest request;
    request.created = value;
    EXPECT_THROW(encode(request), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------
// Reading: request level, through a real "request.json"

class ManifestReadTest : public ::testing::Test {
 protected:
  // Makes the folder but no manifest in it, so a test that writes nothing sees the missing-file
  // case.
  ManifestReadTest() { dir.mkdir("request"); }

  // Opens the folder and reads the file afresh on each call, so a test can change the manifest or
  // the limits between calls.
  std::optional<StoredRequest> readBack(const Limits& limits = Limits::standard) const {
    return read(*SafeFolder::open(dir.url("request"), SafeFolder::Create::no), limits);
  }
  void writeManifest(std::string_view bytes) const { dir.write("request/request.json", bytes); }

  test::TempDir dir;
};

TEST_F(ManifestReadTest, ReadsAManifestOfExactlyTheLimitAndRefusesOneByteMore) {
  // The size of a manifest with empty text. Adding limit - frame.size() letters, each one byte in
  // JSON, makes the whole file exactly as long as the limit.
  const std::string frame = manifestJson(R"({"text":""})");
  const std::size_t limit = static_cast<std::size_t>(Limits::standard.maxManifestBytes);
  const std::string exact = manifestJson(R"({"text":")" + std::string(limit - frame.size(), 'a') + R"("})");
  ASSERT_EQ(exact.size(), limit);
  writeManifest(exact);
  const std::optional<StoredRequest> request = readBack();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->created, 1766400000.5);
  EXPECT_EQ(request->epoch, "e");
  ASSERT_EQ(request->items.size(), 1u);
  // Reading keeps the text at its full length; the text budget is applied later, by items.
  EXPECT_EQ(request->items[0].text->size(), limit - frame.size());

  const std::string oneMore = manifestJson(R"({"text":")" + std::string(limit - frame.size() + 1, 'a') + R"("})");
  ASSERT_EQ(oneMore.size(), limit + 1);
  dir.write("request/request.json", oneMore);
  EXPECT_FALSE(readBack());

  // The file is still the one of limit + 1 bytes. It is refused under the standard value and
  // accepted once the limit is raised by one, which shows that the limit passed in is the one that
  // counts.
  Limits small;
  small.maxManifestBytes = static_cast<std::int64_t>(limit);
  EXPECT_FALSE(readBack(small));
  small.maxManifestBytes += 1;
  EXPECT_TRUE(readBack(small));
}

TEST_F(ManifestReadTest, RefusesWhatIsNotARegularManifestFile) {
  EXPECT_FALSE(readBack()) << "missing";

  // The link leads to a well-formed manifest, so the refusal can only come from the link itself.
  dir.write("elsewhere/request.json", manifestJson(""));
  ASSERT_EQ(::symlink((dir / "elsewhere/request.json").c_str(), (dir / "request/request.json").c_str()), 0);
  EXPECT_FALSE(readBack()) << "symbolic link";
  std::filesystem::remove(dir / "request/request.json");

  // Nobody opens the other end, so a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo((dir / "request/request.json").c_str(), 0600), 0);
  EXPECT_FALSE(readBack()) << "FIFO (must not block)";
  std::filesystem::remove(dir / "request/request.json");

  dir.mkdir("request/request.json");
  EXPECT_FALSE(readBack()) << "directory";
}

// A fault in the structure of a single entry refuses the whole manifest, even a wrong type in a
// member that would not be used, such as "bytes" beside "text". This differs from items, which
// drops only the entry whose value it rejects.
TEST_F(ManifestReadTest, RejectsHostileManifestsAsAWhole) {
  // Twenty objects with a comma and one without make 21 entries, one over the standard maximum.
  // They are empty and would yield no item, so the count must be taken before entries are dropped.
  const std::string twentyOne = repeat(R"({},)", 20) + R"({})";
  // So many levels that a parser recursing without a bound could exhaust the stack.
  const std::string deep = repeat("[", 100000) + repeat("]", 100000);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // The truncated case keeps 30 bytes, which ends inside the digits of "created". The two cases
  // with bad UTF-8 are refused outright, whereas ill-formed text given to validated is repaired.
  const Case cases[] = {
      {"version 3", manifestJson("", "3")},
      {"version 5", manifestJson("", "5")},
      {"version as string", manifestJson("", R"("4")")},
      {"version as fraction", manifestJson("", "4.5")},
      {"version null", manifestJson("", "null")},
      {"version missing", R"({"created":1,"epoch":"e","items":[]})"},
      {"created missing", R"({"version":4,"epoch":"e","items":[]})"},
      {"created null", R"({"version":4,"created":null,"epoch":"e","items":[]})"},
      {"created as string", R"({"version":4,"created":"1","epoch":"e","items":[]})"},
      {"epoch missing", R"({"version":4,"created":1,"items":[]})"},
      {"epoch null", R"({"version":4,"created":1,"epoch":null,"items":[]})"},
      {"epoch as number", R"({"version":4,"created":1,"epoch":7,"items":[]})"},
      {"items missing", R"({"version":4,"created":1,"epoch":"e"})"},
      {"items null", R"({"version":4,"created":1,"epoch":"e","items":null})"},
      {"items as object", R"({"version":4,"created":1,"epoch":"e","items":{}})"},
      {"item not an object", manifestJson(R"({"text":"a"},"b")")},
      {"item null", manifestJson("null")},
      {"item an array", manifestJson("[]")},
      {"bytes as string", manifestJson(R"({"tooLarge":"a","bytes":"5"})")},
      {"bytes as fraction", manifestJson(R"({"tooLarge":"a","bytes":5.5})")},
      {"wrong type in an ignored member", manifestJson(R"({"text":"a","bytes":"5"})")},
      {"url as number", manifestJson(R"({"url":5})")},
      {"text as array", manifestJson(R"({"text":["a"]})")},
      {"file as number", manifestJson(R"({"file":1})")},
      {"unsupported as boolean", manifestJson(R"({"unsupported":false})")},
      {"top level an array", "[]"},
      {"empty input", ""},
      {"truncated", manifestJson("").substr(0, 30)},
      {"trailing comma", manifestJson(R"({"text":"a"},)")},
      {"comment", "/* c */" + manifestJson("")},
      {"two texts", manifestJson("") + manifestJson("")},
      {"invalid UTF-8", manifestJson("{\"text\":\"a\xFF\"}")},
      {"overlong UTF-8", manifestJson("{\"text\":\"\xC0\xAF\"}")},
      {"deeply nested item", manifestJson(deep)},
      {"deeply nested unknown member", R"({"x":)" + deep + R"(,"version":4,"created":1,"epoch":"e","items":[]})"},
      {"maxItems + 1 entries that would all drop", manifestJson(twentyOne)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeManifest(c.bytes);
    EXPECT_FALSE(readBack());
    std::filesystem::remove(dir / "request/request.json");
  }
}

TEST_F(ManifestReadTest, AcceptsMaxItemsEntriesAndIgnoresUnknownMembers) {
  // Nineteen and one make exactly the maximum of 20. Entries without members remain in the
  // StoredRequest, as the count below shows, and are dropped only by items.
  writeManifest(manifestJson(repeat(R"({},)", 19) + R"({})"));
  ASSERT_TRUE(readBack());
  EXPECT_EQ(readBack()->items.size(), 20u);

  Limits two;
  two.maxItems = 2;
  writeManifest(manifestJson(R"({},{},{})"));
  EXPECT_FALSE(readBack(two));

  // A known member that is null counts as absent, so the entry equals one that has only text.
  // "colour" and "extra" leave no trace in the result.
  writeManifest(R"({"extra":{"nested":[1,null]},"version":4,"created":5,"epoch":"e",)"
                R"("items":[{"text":"hi","colour":"red","url":null,"bytes":null}]})");
  const std::optional<StoredRequest> request = readBack();
  ASSERT_TRUE(request);
  StoredItem text;
  text.text = "hi";
  EXPECT_EQ(request->items, std::vector<StoredItem>{text});
}

// Unknown members are ignored at any depth a real document reaches; only a
// hostile depth refuses the whole manifest.
TEST(ManifestDecodeTest, UnknownMembersNestedDeeplyAreIgnoredUpToTheGuard) {
  // Each step below the given depth adds an object and an array. A depth of 30 gives 29 pairs, or
  // 58 containers, and 59 with the top-level object; that must still be accepted.
  const auto withUnknown = [](std::size_t depth) {
    std::string nested;
    for (std::size_t level = 1; level < depth; ++level) nested += R"({"x":[)";
    nested += "1";
    for (std::size_t level = 1; level < depth; ++level) nested += "]}";
    return R"({"version":4,"created":1,"epoch":"e","future":)" + nested + R"(,"items":[{"text":"hi"}]})";
  };
  const std::optional<StoredRequest> request = decode(withUnknown(30));
  ASSERT_TRUE(request);
  ASSERT_EQ(request->items.size(), 1u);
  EXPECT_EQ(request->items[0].text, "hi");
  // 99,999 pairs go beyond the guard, and decode returns nothing even though the member itself is
  // unknown.
  EXPECT_FALSE(decode(withUnknown(100000)));
}

// The version is judged after the whole object has been read: the 5 at the front would refuse the
// manifest, but the later 4 replaces it. The same rule holds inside an entry, where "y" replaces
// "x".
TEST(ManifestDecodeTest, TheLastOfDuplicateMembersCounts) {
  const std::optional<StoredRequest> request =
      decode(R"({"version":5,"created":1,"epoch":"a","items":[{"text":"x","text":"y"}],"version":4,"epoch":"b"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->version, 4);
  EXPECT_EQ(request->epoch, "b");
  ASSERT_EQ(request->items.size(), 1u);
  EXPECT_EQ(request->items[0].text, "y");
}

// ---------------------------------------------------------------------------
// Reading mapping

struct Restorer {
  // Index and name of each request, in order. An entry refused before any restoring leaves no call
  // here.
  std::vector<std::pair<std::int64_t, std::string>> calls;
  bool delivers = true;

  // The returned function refers to this object and writes into its calls, so the Restorer must
  // outlive it.
  FileRestorer function() {
    return [this](std::int64_t index, std::string_view name) -> std::optional<Url> {
      // Recorded before the refusal, so a test can tell a file that was asked for and not
      // delivered from one that was never asked for.
      calls.emplace_back(index, std::string(name));
      if (!delivers) return std::nullopt;
      // The URL contains both arguments, so a wrong index or name shows up in the resulting item.
      return Url::fileUrl("/snapshots/" + std::to_string(index) + "/" + std::string(name));
    };
  }
};

// Sends the entries through decode and items as a real manifest would go. If decoding fails, the
// test is marked as failed with the JSON shown, and the empty result avoids dereferencing an
// absent request.
std::vector<Item> mapped(std::string_view itemsJson, const Limits& limits, Restorer& restorer) {
  const std::optional<StoredRequest> request = decode(manifestJson(itemsJson));
  EXPECT_TRUE(request) << itemsJson;
  if (!request) return {};
  return items(*request, limits, restorer.function());
}

// A "file", "tooLarge" or "unsupported" member is looked at before "url", and "url" before "text".
// The first one present settles the entry: if its value is refused, the entry is dropped and the
// members after it are not tried.
TEST(ManifestItemsTest, TheFirstPresentMemberDecidesAndRefusalDrops) {
  using Calls = std::vector<std::pair<std::int64_t, std::string>>;
  const std::string longUrl = "https://a.example/" + std::string(8192 - 18, 'p');
  struct Case {
    const char* label;
    std::string item;
    std::vector<Item> expected;
    Calls calls;
  };
  // A file path must be an index, one slash and a name in safe form. The index is plain decimal
  // without sign, space or leading zero and must be below maxItems, so 19 is the highest accepted
  // with 20. Names that are not in safe form are refused here and not repaired: storedItem would
  // have changed "a/b" on writing, so such a name did not come from it.
  const Case cases[] = {
      {"file 19/a accepted", R"({"file":"19/a"})", {Item::file(Url::fileUrl("/snapshots/19/a"))}, {{19, "a"}}},
      {"file 0/a accepted", R"({"file":"0/a b.mp3"})", {Item::file(Url::fileUrl("/snapshots/0/a b.mp3"))},
       {{0, "a b.mp3"}}},
      {"file 01/a", R"({"file":"01/a"})", {}, {}},
      {"file +1/a", R"({"file":"+1/a"})", {}, {}},
      {"file -0/a", R"({"file":"-0/a"})", {}, {}},
      {"file -1/a", R"({"file":"-1/a"})", {}, {}},
      {"file /a", R"({"file":"/a"})", {}, {}},
      {"file 1/a/b", R"({"file":"1/a/b"})", {}, {}},
      {"file 1//a", R"({"file":"1//a"})", {}, {}},
      {"file 0/", R"({"file":"0/"})", {}, {}},
      {"file without slash", R"({"file":"a"})", {}, {}},
      {"file 20/a with maxItems 20", R"({"file":"20/a"})", {}, {}},
      {"file index overflow", R"({"file":"99999999999999999999/a"})", {}, {}},
      {"file with a space before the index", R"({"file":" 1/a"})", {}, {}},
      {"file name not in safe form", R"({"file":"1/.a"})", {}, {}},
      {"file name with colon", R"({"file":"1/a:b"})", {}, {}},
      {"file name over 200 bytes", R"({"file":"1/)" + std::string(201, 'a') + R"("})", {}, {}},
      {"file decides over url", R"({"url":"https://a.example/","file":"01/a"})", {}, {}},
      {"tooLarge", R"({"tooLarge":"a.mov","bytes":5})", {Item::tooLarge("a.mov", 5)}, {}},
      {"tooLarge without bytes", R"({"tooLarge":"a.mov"})", {}, {}},
      {"tooLarge with bytes null", R"({"tooLarge":"a.mov","bytes":null})", {}, {}},
      {"tooLarge with bytes 0", R"({"tooLarge":"a.mov","bytes":0})", {}, {}},
      {"tooLarge with negative bytes", R"({"tooLarge":"a.mov","bytes":-1})", {}, {}},
      {"tooLarge not in safe form", R"({"tooLarge":"a/b","bytes":5})", {}, {}},
      {"tooLarge decides over url", R"({"url":"https://a.example/","tooLarge":"a","bytes":2})",
       {Item::tooLarge("a", 2)}, {}},
      {"unsupported", R"({"unsupported":"report.pdf"})", {Item::unsupported("report.pdf")}, {}},
      {"unsupported empty", R"({"unsupported":""})", {}, {}},
      {"unsupported .hidden", R"({"unsupported":".hidden"})", {}, {}},
      {"unsupported decides over text", R"({"unsupported":"","text":"t"})", {}, {}},
      {"url and text gives the link", R"({"url":"https://a.example/x","text":"t"})",
       {Item::url(url("https://a.example/x"))}, {}},
      {"refused url does not fall back to text", R"({"url":"a/b","text":"t"})", {}, {}},
      {"url with scheme file", R"({"url":"file:///etc/passwd"})", {}, {}},
      {"url that does not parse", R"({"url":"https://a b/"})", {}, {}},
      {"url with escaped slashes", R"({"url":"https:\/\/a.example\/x"})", {Item::url(url("https://a.example/x"))}, {}},
      {"url of maxURLLength bytes", R"({"url":")" + longUrl + R"("})", {Item::url(url(longUrl))}, {}},
      {"url one byte longer", R"({"url":")" + longUrl + R"(q"})", {}, {}},
      {"url null is no url", R"({"url":null,"text":"t"})", {Item::text("t")}, {}},
      {"text trimmed", R"({"text":"  t\n"})", {Item::text("t")}, {}},
      {"bytes alone", R"({"bytes":5})", {}, {}},
      {"no member", R"({})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new one for each case, so that calls holds only what this entry caused.
    Restorer restorer;
    EXPECT_EQ(mapped(c.item, Limits::standard, restorer), c.expected);
    EXPECT_EQ(restorer.calls, c.calls);
  }
}

// The file entry also has a valid "url", which must not be used as a substitute when the file
// cannot be delivered. The items on either side keep their order.
TEST(ManifestItemsTest, ARestorerThatDeliversNothingDropsTheFileAndKeepsOrder) {
  Restorer restorer;
  restorer.delivers = false;
  const std::vector<Item> result =
      mapped(R"({"text":"one"},{"file":"1/a.mp3","url":"https://a.example/"},{"unsupported":"b.pdf"})",
             Limits::standard, restorer);
  EXPECT_EQ(result, (std::vector<Item>{Item::text("one"), Item::unsupported("b.pdf")}));
  EXPECT_EQ(restorer.calls, (std::vector<std::pair<std::int64_t, std::string>>{{1, "a.mp3"}}));
}

// One budget runs through the entries in manifest order. With 5 characters, "ab" leaves 3, so
// "cdef" is cut to "cde"; with "abcdef" first, nothing is left and the second text is dropped.
TEST(ManifestItemsTest, TextsShareOneRunningBudget) {
  struct Case {
    const char* label;
    std::int64_t maxTextLength;
    std::string items;
    std::vector<Item> expected;
  };
  // In the case with a budget of 2, "a" takes one, the link takes none, and "bc" is cut to "b". A
  // text of white space alone is dropped without lowering the budget.
  const Case cases[] = {
      {"second text finds the budget spent", 5, R"({"text":"abcdef"},{"text":"gh"})", {Item::text("abcde")}},
      {"white space consumes nothing", 5, R"({"text":" \n\t "},{"text":"abcde"})", {Item::text("abcde")}},
      {"budget shared across texts", 5, R"({"text":"ab"},{"text":"cdef"})", {Item::text("ab"), Item::text("cde")}},
      {"other kinds do not spend it", 2,
       R"({"text":"a"},{"url":"https://a.example/"},{"text":"bc"})",
       {Item::text("a"), Item::url(url("https://a.example/")), Item::text("b")}},
      {"three skin-tone emoji are three characters", 3,
       R"({"text":")" + repeat(thumbsUpMedium, 3) + R"("},{"text":"x"})", {Item::text(repeat(thumbsUpMedium, 3))}},
      {"zero budget drops every text", 0, R"({"text":"a"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Limits limits;
    // Only the text length differs from the defaults, so the other limits cannot cause a drop
    // here.
    limits.maxTextLength = c.maxTextLength;
    Restorer restorer;
    EXPECT_EQ(mapped(c.items, limits, restorer), c.expected);
  }
}

// Closes the circle: what storedItem and storedFile write must pass the stricter checks that items
// makes on reading.
TEST(ManifestItemsTest, WrittenEntriesReadBackAsTheirItems) {
  const std::vector<Item> written = {Item::url(url("https://a.example/x")), Item::text("caf\xC3\xA9"),
                                     Item::tooLarge("big.mov", 7), Item::unsupported("report.pdf")};
  StoredRequest request;
  for (const Item& item : written) request.items.push_back(storedItem(item));
  // Added by hand because storedItem gives an empty entry for a file. The index 4 is also its
  // position in the request, though the restorer receives it from the stored path.
  request.items.push_back(storedFile(4, "Song.mp3"));
  Restorer restorer;
  const std::vector<Item> back = items(*decode(encode(request)), Limits::standard, restorer.function());
  std::vector<Item> expected = written;
  // The file comes back under the URL that the restorer made, not under one taken from the
  // manifest, which holds only "4/Song.mp3".
  expected.push_back(Item::file(Url::fileUrl("/snapshots/4/Song.mp3")));
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace orvane::manifest
