// Encoding and decoding a manifest of about 1 MiB: one large text full of
// escapes and non-ASCII characters, and 19 other items of every kind.
#include "Manifest.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace orvane::manifest {
namespace {

using Item = ShareInbox::Item;

// Text bytes that make the encoded manifest just under 1 MiB.
constexpr std::size_t targetBytes = 890 * 1024;

// Whole pieces are appended, so the text ends on a complete character and overshoots the target by
// less than one piece. A piece is 69 bytes: 13208 of them make 911352, still below 911360, so one
// more is added and the text holds 911421. With short JSON escapes each piece grows to 79 bytes,
// about 1043500 in all.
std::string largeText() {
  // ASCII words, quotes, backslashes, control characters, accented Latin,
  // CJK and emoji with a skin-tone modifier.
  const std::string piece =
      "Ein \"Zitat\" mit \\ und\ttab\nneue Zeile caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \x01 end. ";
  std::string text;
  while (text.size() < targetBytes) text += piece;
  return text;
}

StoredRequest largeRequest() {
  StoredRequest request;
  // More digits than a double of this size can hold (its steps are about 2.4e-7), so the number is
  // rounded before it is encoded.
  request.created = 1766400000.123456789;
  request.epoch = "0f8e2b1c-5d3a-4c2e-9b7a-1e2d3c4b5a69";
  request.items.push_back(storedItem(Item::text(largeText())));
  for (int i = 1; i < 20; ++i) {
    switch (i % 4) {
      // The remainder deals out four files and five each of links, too-large and unsupported
      // items. A file's index equals its position in the list, and only its entry is made: nothing
      // is put on disk.
      case 0: request.items.push_back(storedFile(i, "Track " + std::to_string(i) + ".mp3")); break;
      case 1: request.items.push_back(storedItem(Item::url(*Url::parse("https://a.example/p?i=" + std::to_string(i)))));
        break;
      case 2: request.items.push_back(storedItem(Item::tooLarge("movie-" + std::to_string(i) + ".mov", 600000000)));
        break;
      default: request.items.push_back(storedItem(Item::unsupported("doc-" + std::to_string(i) + ".pdf"))); break;
    }
  }
  return request;
}

void BM_Encode(benchmark::State& state) {
  const StoredRequest request = largeRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string encoded = encode(request);
    // Every pass encodes the same request, so the last size stands for all of them in the
    // throughput below.
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["manifest_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  // Encoded once before the loop, so that only decoding is timed.
  const std::string encoded = encode(largeRequest());
  for (auto _ : state) {
    std::optional<StoredRequest> request = decode(encoded);
    if (!request) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMapItems(benchmark::State& state) {
  const std::string encoded = encode(largeRequest());
  // Answers that no file could be restored, which keeps file copying out of the timing.
  const FileRestorer restoreNothing = [](std::int64_t, std::string_view) -> std::optional<Url> {
    return std::nullopt;
  };
  for (auto _ : state) {
    std::optional<StoredRequest> request = decode(encoded);
    if (!request) {
      state.SkipWithError("decode failed");
      // Leaving here keeps the empty optional from being dereferenced below.
      break;
    }
    std::vector<Item> mapped = items(*request, ShareInbox::Limits::standard, restoreNothing);
    benchmark::DoNotOptimize(mapped);
  }
  // Counted in manifest bytes as in BM_Decode, so the difference between the two is the cost of
  // mapping.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeAndMapItems)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::manifest

BENCHMARK_MAIN();
