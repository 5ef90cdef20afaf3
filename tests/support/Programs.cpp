/*
 * Runs programs for the extension's tests by filling in RunOptions for the general runner, and
 * builds on that to install and uninstall the build tree through CMake. A BuildTreeInstalls takes
 * a file lock when constructed and gives it up when destroyed, so an install and the uninstall
 * that undoes it belong within the life of one object.
 */
#include "Programs.hpp"

#include "support/TempDir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

namespace orvane::test {

namespace fs = std::filesystem;

Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const fs::path& scratch, const fs::path& workingFolder, const std::optional<std::string>& input) {
  // The environment is set even when the list is empty, so the child never falls back to the
  // test's own.
  return runProgram(argv, RunOptions{.environment = environment,
                                     .directory = workingFolder.empty() ? scratch : workingFolder,
                                     .input = input.value_or(std::string())});
}

// A POSIX record lock, the kind CMake's file(LOCK) takes, so that the
// install test of the kit (a CMake script) waits for these installs and they
// for it.
BuildTreeInstalls::BuildTreeInstalls() {
  lock_ = ::open(ORVANE_BUILD_DIR "/tests-install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) return;
  struct flock whole {};
  // Start and length stay zero, which for a record lock means the whole file, however long it
  // grows.
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(lock_, F_SETLKW, &whole) != 0 && errno == EINTR) {
  }
}

BuildTreeInstalls::~BuildTreeInstalls() {
  // Closing the descriptor also drops the lock.
  if (lock_ >= 0) ::close(lock_);
}

Finished BuildTreeInstalls::install(const fs::path& prefix, const std::vector<std::string>& environment,
                                    const fs::path& scratch, const std::vector<std::string>& components) const {
  // Texts add up over the components, while the exit code and status are those of the last one
  // run. With no components the result stays at -1, as if nothing had started.
  Finished all;
  for (const std::string& component : components) {
    Finished one = runProgram(
        {ORVANE_CMAKE_COMMAND, "--install", ORVANE_BUILD_DIR, "--prefix", prefix.string(), "--component", component},
        environment, scratch);
    all.exitCode = one.exitCode;
    all.status = one.status;
    all.out += one.out;
    all.err += one.err;
    if (one.exitCode != 0) break;
  }
  return all;
}

Finished BuildTreeInstalls::uninstall(const std::vector<std::string>& environment, const fs::path& scratch,
                                      const std::string& component) const {
  const std::string target = component.empty() ? "uninstall" : "uninstall-" + component;
  return runProgram({ORVANE_CMAKE_COMMAND, "--build", ORVANE_BUILD_DIR, "--target", target}, environment, scratch);
}

std::string wavBytes(unsigned samples) {
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // The first size counts what follows it: 36 header bytes plus two per sample, so 400 samples
  // give 836, a data size of 800 and a file of 844 bytes.
  std::string wav = "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                    le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
  // A sawtooth that restarts every 40 samples; its peak, 39 * 800 = 31200, fits a signed 16-bit
  // sample.
  for (std::uint32_t i = 0; i < samples; ++i) wav += le((i % 40) * 800, 2);
  return wav;
}

}  // namespace orvane::test
