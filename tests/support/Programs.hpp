// Running the real programs of the tree from the extension's tests: one
// program with exactly the environment given, its outputs captured; an
// install of the build tree into a throwaway prefix; a short WAV file.
#pragma once

#include "support/Processes.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// Runs `argv` (argv[0] a path) with exactly `environment`, in `workingFolder`
// (`scratch` when empty), standard input `input` (empty when absent), through
// the one program runner of the tests.
Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::filesystem::path& scratch, const std::filesystem::path& workingFolder = {},
                    const std::optional<std::string>& input = std::nullopt);

// The install components a desktop user installs: the extension and the
// reference main application, no development files.
inline const std::vector<std::string> desktopComponents{"extension", "reference-app"};

// Installs of the build tree, serialised across test processes for as long
// as the object lives: installs share the tree's install manifests, which the
// uninstall reads.
class BuildTreeInstalls {
 public:
  BuildTreeInstalls();
  ~BuildTreeInstalls();
  BuildTreeInstalls(const BuildTreeInstalls&) = delete;
  BuildTreeInstalls& operator=(const BuildTreeInstalls&) = delete;

  // `cmake --install <build> --prefix <prefix> --component <c>` for each of
  // `components`, in order; stops at the first that fails.
  Finished install(const std::filesystem::path& prefix, const std::vector<std::string>& environment,
                   const std::filesystem::path& scratch,
                   const std::vector<std::string>& components = desktopComponents) const;
  // `cmake --build <build> --target uninstall`: undoes the last installs;
  // with `component`, `--target uninstall-<component>` undoes that one.
  Finished uninstall(const std::vector<std::string>& environment, const std::filesystem::path& scratch,
                     const std::string& component = {}) const;

 private:
  int lock_ = -1;
};

// A short mono 8 kHz 16-bit WAV file: a header and `samples` samples.
std::string wavBytes(unsigned samples = 400);

}  // namespace orvane::test
