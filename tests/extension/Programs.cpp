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
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  const fs::path in = input ? scratch / "stdin" : fs::path("/dev/null");
  if (input) std::ofstream(in, std::ios::binary | std::ios::trunc) << *input;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const fs::path folder = workingFolder.empty() ? scratch : workingFolder;
  const pid_t child = ::fork();
  if (child == 0) {
    const int i = ::open(in.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  Finished finished;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  finished.out = readFile(out);
  finished.err = readFile(err);
  return finished;
}

BuildTreeInstalls::BuildTreeInstalls() {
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
  std::string wav = "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                    le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) wav += le((i % 40) * 800, 2);
  return wav;
}

}  // namespace orvane::test
