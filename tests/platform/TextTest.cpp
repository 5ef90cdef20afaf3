#include <OrvaneShareKit/Platform/Text.hpp>

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvane::text {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextTest, CharacterCountIsExtendedGraphemeClusters) {
  struct Case {
    std::string text;
    std::int64_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\r\r\n\n\r", 4},
      {"e\xCC\x81", 1},                                      // e + combining acute
      {"a\xCC\x81\xCC\xA3\xCC\x88z", 2},                     // three combining marks
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB", 3},  // skin tones
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6", 1},  // ZWJ family
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},  // two flags
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},                  // a flag and a lone indicator
      {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 3},                              // precomposed Hangul
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},                              // conjoining jamo
      {"a\xFF" "b", 3},
      {"\xC3", 1},
      {"\xE2\x82", 1},
      {"\xF0\x9F\x98", 1},
      {"\xC0\x80", 2},
      {"\xED\xA0\x80", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(characterCount(c.text), c.count);
    EXPECT_EQ(prefix(c.text, c.count), repairedUtf8(c.text));
    if (c.count > 0) {
      EXPECT_LT(prefix(c.text, c.count - 1).size(), repairedUtf8(c.text).size());
    }
  }
}

TEST(TextTest, AsciiFastPathAgreesWithTheSegmenter) {
  std::string ascii;
  for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
  ascii += "\r\n\r\r\n\n\n\r\r\r\n";
  // The trailing "é" sends the whole text through the segmenter.
  EXPECT_EQ(characterCount(ascii + "\xC3\xA9"), characterCount(ascii) + 1);
  EXPECT_EQ(characterCount(ascii), 128 + 8);
}

TEST(TextTest, PrefixNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::int64_t count;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"a\r\nb", 2, "a\r\n"},
      {"a\r\nb", 1, "a"},
      {"ae\xCC\x81", 1, "a"},
      {"ae\xCC\x81", 2, "ae\xCC\x81"},
      {"x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDy", 2, "x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
      {"a\xFF" "b", 2, "a" + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " " + std::to_string(c.count));
    EXPECT_EQ(prefix(c.text, c.count), c.prefix);
  }
}

TEST(TextTest, TrimmedRemovesCategoryZAndTheControlsOfTheSet) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // LINE and PARAGRAPH SEPARATOR
      {"\xC2\x85x\xE1\x9A\x80", "x"},              // NEL, OGHAM SPACE MARK
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is Cf
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},          // MONGOLIAN VOWEL SEPARATOR is Cf
      {"\x1Cx\x1F", "\x1Cx\x1F"},                  // information separators are not in the set
      {" \xFF x \xFF ", "\xFF x \xFF"},
      {"\xC2 ", "\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trimmed(c.text), c.trimmed);
  }
}

TEST(TextTest, CanonicallyEqualComparesNfd) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"\xC3\xA9", "e\xCC\x81", true},
      {"\xC3\xA9", "e", false},
      {"\xE2\x84\xAA", "K", true},           // KELVIN SIGN decomposes to ASCII
      {"\xC3\x85", "\xE2\x84\xAB", true},    // Å and ANGSTROM SIGN
      {"q\xCC\xA3\xCC\x87", "q\xCC\x87\xCC\xA3", true},  // combining marks reordered
      {"\xEF\xAC\x81", "fi", false},         // a compatibility, not canonical, equivalent
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},  // Hangul syllable and jamo
      {"\xFF", "\xFE", true},                // both are one U+FFFD once repaired
      {"\xFF", kReplacement, true},
      {"a\xFF", "b\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal);
    EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal);
  }
}

TEST(TextTest, Utf8ValidationAndRepair) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"", true, ""},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xEF\xBF\xBE", true, "\xEF\xBF\xBE"},            // a noncharacter is well-formed
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},    // U+10FFFF
      {"\xF4\x90\x80\x80", false, r + r + r + r},        // above U+10FFFF
      {"\xED\xA0\x80", false, r + r + r},                // surrogate
      {"\xC0\xAF", false, r + r},                        // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},
      {"\xF0\x80\x80\xAF", false, r + r + r + r},
      {"\xC3", false, r},
      {"\xE2\x82", false, r},
      {"\xE2\x82" "a", false, r + "a"},
      {"\xF0\x9F\x98\xC3\xA9", false, r + "\xC3\xA9"},
      {"\x80\xBF", false, r + r},
      {"a\xFF" "b", false, "a" + r + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
    EXPECT_EQ(repairedUtf8(c.text), c.repaired);
    EXPECT_TRUE(isValidUtf8(repairedUtf8(c.text)));
  }
}

// Byte offsets of the cluster boundaries ICU finds in the whole of
// well-formed `text`, the end included.
std::vector<std::size_t> wholeTextBoundaries(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
  breaks->setText(&utext, status);
  std::vector<std::size_t> boundaries;
  for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    boundaries.push_back(static_cast<std::size_t>(at));
  }
  breaks.reset();
  utext_close(&utext);
  return boundaries;
}

// Counting and cutting skip the segmenter on ASCII and cut the text into
// pieces; random texts of characters that extend, join, prepend or pair,
// with ASCII runs long and short around them, must give what segmenting the
// whole text gives.
TEST(TextTest, PiecewiseSegmentingAgreesWithTheWholeText) {
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", "\r", "\n", "\r\n", "\xCC\x81" /* combining acute */, "\xE2\x80\x8D" /* ZWJ */,
      "\xF0\x9F\x91\x8D" /* thumbs up */, "\xF0\x9F\x8F\xBD" /* skin tone */, "\xF0\x9F\x87\xA9" /* RI */,
      "\xD8\x80" /* U+0600, prepends */, "\xE0\xA4\x83" /* U+0903, spacing mark */, "\xE1\x84\x80" /* L jamo */,
      "\xE1\x85\xA1" /* V jamo */, "\xFF", "\x80", "\xE2\x82" /* truncated */, "\xC3\xA9", "\xEF\xB8\x8F",
      std::string(300, 'x'), std::string(40, 'y')};
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 60);
    for (int i = 0; i < pieces; ++i) {
      // Mostly ASCII, as real texts are.
      text += random() % 3 == 0 ? alphabet[random() % alphabet.size()] : alphabet[random() % 3];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string repaired = repairedUtf8(text);
    const std::vector<std::size_t> boundaries = wholeTextBoundaries(repaired);
    ASSERT_EQ(characterCount(text), static_cast<std::int64_t>(boundaries.size()));
    for (std::size_t count = 1; count <= boundaries.size(); ++count) {
      ASSERT_EQ(prefix(text, static_cast<std::int64_t>(count)), repaired.substr(0, boundaries[count - 1]))
          << count << " characters";
    }
  }
}

}  // namespace
}  // namespace orvane::text
