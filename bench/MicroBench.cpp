// The small pure functions on every share's path: making a safe file name,
// checking a request identifier, and counting and cutting a text of
// maxTextLength characters, ASCII and mixed. "ASCII, one accent at the end"
// is ASCII that the fast path must hand to the segmenter: the cost the fast
// path saves.
#include <OrvaneShareKit/Platform/Text.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr std::int64_t kCharacters = ShareInbox::maxTextLength;

std::string asciiText() {
  const std::string sentence = "The quick brown fox jumps over the lazy dog.\r\n";
  std::string text;
  while (text::characterCount(text) + static_cast<std::int64_t>(sentence.size()) < kCharacters) text += sentence;
  text.append(static_cast<std::size_t>(kCharacters - text::characterCount(text)), 'x');
  return text;
}

// ASCII words with accented Latin (precomposed and combining), CJK, emoji
// with skin tones, a family sequence and flags: about a third of the
// characters are not ASCII.
std::string mixedText() {
  const std::vector<std::string> pieces = {
      "Caf\xC3\xA9 ", "cre\xCC\x80me ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA ",
      "plain words here. ", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
  };
  std::string text;
  std::int64_t count = 0;
  for (std::size_t i = 0;; ++i) {
    const std::string& piece = pieces[i % pieces.size()];
    const std::int64_t add = text::characterCount(piece);
    if (count + add > kCharacters) break;
    text += piece;
    count += add;
  }
  text.append(static_cast<std::size_t>(kCharacters - count), 'x');
  return text;
}

std::string asciiWithOneAccent() {
  std::string text = asciiText();
  text.back() = 'e';
  text += "\xCC\x81";  // combining acute: still kCharacters characters
  return text;
}

const std::string& textOf(std::int64_t kind) {
  static const std::string ascii = asciiText();
  static const std::string mixed = mixedText();
  static const std::string accent = asciiWithOneAccent();
  return kind == 0 ? ascii : kind == 1 ? mixed : accent;
}

void nameTexts(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  state.SetLabel(kind == 0 ? "ASCII" : kind == 1 ? "mixed" : "ASCII, one accent at the end");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textOf(kind).size()));
}

void BM_CharacterCount(benchmark::State& state) {
  const std::string& text = textOf(state.range(0));
  for (auto _ : state) {
    const std::int64_t count = text::characterCount(text);
    if (count != kCharacters) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(count);
  }
  nameTexts(state);
}
BENCHMARK(BM_CharacterCount)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Cutting to one character less than the text holds walks all of it, as
// validating an over-long text does.
void BM_Prefix(benchmark::State& state) {
  const std::string& text = textOf(state.range(0));
  for (auto _ : state) {
    std::string cut = text::prefix(text, kCharacters - 1);
    benchmark::DoNotOptimize(cut);
  }
  nameTexts(state);
}
BENCHMARK(BM_Prefix)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

const std::vector<std::string>& displayNames() {
  static const std::vector<std::string> names = [] {
    std::string longName;
    while (longName.size() < 300) longName += "Sommerferien am Meer \xE2\x80\x94 Tag ";
    return std::vector<std::string>{
        "IMG_2041.MOV",
        "Holiday video (final).mp4",
        "../../etc/passwd",
        std::string("..hidden:clip/with\0nul.mkv", 26),
        "caf\xC3\xA9 \xF0\x9F\x8E\xB5 live\xFF\xFE.flac",
        longName + ".webm",
    };
  }();
  return names;
}

void BM_SafeFileName(benchmark::State& state) {
  const std::string& name = displayNames()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string safe = ShareInbox::safeFileName(name);
    benchmark::DoNotOptimize(safe);
  }
  state.SetLabel(std::to_string(name.size()) + " bytes");
}
BENCHMARK(BM_SafeFileName)->DenseRange(0, 5);

void BM_IsRequestId(benchmark::State& state) {
  const std::vector<std::string> texts = {"3f2b8c1e-9d4a-4e7b-a2c5-6e1f0d9b8a47", "3F2B8C1E-9D4A-4E7B-A2C5-6E1F0D9B8A47",
                                          "3f2b8c1e-9d4a-4e7b-a2c5-6e1f0d9b8a4"};
  const std::string& text = texts[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(ShareInbox::isRequestId(text));
  state.SetLabel(state.range(0) == 0 ? "valid" : state.range(0) == 1 ? "upper case" : "35 characters");
}
BENCHMARK(BM_IsRequestId)->DenseRange(0, 2);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
