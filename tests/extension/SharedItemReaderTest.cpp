// The reader against in-process fake providers: which representation it
// takes, in which order it loads, what it stages and under which name.
#include "SharedItemReader.hpp"

#include "SystemCalls/Syscalls.hpp"
#include "support/FakeItemProvider.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using Item = ItemProvider::Item;

// A small, fixed hierarchy, so the reader's tests do not depend on the host's
// database.
class FakeTypes final : public TypeSystem {
 public:
  // One lookup is enough because above_ names every ancestor of a type, not just the nearest:
  // "public.file-url" lists both "public.url" and "public.data". A type conforms to itself even
  // when the table has no row for it, and an unknown type conforms to nothing else.
  bool conforms(const UTType& type, const UTType& other) const noexcept override {
    if (type == other) return true;
    const auto found = above_.find(type.identifier());
    return found != above_.end() && found->second.contains(other.identifier());
  }

  // An extension that is known but leads to a type outside the base gives no type: "pdf" is found,
  // yet asked for under "public.audio" it gives nullopt, just like "zzqq", which has no row. The
  // lookup is exact, so "MP3" is unknown here.
  std::optional<UTType> typeForFilenameExtension(std::string_view extension,
                                                 const UTType& base) const noexcept override {
    // The view is copied into a string because a map with the default ordering cannot be searched
    // by string_view.
    const auto found = extensions_.find(std::string(extension));
    if (found == extensions_.end() || !conforms(UTType{found->second}, base)) return std::nullopt;
    return UTType{found->second};
  }

 private:
  // A new row must spell out all ancestors, since conforms does not walk from one row to the next.
  // With "public.movie" alone, a new video type would not conform to "public.data".
  const std::map<std::string, std::set<std::string>> above_{
      {"audio/mpeg", {"public.audio", "public.data"}},   {"audio/mp4", {"public.audio", "public.data"}},
      {"audio/flac", {"public.audio", "public.data"}},   {"audio/x-wav", {"public.audio", "public.data"}},
      {"video/mp4", {"public.movie", "public.data"}},    {"video/quicktime", {"public.movie", "public.data"}},
      {"application/pdf", {"public.data"}},              {"text/plain", {"public.plain-text", "public.data"}},
      {"image/png", {"public.data"}},                    {"public.file-url", {"public.url", "public.data"}},
      {"public.url", {"public.data"}},                   {"public.plain-text", {"public.data"}},
      {"public.audio", {"public.data"}},                 {"public.movie", {"public.data"}},
  };
  // Each value is looked up again in above_ through conforms, so an extension added here needs its
  // type there as well, or it matches no base but the type itself.
  const std::map<std::string, std::string> extensions_{
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},       {"flac", "audio/flac"}, {"wav", "audio/x-wav"},
      {"mp4", "video/mp4"},  {"mov", "video/quicktime"}, {"pdf", "application/pdf"}, {"txt", "text/plain"},
      {"png", "image/png"},
  };
};

// Shared by the providers below, which hold or hand out a reference to it; it therefore has to
// outlive them, and being const it carries nothing from one test to the next.
const FakeTypes fakeTypes;

using test::Delivery;
using test::Offering;
using test::offering;
using FakeProvider = test::FakeItemProvider;

// The parse result is dereferenced unchecked, so the text must be a valid URL. Texts that are
// meant to fail parsing go through stringItem or dataItem, which leave the conversion to the
// reader.
Item urlItem(std::string_view text) { return Item{*Url::parse(text)}; }
Item stringItem(std::string text) { return Item{std::move(text)}; }
Item dataItem(std::string bytes) { return Item{Item::Data{std::move(bytes)}}; }

// The provider of the latest read stays in provider_, so a test can compare its loads afterwards
// and then let go of it before looking at the staging folder.
class SharedItemReaderTest : public ::testing::Test {
 protected:
  // The returned bytes are what the read takes from the budget. The budget itself is passed by
  // value, so a caller reading several attachments has to subtract them on its own.
  std::optional<SharedItemReader::Result> read(Offering offering, std::int64_t budget,
                                               ShareInbox::Limits limits = ShareInbox::Limits::standard) {
    // A new provider for each read, so that loads() tells of this read alone.
    provider_ = std::make_shared<FakeProvider>(std::move(offering), dir_ / "provider", fakeTypes);
    const ShareInbox inbox(dir_.url("ShareInbox"), std::nullopt, limits);
    return SharedItemReader::item({provider_}, inbox, staging(), budget);
  }

