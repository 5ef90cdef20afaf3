// One hand-off end to end: write a request, claim it back with its copies.
// The snapshot copies are removed between iterations outside the timing.
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A fresh folder beside the test folders, gone when the benchmark ends.
class BenchFolder {
 public:
  BenchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const noexcept { return path_; }
  Url url(const std::string& name) const { return Url::fileUrl((path_ / name).string(), true); }

 private:
  fs::path path_;
};

void writeSized(const fs::path& file, std::size_t size) {
  std::string contents(size, '\0');
  for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(size));
}

void runHandOff(benchmark::State& state, const BenchFolder& folder, const std::vector<ShareInbox::Item>& items,
                std::int64_t bytesPerRequest) {
  const ShareInbox inbox(folder.url("ShareInbox"), folder.url("ShareSnapshots"));
  const std::optional<std::string> epoch = inbox.accountOpened("bench", std::nullopt);
  if (!epoch) {
    state.SkipWithError("accountOpened failed");
    return;
  }
  for (auto _ : state) {
    const std::string id = inbox.write(items, inbox.ticket(), clock::now());
    const std::optional<ShareInbox::Request> request = inbox.claim(id, *epoch, clock::now());
    if (!request || request->items.size() != items.size()) {
      state.SkipWithError("claim did not deliver the whole request");
      break;
    }
    state.PauseTiming();
    SafeFolder::open(inbox.snapshots(), SafeFolder::Create::no)->remove(id);
    state.ResumeTiming();
  }
  if (bytesPerRequest > 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytesPerRequest);
}

void BM_HandOffTextAndLink(benchmark::State& state) {
  const BenchFolder folder;
  runHandOff(state, folder,
             {ShareInbox::Item::text("A short note that came with the share."),
              ShareInbox::Item::url(*Url::parse("https://example.org/watch?v=abc123"))},
             0);
}
BENCHMARK(BM_HandOffTextAndLink)->Unit(benchmark::kMicrosecond);

// Files given by location are copied on writing and again on claiming: on a
// file system without clones that is 2 x 20 MiB of bytes per iteration.
void BM_HandOffTwentyFilesOfOneMiB(benchmark::State& state) {
  const BenchFolder folder;
  std::vector<ShareInbox::Item> items;
  fs::create_directory(folder.path() / "source");
  for (int i = 0; i < 20; ++i) {
    const fs::path file = folder.path() / "source" / ("clip-" + std::to_string(i) + ".mp4");
    writeSized(file, 1 << 20);
    items.push_back(ShareInbox::Item::file(Url::fileUrl(file.string())));
  }
  runHandOff(state, folder, items, 20 << 20);
}
BENCHMARK(BM_HandOffTwentyFilesOfOneMiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
