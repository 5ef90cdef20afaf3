// The host's type system against the installed shared-mime-info database.
#include "Host/TypeSystem.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::host {
namespace {

const MimeTypeSystem& types = MimeTypeSystem::shared();

enum class Kind { audio, movie, text, otherData, none };

Kind kindOf(const std::optional<UTType>& type) {
  if (!type) return Kind::none;
  EXPECT_TRUE(types.conforms(*type, UTType::data())) << type->identifier();
  const bool audio = types.conforms(*type, UTType::audio());
  const bool movie = types.conforms(*type, UTType::movie());
  const bool text = types.conforms(*type, UTType::plainText());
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

TEST(TypeSystemTest, ContentTypeByFileNameAlone) {
  EXPECT_EQ(types.contentTypeForFileName("Song.MP3"), "audio/mpeg");
  EXPECT_EQ(types.contentTypeForFileName("report.pdf"), "application/pdf");
  EXPECT_EQ(types.contentTypeForFileName("no-extension"), "application/octet-stream");
  EXPECT_EQ(types.contentTypeForFileName(""), "application/octet-stream");
}

}  // namespace
}  // namespace orvane::host