  Url staging() const { return dir_.url("staging"); }

  // The result in one line; a staged file is checked to be
  // <staging>/<id>/<name> holding as many bytes as reported.
  std::string describe(const std::optional<SharedItemReader::Result>& result) const {
    // No result is a value of its own here, distinct from "unsupported": the first means the
    // attachment gave nothing, the second that it is listed by name. Every other line ends in the
    // bytes charged to the budget, as in "staged Song.mp3 5".
    if (!result) return "nothing";
    const std::string bytes = " " + std::to_string(result->bytes);
    const ShareInbox::Item& item = result->item;
    if (const auto* file = item.as<ShareInbox::Item::File>()) {
      const std::filesystem::path path = file->url.path();
      // Two levels up from a staged file lies the staging folder. A file passed where it lies
      // fails this test, as /music/track.flac does, and is printed with its whole URL so that the
      // row pins down the location too.
      if (path.parent_path().parent_path() != std::filesystem::path(staging().path())) {
        return "file " + file->url.absoluteString() + bytes;
      }
      // Non-fatal checks, so that the line is still returned and a failing row shows both the
      // broken rule and the full outcome.
      EXPECT_TRUE(ShareInbox::isRequestId(path.parent_path().filename().string()));
      EXPECT_EQ(static_cast<std::int64_t>(test::readFile(path).size()), result->bytes);
      return "staged " + path.filename().string() + bytes;
    }
    if (const auto* link = item.as<ShareInbox::Item::Link>()) return "url " + link->url.absoluteString() + bytes;
    if (const auto* text = item.as<ShareInbox::Item::Text>()) return "text [" + text->text + "]" + bytes;
    // Two numbers follow the name: the size of the file, then the bytes charged. "tooLarge big.mp3
    // 20 0" is a file of 20 bytes that cost the budget nothing.
    if (const auto* tooLarge = item.as<ShareInbox::Item::TooLarge>()) {
      return "tooLarge " + tooLarge->name + " " + std::to_string(tooLarge->bytes) + bytes;
    }
    // The remaining kind is dereferenced without a check, so a new kind of item needs its own
    // branch above this line.
    return "unsupported " + item.as<ShareInbox::Item::Unsupported>()->name + bytes;
  }

  // Files staged so far (the per-file folders' contents).
  std::vector<std::string> stagedFiles() const {
    std::vector<std::string> files;
    // The folder is missing when nothing was staged since the caller last removed it, which counts
    // as no files.
    if (!std::filesystem::exists(dir_ / "staging")) return files;
    for (const std::string& entry : dir_.tree("staging")) {
      // Folders end in a slash and are skipped; for a file the random folder name is cut off, so
      // "<id>/Song.mp3:5" becomes "Song.mp3:5".
      if (!entry.ends_with("/")) files.push_back(entry.substr(entry.find('/') + 1));
    }
    return files;
  }

  // Declared before provider_ and so destroyed after it: the provider's folder lies inside this
  // one and must still exist while the provider goes away.
  test::TempDir dir_;
  std::shared_ptr<FakeProvider> provider_;
};

// The rows are filled by position, so the order of the fields matters. The file limit comes last
// because a row that does not set it gets the standard one.
struct ReadCase {
  const char* name;
  Offering offering;
  std::int64_t budget = 1000;
  // In the wording of describe, bytes included.
  std::string expected;
  // Every load in the order it was asked for, with "item" or "file" for the way it was loaded. A
  // type loaded twice appears twice, and an empty list means that nothing was loaded.
  std::vector<std::string> loads;
  std::int64_t maxFileBytes = ShareInbox::Limits::standard.maxFileBytes;
};

