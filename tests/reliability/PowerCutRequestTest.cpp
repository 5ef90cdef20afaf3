// What a power cut can leave of a published request, since nothing is
// flushed: stored files empty, cut short or zero-filled, and the manifest
// the same. A claim never fails on such a request: a damaged manifest
// destroys the request, and a damaged file is delivered as it is (the
// manifest holds no sizes, so the claim cannot tell).
#include "Evidence.hpp"

#include "support/TempDir.hpp"

#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t itemSize = 300000;

void truncateTo(const fs::path& file, std::uintmax_t size) { fs::resize_file(file, size); }

void zeroFill(const fs::path& file) {
  const std::uintmax_t size = fs::file_size(file);
  fs::resize_file(file, 0);
  fs::resize_file(file, size);
}

TEST(PowerCutRequestTest, ClaimsOfDamagedRequestsNeverFail) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& request, const fs::path& file)> damage;
    // The sizes of the delivered files, or absent when nothing is delivered.
    std::optional<std::vector<std::uintmax_t>> delivered;
  };
  const std::vector<Case> cases = {
      {"file empty", [](const fs::path&, const fs::path& file) { truncateTo(file, 0); },
       std::vector<std::uintmax_t>{0}},
      {"file cut short", [](const fs::path&, const fs::path& file) { truncateTo(file, 4096); },
       std::vector<std::uintmax_t>{4096}},
      {"file zero-filled", [](const fs::path&, const fs::path& file) { zeroFill(file); },
       std::vector<std::uintmax_t>{itemSize}},
      {"file gone", [](const fs::path&, const fs::path& file) { fs::remove(file); }, std::vector<std::uintmax_t>{}},
      {"manifest empty", [](const fs::path& request, const fs::path&) { truncateTo(request / "request.json", 0); },
       std::nullopt},
      {"manifest cut short", [](const fs::path& request, const fs::path&) { truncateTo(request / "request.json", 20); },
       std::nullopt},
      {"manifest zero-filled", [](const fs::path& request, const fs::path&) { zeroFill(request / "request.json"); },
       std::nullopt},
      {"request folder empty", [](const fs::path& request, const fs::path&) {
         fs::remove_all(request);
         fs::create_directory(request);
       },
       std::nullopt},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    test::TempDir dir;
    const ShareInbox inbox(dir.url("ShareInbox"), dir.url("ShareSnapshots"));
    const fs::path source = reliability::writePatternFile(dir / "sources", itemSize, 4);
    const std::string epoch = *inbox.accountOpened("K");
    const std::string id = inbox.write({ShareInbox::Item::text("hello"), ShareInbox::Item::file(Url::fileUrl(source.string()))},
                                       ShareInbox::Ticket{epoch}, clock::now());
    const fs::path request = dir / "ShareInbox" / "pending" / id;
    entry.damage(request, request / "files" / "1" / source.filename());

    const std::optional<ShareInbox::Request> claimed = inbox.claim(id, epoch, clock::now());
    ASSERT_EQ(claimed.has_value(), entry.delivered.has_value());
    EXPECT_TRUE(dir.tree("ShareInbox/pending").empty());
    EXPECT_TRUE(dir.tree("ShareInbox/claimed").empty());
    if (!claimed) continue;
    std::vector<std::uintmax_t> sizes;
    for (const ShareInbox::Item& item : claimed->items) {
      if (const auto* file = item.as<ShareInbox::Item::File>()) sizes.push_back(fs::file_size(file->url.path()));
    }
    EXPECT_EQ(claimed->items.front(), ShareInbox::Item::text("hello"));
    EXPECT_EQ(sizes, *entry.delivered);
  }
}

}  // namespace
}  // namespace orvane
