// orvane-share: the share extension run from the command line. Stands in for
// the platform's extension main function: builds the input items, creates
// the controller, loads its view, starts it, and runs the main loop until
// the share has been completed (exit 0) or cancelled (exit 1).
#include "Host/CommandLine.hpp"
#include "Host/JournalLog.hpp"
#include "Host/MainLoop.hpp"
#include "Host/GtkSheet.hpp"
#include "Host/Signals.hpp"
#include "Host/LockedStagingFolders.hpp"
#include "Host/GioWorkspace.hpp"
#include "ShareViewController.hpp"
#include "Version.hpp"

#include <OrvaneShareKit/FileManager.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* programName = "orvane-share";

int exitCode(const orvane::host::CommandLineContext& context) {
  return context.outcome() == orvane::host::CommandLineContext::Outcome::completed ? 0 : 1;
}

int runShare(const orvane::host::Invocation& invocation) {
  using namespace orvane;
  host::routeGlibMessages();
  auto mainLoop = std::make_shared<host::MainLoop>();
  auto context = std::make_shared<host::CommandLineContext>(host::inputItems(invocation),
                                                            [loop = mainLoop.get()] { loop->quit(); });
  ShareViewController::Host services{
      mainLoop,
      std::make_shared<host::GioWorkspace>(mainLoop, [] { return host::sheetActivationToken(); }),
      host::makeSheets(invocation.sheet),
      host::makeLog(programName),
      FileManager::defaultManager(),
      [] { return ShareInbox::shared(ShareViewController::programName, FileManager::defaultManager()); },
      host::mainBundleUrl(),
      std::make_shared<host::LockedStagingFolders>(),
  };
  auto controller = std::make_shared<ShareViewController>(std::move(services));
  controller->setExtensionContext(context);
  auto cancel = [weak = std::weak_ptr(controller)] {
    if (auto share = weak.lock()) share->requestCancel();
  };
  host::TerminationSignals signals(cancel);
  // Losing the display ends the share as a signal does. GTK must not run
  // again then: the flow's own tasks finish it, and the process ends without
  // taking the sheet down on a display that is gone.
  // Lost inside one of the flow's tasks (which then gets nothing from the
  // display), the end starts once that task has returned.
  host::onDisplayLost([cancel, loop = mainLoop.get(), context = context.get()] {
    loop->runBetweenTasks([cancel, loop, context] {
      cancel();
      loop->runPostedTasksOnly();
      std::_Exit(exitCode(*context));
    });
  });
  controller->loadView();
  controller->viewDidLoad();
  mainLoop->run();
  // The sheet goes with the controller, on the main thread.
  controller.reset();
  return exitCode(*context);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: with a standard descriptor closed,
  // the next one opened would be taken for it.
  if (!orvane::host::prepareProcess()) return 1;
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