// The order these rows hold the reader to is audio, movie, file URL, link, text. Before a media
// file is loaded, an offered file URL is loaded for its name. With both media files at 100 bytes
// against a budget of 50, the file URL is therefore loaded three times: to name the audio, to name
// the movie, and finally as the result itself.
TEST_F(SharedItemReaderTest, ReadsEachKindOfAttachmentInTheFixedOrder) {
  const std::string fileUrl = "item public.file-url", fileAudio = "file public.audio", fileMovie = "file public.movie";
  // The steps differ in how they fail. Media over the budget leads on to the next step, while
  // media over maxFileBytes ends the read: at a limit of 10, the 20-byte audio gives tooLarge and
  // the 5-byte movie is not tried. An offered file-URL type settles the read even when it delivers
  // nothing, whereas a URL type without a usable link leaves the decision to the text.
  const std::vector<ReadCase> cases{
      {"audio named by its file URL",
       offering().item("public.file-url", urlItem("file:///music/Song.mp3")).file("audio/mpeg", "tmp-1.mp3"),
       1000, "staged Song.mp3 5", {"item public.file-url", fileAudio}},
      {"suggested name gets the temporary file's extension",
       offering().file("audio/mp4", "x.m4a").named("Voice memo"), 1000, "staged Voice memo.m4a 5",
       {fileAudio}},
      {"extension compared case-sensitively",
       offering().file("audio/mp4", "x.m4a").named("Talk.M4A"), 1000, "staged Talk.M4A.m4a 5", {fileAudio}},
      {"name already ending in the extension", offering().file("audio/mp4", "x.m4a").named("Talk.m4a"),
       1000, "staged Talk.m4a 5", {fileAudio}},
      {"no name: the temporary file's name", offering().file("audio/x-wav", "rec-1.wav"), 1000, "staged rec-1.wav 5",
       {fileAudio}},
      {"temporary file without extension", offering().file("audio/mpeg", "recording").named("Notes"), 1000,
       "staged Notes 5", {fileAudio}},
      {"file URL that is a web link names nothing: suggested name used",
       offering()
           .item("public.file-url", urlItem("https://example.com/a.mp3"))
           .file("audio/mpeg", "x.mp3")
           .named("Take"),
       1000, "staged Take.mp3 5", {"item public.file-url", fileAudio}},
      {"audio over the budget: movie next",
       offering().file("audio/mpeg", "a.mp3", 100).file("video/mp4", "m.mp4", 40), 50, "staged m.mp4 40",
       {fileAudio, fileMovie}},
      {"audio and movie over the budget: the file URL",
       offering()
           .item("public.file-url", urlItem("file:///clips/clip.mp4"))
           .file("audio/mpeg", "a.mp3", 100)
           .file("video/mp4", "m.mp4", 100),
       50, "file file:///clips/clip.mp4 0", {fileUrl, fileAudio, fileUrl, fileMovie, fileUrl}},
      {"over maxFileBytes: tooLarge ends the read",
       offering().file("audio/mpeg", "big.mp3", 20).file("video/mp4", "m.mp4", 5), 1000, "tooLarge big.mp3 20 0",
       {fileAudio}, 10},
      {"no temporary file: the next step",
       offering().item("public.url", urlItem("https://example.com/")).file("audio/mpeg", std::nullopt), 1000,
       "url https://example.com/ 0", {fileAudio, "item public.url"}},
      {"file URL of a document", offering().item("public.file-url", urlItem("file:///docs/report.pdf")), 1000,
       "unsupported report.pdf 0", {fileUrl}},
      {"file URL of an unknown extension", offering().item("public.file-url", urlItem("file:///docs/notes.zzqq")),
       1000, "unsupported notes.zzqq 0", {fileUrl}},
      {"file URL of audio: passed where it lies",
       offering().item("public.file-url", urlItem("file:///music/track.flac")), 1000,
       "file file:///music/track.flac 0", {fileUrl}},
      {"file URL without a last component", offering().item("public.file-url", urlItem("file:///")), 1000, "nothing",
       {fileUrl}},
      {"file-URL type delivering a web link ends the read",
       offering()
           .item("public.file-url", urlItem("https://example.com/page"))
           .item("public.url", urlItem("https://example.com/page"))
           .item("public.plain-text", stringItem("text")),
       1000, "nothing", {fileUrl}},
      {"file-URL type delivering nothing ends the read",
       offering().item("public.file-url", Item{}).item("public.plain-text", stringItem("text")), 1000, "nothing",
       {fileUrl}},
      {"link as a URL", offering().item("public.url", urlItem("https://example.com/a?b=c")), 1000,
       "url https://example.com/a?b=c 0", {"item public.url"}},
      {"link as data", offering().item("public.url", dataItem("https://example.com/d")), 1000,
       "url https://example.com/d 0", {"item public.url"}},
      {"link as a string", offering().item("public.url", stringItem("mailto:someone@example.com")), 1000,
       "url mailto:someone@example.com 0", {"item public.url"}},
      {"URL type delivering a file URL: the text decides",
       offering().item("public.url", urlItem("file:///tmp/a.txt")).item("public.plain-text", stringItem("hello")),
       1000, "text [hello] 0", {"item public.url", "item public.plain-text"}},
      {"URL type delivering an unparsable text: the text decides",
       offering().item("public.url", stringItem("not a link")).item("public.plain-text", stringItem("not a link")),
       1000, "text [not a link] 0", {"item public.url", "item public.plain-text"}},
      {"text as UTF-8 data", offering().item("public.plain-text", dataItem("h\xc3\xa9llo")), 1000,
       "text [h\xc3\xa9llo] 0", {"item public.plain-text"}},
      {"text as data that is not UTF-8", offering().item("public.plain-text", dataItem("h\xe9llo")), 1000, "nothing",
       {"item public.plain-text"}},
      {"text as an attributed string",
       offering().item("public.plain-text", Item{Item::AttributedString{"styled"}}), 1000, "text [styled] 0",
       {"item public.plain-text"}},
      {"text of spaces stays a text", offering().item("public.plain-text", stringItem("   ")), 1000, "text [   ] 0",
       {"item public.plain-text"}},
      {"empty text stays a text", offering().item("public.plain-text", stringItem("")), 1000, "text [] 0",
       {"item public.plain-text"}},
      {"text of another kind", offering().item("public.plain-text", Item{Item::Other{"image"}}), 1000, "nothing",
       {"item public.plain-text"}},
      {"image only", offering().item("image/png", dataItem("\x89PNG")), 1000, "nothing", {}},
      {"error with a staged file: the file decides",
       offering().file("audio/mpeg", "x.mp3").named("Song").erring(), 1000, "staged Song.mp3 5",
       {fileAudio}},
      {"error with a link: the link decides",
       offering().item("public.url", urlItem("https://example.com/")).erring(), 1000,
       "url https://example.com/ 0", {"item public.url"}},
      {"error with a text: the text decides", offering().item("public.plain-text", stringItem("hi")).erring(),
       1000, "text [hi] 0", {"item public.plain-text"}},
      {"error with a file URL: the file URL decides",
       offering().item("public.file-url", urlItem("file:///docs/report.pdf")).erring(), 1000,
       "unsupported report.pdf 0", {fileUrl}},
      {"handler called twice stages once",
       offering().file("audio/mpeg", "x.mp3").delivered(Delivery::twice), 1000, "staged x.mp3 5", {fileAudio}},
      {"handlers dropped uncalled give nothing, steps go on",
       offering().item("public.plain-text", stringItem("hi")).file("audio/mpeg", "x.mp3").delivered(Delivery::dropped),
       1000, "nothing", {fileAudio, "item public.plain-text"}},
  };
  for (const ReadCase& row : cases) {
    SCOPED_TRACE(row.name);
    // All rows share one temporary folder; without this, the count at the end of a row would
    // include files staged by earlier ones.
    std::filesystem::remove_all(dir_ / "staging");
    ShareInbox::Limits limits;
    limits.maxFileBytes = row.maxFileBytes;
    const auto result = read(row.offering, row.budget, limits);
    EXPECT_EQ(describe(result), row.expected);
    // Compared before the provider is let go below, since the list lives in it.
    EXPECT_EQ(provider_->loads(), row.loads);
    // After every handler call has ended, a second call included.
    provider_.reset();
    const bool staged = row.expected.starts_with("staged");
    EXPECT_EQ(stagedFiles().size(), staged ? 1u : 0u);
  }
}

