// The host's type system against the installed shared-mime-info database.
#include "Host/MimeTypeSystem.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::host {
namespace {

// Every test here puts its questions to this one shared instance through const calls. The expected
// answers therefore depend on the MIME database installed on the machine that runs them.
const MimeTypeSystem& types = MimeTypeSystem::shared();

// none means the lookup gave no type at all, while otherData means a type was found that is
// neither audio, movie nor plain text, as for pdf.
enum class Kind { audio, movie, text, otherData, none };

// Reduces a lookup result to one Kind and checks its place in the hierarchy on the way. The empty
// case must return first, since the checks dereference the optional. They are EXPECTs, so a
// failure is recorded and a Kind still returned.
Kind kindOf(const std::optional<UTType>& type) {
  if (!type) return Kind::none;
  EXPECT_TRUE(types.conforms(*type, UTType::data())) << type->identifier();
  const bool audio = types.conforms(*type, UTType::audio());
  const bool movie = types.conforms(*type, UTType::movie());
  const bool text = types.conforms(*type, UTType::plainText());
  // The three kinds must exclude each other: the sum is 1 for mp3 and 0 for pdf. At 2, the order
  // of the ifs below would silently pick the Kind.
  EXPECT_LE(int(audio) + int(movie) + int(text), 1) << type->identifier();
  if (audio) return Kind::audio;
  if (movie) return Kind::movie;
  if (text) return Kind::text;
  return Kind::otherData;
}

TEST(TypeSystemTest, LooksUpExtensionsBelowData) {
  struct Case {
    std::string extension;
    Kind kind;
  };
  // Upper and mixed case must give the same kind as lower case. The last rows must find nothing.
  // The explicit length 5 keeps the embedded NUL and the x after it; a plain literal would end at
  // the NUL and become "mp3", which is audio.
  const std::vector<Case> cases{
      {"mp3", Kind::audio},     {"MP3", Kind::audio},     {"flac", Kind::audio},    {"m4a", Kind::audio},
      {"M4A", Kind::audio},     {"wav", Kind::audio},     {"ogg", Kind::audio},     {"opus", Kind::audio},
      {"mkv", Kind::movie},     {"MKV", Kind::movie},     {"mp4", Kind::movie},     {"mov", Kind::movie},
      {"webm", Kind::movie},    {"Mov", Kind::movie},
      // Playlists name media elsewhere; they are not media themselves.
      {"m3u", Kind::text},      {"m3u8", Kind::text},     {"pls", Kind::otherData}, {"asx", Kind::otherData},
      {"xspf", Kind::text},     {"pdf", Kind::otherData}, {"txt", Kind::text},      {"TXT", Kind::text},
      {"", Kind::none},         {"zzqq", Kind::none},     {"a/b", Kind::none},
      {std::string("mp3\0x", 5), Kind::none},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE("extension \"" + row.extension + "\"");
    EXPECT_EQ(kindOf(types.typeForFilenameExtension(row.extension, UTType::data())), row.kind);
  }
}

// The second argument limits the answer: pdf is found below data, but below audio the result is
// nullopt, not the nearest other type.
TEST(TypeSystemTest, LookupAnswersOnlyTypesBelowTheBase) {
  EXPECT_EQ(types.typeForFilenameExtension("mp3", UTType::audio()), UTType{"audio/mpeg"});
  EXPECT_EQ(types.typeForFilenameExtension("pdf", UTType::data()), UTType{"application/pdf"});
  EXPECT_EQ(types.typeForFilenameExtension("pdf", UTType::audio()), std::nullopt);
  EXPECT_EQ(types.typeForFilenameExtension("mp3", UTType::movie()), std::nullopt);
  EXPECT_EQ(types.typeForFilenameExtension("m3u", UTType::audio()), std::nullopt);
}

TEST(TypeSystemTest, ConformanceFollowsTheHierarchy) {
  struct Case {
    const char* type;
    const char* other;
    bool conforms;
  };
  // Conformance includes the type itself and runs one way only: a file URL is a URL, not the
  // reverse. The "audio/" prefix alone does not decide, as the playlist rows show.
  const std::vector<Case> cases{
      {"public.file-url", "public.url", true},
      {"public.file-url", "public.data", true},
      {"public.url", "public.file-url", false},
      {"public.audio", "public.data", true},
      {"public.data", "public.audio", false},
      {"public.plain-text", "public.plain-text", true},
      {"public.movie", "public.audio", false},
      {"audio/mpeg", "public.audio", true},
      {"audio/x-m4a", "public.audio", true},  // an alias in the database
      {"audio/mpeg", "public.movie", false},
      {"video/webm", "public.movie", true},
      {"audio/x-mpegurl", "public.audio", false},
      {"audio/x-scpls", "public.audio", false},
      {"application/vnd.apple.mpegurl", "public.audio", false},
      {"video/x-ms-wvx", "public.movie", false},
      {"text/x-csrc", "public.plain-text", true},
      {"application/pdf", "public.plain-text", false},
      {"text/x-csrc", "text/plain", true},
      {"text/plain", "text/x-csrc", false},
      {"application/pdf", "public.data", true},
      {"inode/directory", "public.data", false},
      {"audio/mpeg", "public.url", false},
      {"public.audio", "audio/mpeg", false},
      {"com.example.unknown", "public.data", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.type) + " below " + row.other);
    EXPECT_EQ(types.conforms(UTType{row.type}, UTType{row.other}), row.conforms);
  }
}

