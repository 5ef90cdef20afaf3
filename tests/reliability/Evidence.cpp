/*
 * Writes test files whose bytes can be recomputed from their names, then reads folders back and
 * reports what does not fit. The writer and the checker share one generator, so no reference copy
 * is kept. The request check walks a state folder, reads each manifest, and compares the listed
 * files with those on disk in both directions. Findings are gathered in a result instead of
 * stopping at the first, and links are judged as links. The listing functions turn a tree into
 * sorted text, so that two states can be compared.
 */
#include "Evidence.hpp"

#include "Manifest.hpp"

#include <OrvaneShareKit/SafeFolder.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

namespace orvane::reliability {

namespace fs = std::filesystem;

namespace {

// Each step can be undone and overflow wraps, so different inputs give different words. Within one
// file no two words are alike, which is how swapped or repeated blocks show up.
std::uint64_t splitmix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Fills `out` with the pattern of (size, seed) from byte `offset` on: byte
// `at` is byte (at % 8) of a word that hashes (size, seed, at / 8).
void fillPattern(char* out, std::size_t count, std::uint64_t offset, std::int64_t size, std::uint32_t seed) {
  // The seed takes the upper 32 bits, so for sizes below 4 GiB no two (size, seed) pairs share a
  // key. Size 777 with seed 2 gives 0x200000309.
  const std::uint64_t key = (static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(size);
  std::size_t i = 0;
  while (i < count) {
    const std::uint64_t at = offset + i;
    const std::uint64_t word = splitmix(key ^ (at >> 3));
    // The first word may be entered in the middle: offset 13 is byte 5 of word 1. Taking bytes by
    // shifting keeps the pattern the same on machines of either byte order.
    for (unsigned byte = static_cast<unsigned>(at & 7); byte < 8 && i < count; ++byte, ++i) {
      out[i] = static_cast<char>(word >> (8 * byte));
    }
  }
}

struct PatternKey {
  std::int64_t size = 0;
  std::uint32_t seed = 0;
};

std::optional<PatternKey> parsePatternName(const std::string& name) {
  long long size = 0;
  unsigned seed = 0;
  int used = 0;
  // sscanf returns 2 once both numbers are read, even if ".bin" does not follow. Only a full match
  // reaches %n, so `used` stays 0 for "f777-2.txt". For "f777-2.bin.tmp" it is 10 against a length
  // of 14, and the next line refuses both.
  if (std::sscanf(name.c_str(), "f%lld-%u.bin%n", &size, &seed, &used) != 2) return std::nullopt;
  if (used != static_cast<int>(name.size()) || size < 0) return std::nullopt;
  return PatternKey{size, seed};
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) noexcept {
  // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
  // upper bits of the hash.
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
  return hash;
}

std::string kindOf(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "folder";
    case fs::file_type::symlink: return "link";
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::socket: return "socket";
    case fs::file_type::character: return "chardev";
    case fs::file_type::block: return "blockdev";
    default: return "other";
  }
}

// The link itself is looked at, so a link with no target still counts as present.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Checks one request folder; returns true when it is whole.
bool checkRequest(const fs::path& folder, const std::string& id, const ShareInbox::Limits& limits,
                  RequestCheck& check) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) {
    check.violations.push_back(id + ": not a request folder");
    return false;
  }
  if (!ShareInbox::isRequestId(id)) check.violations.push_back(id + ": not a request identifier");
  const fs::path manifestPath = folder / "request.json";
  // No manifest means pieces are missing, not that something is torn, so this counts as a remnant
  // and not as a violation.
  if (!present(manifestPath)) {
    ++check.remnants;
    check.remnantIds.push_back(id);
    return false;
  }
  std::optional<manifest::StoredRequest> stored;
  try {
    stored = manifest::read(*SafeFolder::open(Url::fileUrl(folder.string(), true), SafeFolder::Create::no), limits);
  } catch (const SafeFolder::Failure&) {
    // The folder went away meanwhile: a removal.
    ++check.remnants;
    check.remnantIds.push_back(id);
    return false;
  }
  if (!stored) {
    check.violations.push_back(id + ": request.json does not read as a manifest");
    return false;
  }
  std::set<std::string> listed;
  bool missing = false;
  for (const manifest::StoredItem& item : stored->items) {
    if (!item.file) continue;
    listed.insert(*item.file);
    const fs::path file = folder / "files" / *item.file;
    // Absence must be sorted out before patternProblem, which would call a missing file "not a
    // regular file" and turn a remnant into a violation.
    if (!present(file)) {
      missing = true;
      continue;
    }
    if (std::string problem = patternProblem(file); !problem.empty()) {
      check.violations.push_back(id + "/files/" + *item.file + ": " + problem);
    }
  }
  const fs::path files = folder / "files";
  // A request without a "files" folder sets `error` at once and the loop is skipped, so one with
  // only text passes.
  for (auto it = fs::recursive_directory_iterator(files, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (fs::is_directory(status)) continue;
    const std::string relative = it->path().lexically_relative(files).string();
    // A link or other special entry is a violation even when the manifest lists its name.
    if (!fs::is_regular_file(status) || !listed.contains(relative)) {
      check.violations.push_back(id + "/files/" + relative + ": " + kindOf(status) + " no manifest entry names");
    }
  }
  if (missing) {
    ++check.remnants;
    check.remnantIds.push_back(id);
  }
  return !missing;
}

}  // namespace