// A full disk while staging is no attachment that gives nothing: the read
// throws the failure of the machine, nothing stays staged, and no other
// representation stands in for the file. A failure of the delivered file
// itself still just gives nothing.
TEST_F(SharedItemReaderTest, AFailureOfTheMachineWhileStagingIsThrown) {
  // The link is there as bait: a reader that took the failed copy for an attachment giving nothing
  // would go on and return it. The same offering serves both halves, so only the injected failure
  // differs.
  const Offering media = offering().file("audio/mpeg", "x.mp3").item("public.url", urlItem("https://example.com/"));
  {
    // Persistent, so that a second attempt at the copy meets the full disk as well instead of
    // succeeding. The braces end the fault before the checks below touch the disk.
    const sys::fault::Armed armed =
        sys::fault::arm({.at = {sys::Call::clone}, .error = ENOSPC, .persistent = true});
    try {
      (void)read(media, 1000);
      // Reached when read returns normally; without it a swallowed failure would pass the test
      // unnoticed.
      ADD_FAILURE() << "a full disk gave no throw";
    } catch (const ShareInbox::MachineFault& failure) {
      EXPECT_EQ(failure.error(), ENOSPC);
    }
  }
  // The audio load is the last thing asked of the provider, so the link was not even tried after
  // the failure.
  EXPECT_EQ(provider_->loads(), std::vector<std::string>{"file public.audio"});
  provider_.reset();
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});
  {
    // Opening the delivered file.
    const sys::fault::Armed armed = sys::fault::arm({.at = {sys::Call::open, sys::fault::named("x.mp3")}, .error = EACCES});
    // The fault is tied to the name of the delivered file, which makes it a fault of this
    // attachment and not of the machine. The audio step then yields nothing and the link decides.
    EXPECT_EQ(describe(read(media, 1000)), "url https://example.com/ 0");
  }
}

