// An inbox in a fresh temporary folder, with helpers that lay out account
// records and requests byte for byte, so the tests of the account, the sweep
// and the claim do not depend on the code they check.
#pragma once

#include "SystemCalls/Syscalls.hpp"
#include "support/TempDir.hpp"

#include <OrvaneShareKit/ShareInbox.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace orvane::test {

// Two fixed epochs in the kit's identifier form, and request identifiers.
inline constexpr std::string_view epochA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline constexpr std::string_view epochB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline constexpr std::string_view requestId = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
inline constexpr std::string_view otherRequestId = "12345678-9abc-4def-8123-456789abcdef";
// A claim time well inside the range of real dates.
inline constexpr double baseTime = 1767225600.0;

// The record's JSON as a writer would lay it out.
inline std::string recordJson(std::string_view epoch, std::optional<std::string_view> key = std::nullopt) {
  std::string out = "{\"epoch\":\"" + std::string(epoch) + "\"";
  if (key) out += ",\"key\":\"" + std::string(*key) + "\"";
  return out + "}";
}

// A format-4 manifest with the given items (JSON objects, comma-separated).
inline std::string manifestJson(double created, std::string_view epoch, std::string_view items) {
  char createdText[64];
  std::snprintf(createdText, sizeof createdText, "%.17g", created);
  return std::string("{\"version\":4,\"created\":") + createdText + ",\"epoch\":\"" + std::string(epoch) +
         "\",\"items\":[" + std::string(items) + "]}";
}


// A fresh folder holding an inbox root "ShareInbox" and a snapshots folder
// "ShareSnapshots" (neither created yet).
class InboxFolder {
 public:
  InboxFolder() : inbox(dir.url("ShareInbox"), dir.url("ShareSnapshots")) {}

  // An inbox value on the same folders with other limits.
  ShareInbox withLimits(const ShareInbox::Limits& limits) const {
    return ShareInbox(dir.url("ShareInbox"), dir.url("ShareSnapshots"), limits);
  }

  std::filesystem::path root() const { return dir / "ShareInbox"; }
  std::filesystem::path snapshots() const { return dir / "ShareSnapshots"; }

  void writeRecord(std::string_view contents) const { dir.write("ShareInbox/account", contents); }
  std::string record() const { return readFile(root() / "account"); }

  // A request folder <state>/<id> with "request.json" and the given files
  // (paths below "files", each with its size).
  void placeRequest(std::string_view state, std::string_view id, std::string_view manifest,
                    const std::vector<std::pair<std::string, std::int64_t>>& files = {}) const {
    const std::string folder = "ShareInbox/" + std::string(state) + "/" + std::string(id);
    dir.write(folder + "/request.json", manifest);
    for (const auto& [path, size] : files) dir.writeSized(folder + "/files/" + path, size);
  }

  // A pending request of epochA written at `created` with one text item.
  void placeTextRequest(std::string_view id = requestId, double created = baseTime,
                        std::string_view epoch = epochA) const {
    placeRequest("pending", id, manifestJson(created, epoch, R"({"text":"hello"})"));
  }

  std::vector<std::string> tree(std::string_view relative) const { return dir.tree(relative); }

  TempDir dir;
  ShareInbox inbox;
};

class InboxTest : public ::testing::Test, public InboxFolder {};

}  // namespace orvane::test