std::string patternName(std::int64_t size, std::uint32_t seed) {
  return "f" + std::to_string(size) + "-" + std::to_string(seed) + ".bin";
}

// `size` must not be negative: the cast would turn it into a huge length. The whole content is
// held in memory.
std::string patternBytes(std::int64_t size, std::uint32_t seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  fillPattern(bytes.data(), bytes.size(), 0, size, seed);
  return bytes;
}

fs::path writePatternFile(const fs::path& folder, std::int64_t size, std::uint32_t seed) {
  fs::create_directories(folder);
  const fs::path path = folder / patternName(size, seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = patternBytes(size, seed);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Small writes may still sit in the stream's buffer, and its destructor would not report a
  // failure. Flushing here makes a full disk throw.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string patternProblem(const fs::path& path) {
  const std::optional<PatternKey> key = parsePatternName(path.filename().string());
  if (!key) return "not a pattern file name";
  std::error_code error;
  // This must come before file_size and the stream, since both follow links.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return "not a regular file";
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return "no size";
  if (static_cast<std::int64_t>(size) != key->size) {
    return "size " + std::to_string(size) + " instead of " + std::to_string(key->size);
  }
  std::ifstream in(path, std::ios::binary);
  std::string chunk(1 << 16, '\0');
  std::string expected(chunk.size(), '\0');
  std::uint64_t offset = 0;
  while (in) {
    // The last read usually falls short and ends the loop, but gcount still tells how much
    // arrived, so that tail is compared too. A file of 777 bytes takes one read; one of 1572864
    // bytes fills 24 chunks, and the 25th read gets nothing.
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    fillPattern(expected.data(), got, offset, key->size, key->seed);
    // The offset is that of the chunk, not of the byte: a difference at 70000 is reported as
    // 65536.
    if (std::memcmp(chunk.data(), expected.data(), got) != 0) return "bytes differ near offset " + std::to_string(offset);
    offset += got;
  }
  // Catches a file that could not be opened (offset 0) or that ended early after its size was
  // taken.
  if (offset != size) return "read " + std::to_string(offset) + " of " + std::to_string(size) + " bytes";
  return "";
}

RequestCheck checkRequests(const fs::path& stateFolder, const ShareInbox::Limits& limits, std::set<std::string>* known) {
  RequestCheck check;
  std::error_code error;
  for (auto it = fs::directory_iterator(stateFolder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string id = it->path().filename().string();
    // Entries renamed aside are sorted out before the count, so `requests` leaves them out but
    // includes those skipped through `known`.
    if (id.starts_with("removing.")) {
      ++check.asides;
      continue;
    }
    ++check.requests;
    if (known && known->contains(id)) continue;
    // A request with missing pieces is not remembered, so each later call checks and counts it
    // again.
    if (checkRequest(it->path(), id, limits, check) && known) known->insert(id);
  }
  return check;
}

TreeDiff diff(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  TreeDiff out;
  std::vector<std::string> a = before;
  std::vector<std::string> b = after;
  // set_difference needs both ranges sorted; the copies leave the callers' lists in their own
  // order.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(out.added));
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out.removed));
  return out;
}

std::string entryPath(std::string_view line) {
  // The arrow is looked for first because a link's target may hold a colon. The last colon then
  // marks the size, so "a:b:777" gives "a:b".
  if (const auto arrow = line.find(" -> "); arrow != std::string_view::npos) return std::string(line.substr(0, arrow));
  if (const auto colon = line.rfind(':'); colon != std::string_view::npos) return std::string(line.substr(0, colon));
  if (!line.empty() && (line.back() == '/' || line.back() == '|' || line.back() == '?')) line.remove_suffix(1);
  return std::string(line);
}

std::string fingerprint(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    std::string line = it->path().lexically_relative(folder).string() + " " + kindOf(status);
    if (fs::is_symlink(status)) {
      line += " -> " + fs::read_symlink(it->path(), error).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      line += " " + std::to_string(bytes.size()) + " " + std::to_string(fnv1a(bytes));
    }
    lines.push_back(std::move(line));
  }
  // Directory iteration has no fixed order, so without sorting two listings of an unchanged folder
  // could differ.
  std::sort(lines.begin(), lines.end());
  std::ostringstream out;
  for (const std::string& line : lines) out << line << "\n";
  return out.str();
}

std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> regularFilesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // The entry's own status is asked for, so a link to a regular file is left out. The order of
    // the result is unspecified.
    if (fs::is_regular_file(it->symlink_status(error))) files.push_back(it->path());
  }
  return files;
}

}  // namespace orvane::reliability