// A provider that cannot start a load for the machine, as the host's does
// without a thread for its worker.
class NoThreadProvider final : public ItemProvider {
 public:
  std::vector<std::string> registeredTypeIdentifiers() const override { return {"audio/mpeg", "public.url"}; }
  // Claiming every type means that whichever step the reader starts with runs into a load that
  // throws.
  bool hasItemConformingTo(std::string_view) const noexcept override { return true; }
  // The exception leaves the call itself and the handler is destroyed uncalled. A reader that
  // merely noticed the missing call would treat this like a dropped handler, which gives nothing
  // and lets the steps go on.
  void loadItem(std::string_view, ItemHandler) const override { fail(); }
  void loadFileRepresentation(std::string_view, FileHandler) const override { fail(); }
  std::optional<std::string> suggestedName() const override { return "x.mp3"; }
  const TypeSystem& typeSystem() const noexcept override { return fakeTypes; }

 private:
  static void fail() { throw ShareInbox::MachineFault(EAGAIN, "no thread for an item provider"); }
};

// Guards the difference between "this attachment has nothing" and "the machine could not ask": the
// second must reach the caller with its error number intact.
TEST_F(SharedItemReaderTest, ALoadTheMachineCannotStartIsThrownNotTakenForNothing) {
  const ShareInbox inbox(dir_.url("ShareInbox"));
  try {
    (void)SharedItemReader::item({std::make_shared<NoThreadProvider>()}, inbox, staging(), 1000);
    ADD_FAILURE() << "a load that never started gave no throw";
  } catch (const ShareInbox::MachineFault& failure) {
    EXPECT_EQ(failure.error(), EAGAIN);
  }
}

// A null entry is accepted and gives no result, so a caller need not filter its providers first.
TEST_F(SharedItemReaderTest, NullProviderGivesNothing) {
  const ShareInbox inbox(dir_.url("ShareInbox"));
  EXPECT_FALSE(SharedItemReader::item({nullptr}, inbox, staging(), 1000));
}

// loadURL converts and does not judge: a file URL and the relative "a/b" both come through.
// Turning down a file URL as a link is left to item, as the row about a URL type delivering a file
// URL shows. A raw space is refused, while "%20" passes and stays escaped.
TEST_F(SharedItemReaderTest, LoadUrlConvertsEveryDelivery) {
  struct Case {
    const char* name;
    Item item;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"URL", urlItem("https://example.com/x"), "https://example.com/x"},
      {"relative reference as data", dataItem("a/b"), "a/b"},
      {"data not UTF-8", dataItem("https://example.com/\xff"), std::nullopt},
      {"string", stringItem("file:///tmp/a%20b"), "file:///tmp/a%20b"},
      {"string with a space", stringItem("https://example.com/a b"), std::nullopt},
      {"empty string", stringItem(""), std::nullopt},
      {"empty data", dataItem(""), std::nullopt},
      {"attributed string", Item{Item::AttributedString{"https://example.com/"}}, std::nullopt},
      {"nothing", Item{}, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const FakeProvider provider(offering().item("public.url", row.item), dir_ / "provider", fakeTypes);
    const auto url = SharedItemReader::loadURL(provider, UTType::url());
    // Both sides are optionals, so a missing URL is compared as a value too, and a row expecting
    // nothing fails if any URL comes back.
    EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, row.expected);
  }
}

}  // namespace
}  // namespace orvane
