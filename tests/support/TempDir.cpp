/*
 * Gives a test its own folder, fills it with files, lists what is in it and clears it away at the
 * end. The constructor fixes path_, and the const methods resolve their relative names below it.
 * tree, readFile and openDescriptorCount look at the state a call left, for comparison with what
 * the test expects.
 */
#include "support/TempDir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the X characters in place, so afterwards pattern holds the real name. An
  // empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without permissions behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test the permissions of a folder outside
    // the tree could be changed through a link.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // The rights are added before the iterator moves on, which is when it opens this folder to
      // descend into it.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

Url TempDir::url(std::string_view relative) const {
  // Joining an empty name would add a trailing separator to the path, so path_ is used alone.
  return Url::fileUrl((relative.empty() ? path_ : path_ / relative).string(), true);
}

Url TempDir::fileUrl(std::string_view relative) const { return Url::fileUrl((path_ / relative).string()); }

fs::path TempDir::write(std::string_view relative, std::string_view contents) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

fs::path TempDir::writeSized(std::string_view relative, std::int64_t size) const {
  std::string contents(static_cast<std::size_t>(size), '\0');
  // The letters start again after z: a size of 28 gives a to z, then a and b.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
  return write(relative, contents);
}

fs::path TempDir::mkdir(std::string_view relative) const {
  fs::path folder = path_ / relative;
  fs::create_directories(folder);
  return folder;
}

std::vector<std::string> TempDir::tree(std::string_view relative) const {
  std::vector<std::string> out;
  fs::path top = relative.empty() ? path_ : path_ / relative;
  std::error_code error;
  // A top folder that cannot be opened sets error, and the result is an empty list.
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string name = it->path().lexically_relative(top).string();
    // symlink_status does not follow links, so a dangling link is listed like any other.
    auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      name += " -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      name += "/";
    } else if (fs::is_fifo(status)) {
      name += "|";
    } else if (fs::is_regular_file(status)) {
      name += ":" + std::to_string(fs::file_size(it->path()));
    } else {
      name += "?";
    }
    out.push_back(name);
  }
  // Directory order is unspecified; sorting makes listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

int openDescriptorCount() {
  int count = 0;
  // The iteration itself holds a descriptor open, which is counted too, so compare two counts
  // instead of relying on one.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace orvane::test
