/*
 * Runs programs for the extension tests, installs from the build tree and makes WAV data. Installs
 * and uninstalls work on one shared build tree, so a BuildTreeInstalls object holds a file lock
 * for its whole lifetime, and a second one waits in its constructor.
 */
#include "Programs.hpp"

#include "support/TempDir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace orvane::test {

namespace fs = std::filesystem;

Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const fs::path& scratch, const fs::path& workingFolder, const std::optional<std::string>& input) {
  // An empty working folder falls back to scratch, and absent input is the same as empty input.
  return runProgram(argv, RunOptions{.environment = environment,
                                     .directory = workingFolder.empty() ? scratch : workingFolder,
                                     .input = input.value_or(std::string())});
}

BuildTreeInstalls::BuildTreeInstalls() {
  // Close-on-exec keeps the descriptor out of the programs started meanwhile; an inherited copy
  // would hold the lock beyond the close in the destructor.
  lock_ = ::open(ORVANE_BUILD_DIR "/packaging/tests-install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ >= 0) ::flock(lock_, LOCK_EX);
}

BuildTreeInstalls::~BuildTreeInstalls() {
  if (lock_ >= 0) ::close(lock_);
}

Finished BuildTreeInstalls::install(const fs::path& prefix, const std::vector<std::string>& environment,
                                    const fs::path& scratch) const {
  return runProgram({ORVANE_CMAKE_COMMAND, "--install", ORVANE_BUILD_DIR, "--prefix", prefix.string()}, environment,
                    scratch);
}

Finished BuildTreeInstalls::uninstall(const std::vector<std::string>& environment, const fs::path& scratch) const {
  return runProgram({ORVANE_CMAKE_COMMAND, "--build", ORVANE_BUILD_DIR, "--target", "uninstall"}, environment,
                    scratch);
}

std::string wavBytes(unsigned samples) {
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // 16-bit mono at 8000 Hz, hence 8000 * 2 = 16000 bytes per second.
  std::string wav = "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                    le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
  // A sawtooth from 0 to 39 * 800 = 31200, which fits a signed 16-bit sample.
  for (std::uint32_t i = 0; i < samples; ++i) wav += le((i % 40) * 800, 2);
  return wav;
}

}  // namespace orvane::test
