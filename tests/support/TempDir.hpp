// A fresh temporary folder per test, and a listing of what is in it so tests
// can assert exactly what a call left behind.
#pragma once

#include <OrvaneShareKit/Platform/Url.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// Owns a new folder under $TMPDIR (or /tmp), removed with everything in it
// (links are removed, never followed) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // `relative` below the folder (the folder itself when empty).
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  // The directory URL of `relative` (the folder itself when empty).
  Url url(std::string_view relative = {}) const;
  // The file URL of `relative`.
  Url fileUrl(std::string_view relative) const;

  // Writes `contents` to `relative`, creating parent folders.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;
  // Writes a file of `size` bytes (a repeating pattern).
  std::filesystem::path writeSized(std::string_view relative, std::int64_t size) const;
  // Makes the folder `relative` and its parents.
  std::filesystem::path mkdir(std::string_view relative) const;

  // Every entry below `relative`, sorted, relative to it: folders end in "/",
  // links are "name -> target", FIFOs "name|", other non-regular files
  // "name?"; regular files are "name" followed by ":" and their size.
  std::vector<std::string> tree(std::string_view relative = {}) const;

 private:
  std::filesystem::path path_;
};

// The whole contents of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);

// Number of open descriptors of this process (entries of /proc/self/fd).
int openDescriptorCount();

}  // namespace orvane::test
