// Writing one request of a text, a link and a 1 MiB file: copied from outside
// the staging folder, or moved in from it.
#include <OrvaneShareKit/ShareInbox.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 1 << 20;

// A fresh folder for one benchmark run, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::string contents(size, 'x');
  std::ofstream(path, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::vector<ShareInbox::Item> request(const fs::path& file) {
  return {ShareInbox::Item::text("A note that came with the share."),
          ShareInbox::Item::url(*Url::parse("https://example.com/articles/1234?ref=share")),
          ShareInbox::Item::file(Url::fileUrl(file.string()))};
}

// The file lies outside any consumed folder: it is cloned (or byte-copied
// where the file system cannot clone).
void BM_WriteCopyingFile(benchmark::State& state) {
  Scratch scratch;
  const fs::path file = scratch.path() / "in/video.mp4";
  writeFile(file, kFileBytes);
  const ShareInbox inbox(Url::fileUrl((scratch.path() / "group/ShareInbox").string(), true));
  const auto items = request(file);
  for (auto _ : state) {
    benchmark::DoNotOptimize(inbox.write(items, ShareInbox::Ticket{"epoch"}, 1.0));
    state.PauseTiming();
    fs::remove_all(scratch.path() / "group/ShareInbox/pending");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_WriteCopyingFile)->Unit(benchmark::kMicrosecond);

// The file is staged inside the consumed folder: it is moved by rename.
void BM_WriteMovingStagedFile(benchmark::State& state) {
  Scratch scratch;
  const fs::path staging = scratch.path() / "staging";
  const fs::path file = staging / "x/video.mp4";
  const ShareInbox inbox(Url::fileUrl((scratch.path() / "group/ShareInbox").string(), true));
  const std::optional<Url> consuming = Url::fileUrl(staging.string(), true);
  const auto items = request(file);
  for (auto _ : state) {
    state.PauseTiming();
    writeFile(file, kFileBytes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(inbox.write(items, ShareInbox::Ticket{"epoch"}, 1.0, consuming));
    state.PauseTiming();
    fs::remove_all(scratch.path() / "group/ShareInbox/pending");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteMovingStagedFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