// No file is created here, so only the name can decide. A name without a known extension, even an
// empty one, gets the generic type instead of an empty string.
TEST(TypeSystemTest, ContentTypeByFileNameAlone) {
  EXPECT_EQ(types.contentTypeForFileName("Song.MP3"), "audio/mpeg");
  EXPECT_EQ(types.contentTypeForFileName("report.pdf"), "application/pdf");
  EXPECT_EQ(types.contentTypeForFileName("no-extension"), "application/octet-stream");
  EXPECT_EQ(types.contentTypeForFileName(""), "application/octet-stream");
}

// A short WAV file's first bytes and an MPEG transport stream (packets of
// 188 bytes, each starting with the sync byte 0x47).
std::string wavHeader() {
  // The length is explicit because the header contains NUL bytes, at which a plain literal would
  // end. "data" is a separate literal because its first letters are hex digits and would otherwise
  // extend the \x00 escape before it.
  return std::string("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00"
                     "\x80\x3e\x00\x00\x02\x00\x10\x00" "data" "\x00\x00\x00\x00",
                     44);
}
std::string transportStream() {
  std::string packets;
  // One sync byte plus 187 filler bytes make 188, so the eight packets put 0x47 at offsets 0, 188,
  // 376 and so on up to 1316.
  for (int i = 0; i < 8; ++i) packets += "\x47" + std::string(187, '\xff');
  return packets;
}

TEST(TypeSystemTest, ContentDecidesWhenTheNameSaysTooLittle) {
  test::TempDir dir;
  const std::string linguist =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"de\">\n</TS>\n";
  struct Case {
    std::string name;
    std::string contents;
    std::string type;
  };
  // The two .ts rows differ only in contents, so those must decide between them. An empty file
  // with no extension offers neither clue and gets the generic type.
  const std::vector<Case> cases{
      {"recording", wavHeader(), "audio/x-wav"},         // no extension
      {"capture.ts", transportStream(), "video/mp2t"},  // .ts names two types
      {"strings.ts", linguist, "text/vnd.trolltech.linguist"},
      {"Song.mp3", wavHeader(), "audio/mpeg"},  // a name that settles it is kept
      {"empty", "", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.contents).string();
    EXPECT_EQ(types.contentTypeForFile(path, c.name), c.type);
  }
}

TEST(TypeSystemTest, ContentIsNeverReadFromAFifoOrAMissingFile) {
  test::TempDir dir;
  const std::string fifo = (dir / "pipe").string();
  // This must be an ASSERT: without the FIFO, the next check would query a missing file and pass
  // for the wrong reason. Mode 0600 lets the owner open it, so permissions are not what prevents a
  // read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open would wait here for a writer forever.
  EXPECT_EQ(types.contentTypeForFile(fifo, "pipe"), "application/octet-stream");
  // The path has no extension, so audio/flac can only come from the name argument. With the bare
  // name below, the same missing path falls back to the generic type.
  EXPECT_EQ(types.contentTypeForFile((dir / "gone").string(), "gone.flac"), "audio/flac");
  EXPECT_EQ(types.contentTypeForFile((dir / "gone").string(), "gone"), "application/octet-stream");
}

}  // namespace
}  // namespace orvane::host
