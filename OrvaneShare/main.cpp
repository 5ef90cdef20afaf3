// orvane-share: the share extension run from the command line. Stands in for
// the platform's extension main function: builds the input items, creates
// the controller, loads its view, starts it, and runs the main loop until
// the share has been completed (exit 0) or cancelled (exit 1).
#include "Host/CommandLine.hpp"
#include "Host/Log.hpp"
#include "Host/MainLoop.hpp"
#include "Host/Sheet.hpp"
#include "Host/Signals.hpp"
#include "Host/StagingFolders.hpp"
#include "Host/Workspace.hpp"
#include "ShareViewController.hpp"
#include "Version.hpp"

#include <OrvaneShareKit/Platform/FileManager.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* programName = "orvane-share";

int runShare(const orvane::host::Invocation& invocation) {
  using namespace orvane;
  host::routeGlibMessages();
  auto mainLoop = std::make_shared<host::MainLoop>();
  auto context = std::make_shared<host::CommandLineContext>(host::inputItems(invocation),
                                                            [loop = mainLoop.get()] { loop->quit(); });
  ShareViewController::Host services{
      mainLoop,
      std::make_shared<host::HostWorkspace>(mainLoop, [] { return host::sheetActivationToken(); }),
      host::makeSheets(invocation.sheet),
      host::makeLog(programName),
      FileManager::defaultManager(),
      [] { return ShareInbox::shared(ShareViewController::programName, FileManager::defaultManager()); },
      host::mainBundleUrl(),
      std::make_shared<host::LockedStagingFolders>(),
  };
  auto controller = std::make_shared<ShareViewController>(std::move(services));
  controller->setExtensionContext(context);
  host::TerminationSignals signals([weak = std::weak_ptr(controller)] {
    if (auto share = weak.lock()) share->requestCancel();
  });
  controller->loadView();
  controller->viewDidLoad();
  mainLoop->run();
  // The sheet goes with the controller, on the main thread.
  controller.reset();
  return context->outcome() == host::CommandLineContext::Outcome::completed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::host::keepUserEnvironment();
  orvane::host::chooseSheetRenderer();
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = orvane::host::parseCommandLine(arguments);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", programName, reason->c_str(), programName);
    return 2;
  }
  const auto& invocation = std::get<orvane::host::Invocation>(parsed);
  if (invocation.help || invocation.version) {
    if (invocation.help) {
      std::fputs(orvane::host::usage().c_str(), stdout);
    } else {
      std::printf("%s %s\n", programName, orvane::share::version);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  return runShare(invocation);
}
