// What the reliability harness judges the inbox by: files that can prove on
// their own that they are whole, a check of every published request, tree
// differences, and fingerprints of folders that must never change.
#pragma once

#include <OrvaneShareKit/ShareInbox.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::reliability {

// Pattern files: the name "f<size>-<seed>.bin" tells the size, and every
// byte follows from size, seed and offset, so a copy anywhere can be checked
// without knowing where it came from. Such a name is its own safe form.
std::string patternName(std::int64_t size, std::uint32_t seed);
std::string patternBytes(std::int64_t size, std::uint32_t seed);
std::filesystem::path writePatternFile(const std::filesystem::path& folder, std::int64_t size,
                                       std::uint32_t seed);
// "" when the regular file at `path` (not followed) is a whole copy of the
// pattern its name gives; otherwise what is wrong with it.
std::string patternProblem(const std::filesystem::path& path);

// The state of the request folders of one state folder ("pending").
struct RequestCheck {
  // Evidence of a torn request: a manifest that does not read, a stored file
  // that is short, long or altered, a file no manifest entry names, an entry
  // of another kind than a request folder.
  std::vector<std::string> violations;
  // Requests with pieces missing but nothing torn. An interrupted removal
  // must never leave one: it renames the request aside before removing it.
  int remnants = 0;
  std::vector<std::string> remnantIds;
  int requests = 0;
  // Entries a removal renamed aside and had not finished removing: not
  // requests, so no claim can take them.
  int asides = 0;
};
// Checks every entry of `stateFolder` named like a request. With `known`, requests found whole
// before are skipped (a published request can only lose pieces) and newly
// whole ones are added.
RequestCheck checkRequests(const std::filesystem::path& stateFolder, const ShareInbox::Limits& limits,
                           std::set<std::string>* known = nullptr);

// Entries of a TempDir::tree() listing that one side has and the other lacks
// (a file whose size changed is in both).
struct TreeDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};
TreeDiff diff(const std::vector<std::string>& before, const std::vector<std::string>& after);

// The path part of a tree() line: without ":size", "/", " -> target", "|", "?".
std::string entryPath(std::string_view line);

// Every entry below `folder` with its kind, size and a hash of its bytes
// (links are listed by target, never followed).
std::string fingerprint(const std::filesystem::path& folder);

// The whole contents of a file ("" when it cannot be read).
std::string readFileBytes(const std::filesystem::path& path);

// Every regular file below `folder` (links not followed).
std::vector<std::filesystem::path> regularFilesBelow(const std::filesystem::path& folder);

}  // namespace orvane::reliability
