// The workspace: opening a link with a given application, or with whatever
// the system has for the link's scheme. The interface holds no platform
// library; the Linux host's workspace is in Host/GioWorkspace.hpp.
#pragma once

#include <OrvaneShareKit/Platform/Url.hpp>

#include <functional>
#include <vector>

namespace orvane {

class Workspace {
 public:
  // How an application is opened; every setting defaults to off.
  struct OpenConfiguration {
    bool activates = false;  // bring the application to the front
  };

  // Receives true when the application is running with the links handed to
  // it, false on any error. Called at most once, and released, on the main
  // thread, never inside openURLs().
  using OpenHandler = std::function<void(bool running)>;

  virtual ~Workspace() = default;

  // Opens `urls` with the application bundle at `application` and returns
  // at once; `handler` receives the answer.
  virtual void openURLs(const std::vector<Url>& urls, const Url& application,
                        const OpenConfiguration& configuration, OpenHandler handler) = 0;

  // Opens `url` with the system's handler for its scheme. True when an
  // application accepted it. Called on the main thread.
  virtual bool openURL(const Url& url) = 0;
};

}  // namespace orvane
