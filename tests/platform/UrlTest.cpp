/*
 * Checks how Url turns file paths into percent-encoded text and back, and how it parses, extends,
 * shortens and normalizes URLs. The tests mostly walk tables of literal inputs and expected
 * results, with SCOPED_TRACE naming the row that failed. They share no state, so they need no
 * order. Keep the two forms apart when adding rows: absoluteString() is the encoded text, while
 * path() of a file URL is decoded.
 */
#include <OrvaneShareKit/Platform/Url.hpp>

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(UrlTest, FileUrlEncodesWhatAPathMayNotHoldAndPathDecodesIt) {
  struct Case {
    std::string path;
    bool isDirectory;
    std::string text;
    // Differs from the input path in two ways: a trailing "/" is gone, and "tmp/a" has gained a
    // leading "/".
    std::string pathBack;
  };
  // Encoding works byte by byte, so bytes that are not valid UTF-8 survive the round trip too. "%"
  // itself must become "%25", and a bare "?" or "#" would end the path and start a query or
  // fragment.
  const Case cases[] = {
      {"/tmp/a", false, "file:///tmp/a", "/tmp/a"},
      {"/tmp/a", true, "file:///tmp/a/", "/tmp/a"},
      {"/tmp/a/", true, "file:///tmp/a/", "/tmp/a"},
      {"/", true, "file:///", "/"},
      {"tmp/a", false, "file:///tmp/a", "/tmp/a"},
      {"/a b/c d.mp3", false, "file:///a%20b/c%20d.mp3", "/a b/c d.mp3"},
      {"/100%/x", false, "file:///100%25/x", "/100%/x"},
      {"/a?b#c", false, "file:///a%3Fb%23c", "/a?b#c"},
      {"/[x]\"<>\\^`{|}", false, "file:///%5Bx%5D%22%3C%3E%5C%5E%60%7B%7C%7D", "/[x]\"<>\\^`{|}"},
      {"/keep:@!$&'()*+,;=-._~", false, "file:///keep:@!$&'()*+,;=-._~", "/keep:@!$&'()*+,;=-._~"},
      {"/caf\xC3\xA9", false, "file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"/bad\xFF\xC0\x80", false, "file:///bad%FF%C0%80", "/bad\xFF\xC0\x80"},
      {"/tab\there\nnl", false, "file:///tab%09here%0Anl", "/tab\there\nnl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Url url = Url::fileUrl(c.path, c.isDirectory);
    EXPECT_EQ(url.absoluteString(), c.text);
    EXPECT_EQ(url.path(), c.pathBack);
    EXPECT_TRUE(url.isFileUrl());
    // The built URL must equal the one parsed from its own text, so both ways of making a Url have
    // to agree on every part that equality compares.
    const auto reparsed = Url::parse(url.absoluteString());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(*reparsed, url);
  }
}

TEST(UrlTest, ParseAcceptsExactlyUriReferencesAndKeepsTheText) {
  struct Case {
    std::string text;
    bool parses;
    std::optional<std::string> scheme;
    bool isFile;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", true, "https", false},
      {"HTTPS://Example.com", true, "https", false},
      {"FILE:///tmp/x", true, "file", true},
      {"file:relative", true, "file", true},
      {"orvane-mac://share/abc", true, "orvane-mac", false},
      {"mailto:someone@example.com", true, "mailto", false},
      {"a/b", true, std::nullopt, false},
      {"//host/path", true, std::nullopt, false},
      {"", true, std::nullopt, false},
      {"http://x y", false, std::nullopt, false},
      {"http://x/%zz", false, std::nullopt, false},
      {"http://x/%4", false, std::nullopt, false},
      {"http://x/\xC3\xA9", false, std::nullopt, false},
      {"1http://x", false, std::nullopt, false},
      {"http://[::1", false, std::nullopt, false},
      {"a b", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->isFileUrl(), c.isFile);
  }
}

TEST(UrlTest, HostIsDecodedLowerCasedAndAbsentWithoutAuthority) {
  const struct {
    const char* text;
    std::optional<std::string> host;
  } cases[] = {
      {"orvane-mac://share/abc", "share"},
      {"file:///srv/x.wav", ""},
      {"file://localhost/srv/x.wav", "localhost"},
      {"FILE://Evil.Example.COM/srv/x.wav", "evil.example.com"},
      {"http://%41b.example/", "ab.example"},
      {"http://[::1]:80/", "[::1]"},
      {"mailto:someone@example.org", std::nullopt},
      {"relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is dereferenced unchecked, so each row here must be text that parses.
    EXPECT_EQ(Url::parse(c.text)->host(), c.host);
  }
}

// Only a file URL of this machine names a local file: the path of another
// host's file URL is that host's file, never the local one of that path.
TEST(UrlTest, AFileUrlNamesALocalFileOnlyWithoutAHostOrWithLocalhost) {
  // The whole decoded, lower-cased host is compared: "%6Cocalhost" matches,
  // "localhost.example.com" does not. The loopback address is refused as well, because only the
  // name counts.
  const struct {
    const char* text;
    bool isFile;
  } cases[] = {
      {"file:///srv/x.wav", true},
      {"file:/srv/x.wav", true},
      {"file://localhost/srv/x.wav", true},
      {"FILE://LocalHost/srv/x.wav", true},
      {"file://%6Cocalhost/srv/x.wav", true},
      {"file://evil.example.com/srv/music/x.wav", false},
      {"file://localhost.example.com/srv/x.wav", false},
      {"file://127.0.0.1/srv/x.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text)->isFileUrl(), c.isFile);
  }
}

TEST(UrlTest, PathOfOtherUrlsIsAsWrittenAndFilePathsDecodeEverythingButNul) {
  // Outside file URLs the escapes stay, yet the trailing "/" is still dropped.
  EXPECT_EQ(Url::parse("https://x/a%20b/")->path(), "/a%20b");
  EXPECT_EQ(Url::parse("https://x")->path(), "");
  // An encoded slash becomes a real separator, so the decoded path can have more components than
  // the text shows.
  EXPECT_EQ(Url::parse("file://host/a%2Fb?q#f")->path(), "/a/b");
  // A decoded NUL would end the path early in any C call, which would then name "/a"; it stays as
  // "%00".
  EXPECT_EQ(Url::parse("file:///a%00b")->path(), "/a%00b");
  // Decoding is a single pass: "%25" becomes "%", and the "00" behind it is not read again as part
  // of an escape.
  EXPECT_EQ(Url::parse("file:///a%2500")->path(), "/a%00");
}

// A "/" after a last component makes the kernel follow a link there: every
// trailing "/" goes, only the root keeps its own.
TEST(UrlTest, PathDropsEveryTrailingSlashButTheRoots) {
  struct Case {
    std::string text;
    std::string path;
  };
  // Slashes are trimmed after decoding. "/W/link/%2F" first becomes "/W/link//" and then
  // "/W/link"; trimming the text first would leave slashes behind.
  const Case cases[] = {
      {"file:///W/link//", "/W/link"},
      {"file:///W/link///", "/W/link"},
      {"file:///W/link/%2F", "/W/link"},
      {"file:///W/link%2F%2F", "/W/link"},
      {"file:////", "/"},
      {"file:///%2F", "/"},
      {"https://x/a//", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text)->path(), c.path);
  }
  // The doubled slash must not count as an empty last component, or the "parent" would still be
  // ShareInbox itself.
  EXPECT_EQ(Url::parse("file:///root/ShareInbox//")->deletingLastPathComponent().absoluteString(), "file:///root/");
  EXPECT_EQ(Url::parse("file:///a/song.mp3//")->lastPathComponent(), "song.mp3");
}

TEST(UrlTest, Appending) {
  struct Case {
    std::string base;
    std::string relative;
    // True adds a closing "/"; false does not take away one that the relative path brings, as "d/"
    // shows.
    bool isDirectory;
    std::string text;
  };
  // The relative part is a raw path, not URL text, so its "%" is encoded while its "/" still
  // separates. The new component goes before any query or fragment. "a:b" on an empty base gets
  // "./" in front, since "a:" would otherwise read as a scheme.
  const Case cases[] = {
      {"file:///tmp/", "a", false, "file:///tmp/a"},
      {"file:///tmp", "a", false, "file:///tmp/a"},
      {"file:///tmp/", "a/b", true, "file:///tmp/a/b/"},
      {"file:///tmp/", "/a", false, "file:///tmp/a"},
      {"file:///tmp/", "d/", false, "file:///tmp/d/"},
      {"file:///tmp/", "x y/50%#?.txt", false, "file:///tmp/x%20y/50%25%23%3F.txt"},
      {"file:///tmp/", "\xFF", false, "file:///tmp/%FF"},
      {"file:///", "ShareInbox", true, "file:///ShareInbox/"},
      {"https://x", "a", false, "https://x/a"},
      {"https://x/p?q=1#f", "a", false, "https://x/p/a?q=1#f"},
      {"", "a:b", false, "./a:b"},
      {"x:", "/a", false, "x:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.relative);
    const Url base = *Url::parse(c.base);
    const Url appended = base.appending(c.relative, c.isDirectory);
    EXPECT_EQ(appended.absoluteString(), c.text);
    // Parsing the result again shows that an appended name can neither create nor change the
    // scheme.
    EXPECT_EQ(Url::parse(appended.absoluteString())->scheme(), base.scheme());
  }
  const Url staged = Url::fileUrl("/s", true).appending("id/n a\xC3\xA9.mp3", false);
  EXPECT_EQ(staged.path(), "/s/id/n a\xC3\xA9.mp3");
  EXPECT_EQ(staged.lastPathComponent(), "n a\xC3\xA9.mp3");
}

TEST(UrlTest, DeletingLastPathComponent) {
  struct Case {
    std::string text;
    std::string parent;
  };
  // The root is its own parent. For "/a/.." cutting off the ".." would give "/a/", which lies
  // below the folder meant, so a further "../" is added instead. A lone "a" gives "./" rather than
  // an empty reference.
  const Case cases[] = {
      {"file:///a/b", "file:///a/"},
      {"file:///a/b/", "file:///a/"},
      {"file:///a", "file:///"},
      {"file:///", "file:///"},
      {"file:///a/..", "file:///a/../../"},
      {"file:///X.app/Contents/PlugIns/Y.appex/", "file:///X.app/Contents/PlugIns/"},
      {"https://x/a/b?q", "https://x/a/?q"},
      {"a", "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text)->deletingLastPathComponent().absoluteString(), c.parent);
  }
}

TEST(UrlTest, LastPathComponentAndPathExtension) {
  struct Case {
    std::string text;
    std::string last;
    std::string extension;
  };
  // The extension follows the last dot of the decoded name, with its case kept: "m%34a" gives
  // "m4a". A dot that begins the name or ends it yields none.
  const Case cases[] = {
      {"file:///a/song.mp3", "song.mp3", "mp3"},
      {"file:///a/song.MP3/", "song.MP3", "MP3"},
      {"file:///a/archive.tar.gz", "archive.tar.gz", "gz"},
      {"file:///a/.hidden", ".hidden", ""},
      {"file:///a/.hidden.txt", ".hidden.txt", "txt"},
      {"file:///a/noext", "noext", ""},
      {"file:///a/trailing.", "trailing.", ""},
      {"file:///a/x%20y.m%34a", "x y.m4a", "m4a"},
      {"file:///", "", ""},
      {"orvane-mac://share/0d1b", "0d1b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    EXPECT_EQ(url->lastPathComponent(), c.last);
    EXPECT_EQ(url->pathExtension(), c.extension);
  }
}

TEST(UrlTest, StandardizedFileUrlResolvesDotsOfTheDecodedPath) {
  struct Case {
    std::string text;
    std::string standardized;
  };
  // Dots are resolved after decoding: "/s/x%2F..%2F..%2Fetc" becomes "/s/x/../../etc", where the
  // two ".." cancel "x" and "s" and leave "/etc". Extra ".." stop at the root, and the result is
  // encoded again. URLs that are not file URLs come back unchanged.
  const Case cases[] = {
      {"file:///a/./b/../c", "file:///a/c"},
      {"file:///a/b/..", "file:///a/"},
      {"file:///a/b/.", "file:///a/b/"},
      {"file:///../../a", "file:///a"},
      {"file:///a//b/", "file:///a/b/"},
      {"file:///s/x%2F..%2F..%2Fetc", "file:///etc"},
      {"file:///s/%2E%2E/t", "file:///t"},
      {"file:///s/..x/a%20b", "file:///s/..x/a%20b"},
      {"https://x/a/../b", "https://x/a/../b"},
      {"a/../b", "a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text)->standardizedFileUrl().absoluteString(), c.standardized);
  }
}

}  // namespace
}  // namespace orvane
