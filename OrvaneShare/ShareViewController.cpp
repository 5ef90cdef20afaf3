#include "ShareViewController.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <algorithm>
#include <utility>

namespace orvane {
namespace {

constexpr std::string_view logCategory = "share";
constexpr std::string_view applicationExtension = "app";
constexpr int componentsUpToApplication = 3;

struct Input {
  std::vector<std::shared_ptr<const ItemProvider>> providers;
  std::vector<std::string> texts;
};

// Input of one kind only: a context that hands over anything but extension
// items gives no input at all, texts of the other items included.
Input gatherInput(const ExtensionContext* context) {
  Input input;
  if (context == nullptr) return input;
  const std::vector<std::any> items = context->inputItems();
  const bool allExtensionItems = std::all_of(items.begin(), items.end(), [](const std::any& element) {
    return std::any_cast<ExtensionItem>(&element) != nullptr;
  });
  if (!allExtensionItems) return input;
  for (const std::any& element : items) {
    const auto& item = *std::any_cast<ExtensionItem>(&element);
    input.providers.insert(input.providers.end(), item.attachments.begin(), item.attachments.end());
    if (item.attributedContentText) input.texts.push_back(*item.attributedContentText);
  }
  return input;
}

std::string joinedTypeIdentifiers(const std::vector<std::shared_ptr<const ItemProvider>>& providers) {
  std::string joined;
  for (const auto& provider : providers) {
    if (provider == nullptr) continue;
    for (const std::string& identifier : provider->registeredTypeIdentifiers()) {
      if (!joined.empty()) joined += ' ';
      joined += identifier;
    }
  }
  return joined;
}

}  // namespace

ShareViewController::ShareViewController(Host host)
    : host_(std::move(host)), log_(config::extensionId, std::string(logCategory), host_.log) {}

void ShareViewController::loadView() {
  view_ = host_.sheets->makeSpinnerSheet(sheetFrame);
}

void ShareViewController::viewDidLoad() {
  Input input = gatherInput(context_.get());
  logSummary(input.providers, input.texts.size());
  std::vector<SharedItemReader::Provider> wrapped;
  wrapped.reserve(input.providers.size());
  for (auto& provider : input.providers) wrapped.push_back({std::move(provider)});
  host_.mainThread->post([self = shared_from_this(), providers = std::move(wrapped),
                          texts = std::move(input.texts)]() mutable {
    self->share(std::move(providers), std::move(texts));
  });
}

void ShareViewController::logSummary(const std::vector<std::shared_ptr<const ItemProvider>>& providers,
                                     std::size_t texts) const {
  if (!log_.accepts(LogLevel::info)) return;
  log_.info("share: " + std::to_string(providers.size()) + " attachments, types " +
            joinedTypeIdentifiers(providers) + "; " + std::to_string(texts) + " texts");
}

void ShareViewController::requestCancel() {
  // A discard once the link is on its way would pull the request from under
  // the main application's claim.
  if (!opening_) stop_.request_stop();
}

void ShareViewController::share(std::vector<SharedItemReader::Provider> providers, std::vector<std::string> texts) {
  if (stop_.stop_requested()) {
    cancelled();
    return;
  }
  const std::optional<ShareInbox> inbox = host_.sharedInbox();
  // The inbox value needs the same temporary folder for its snapshots, so
  // one missing is the other missing.
  const std::optional<Url> temporary = inbox ? host_.fileManager.temporaryDirectory(config::appGroup, programName) : std::nullopt;
  if (!inbox || !temporary) {
    // With the container there, what failed is the temporary folder, where
    // the staging folder would be made: that share has nothing to use, as
    // when the staging folder itself cannot be made.
    if (containerIsThere()) {
      log_.notice("share: nothing Orvane can use");
    } else {
      log_.error("share: no App Group container");
    }
    cancel();
    return;
  }
  // A record the machine failed to read is not "no account": the request
  // would carry the empty epoch, which no claim delivers.
  ShareInbox::Ticket ticket;
  try {
    ticket = inbox->ticketOrThrow();
  } catch (...) {
    log_.notice("share: nothing Orvane can use");
    cancel();
    return;
  }
  // Made and held here, before anything is staged, so that no other share's
  // clean-up can take it from under this one.
  std::shared_ptr<const StagingFolder> staging = host_.stagingFolders->create(*temporary);
  if (!staging) {
    log_.notice("share: nothing Orvane can use");
    cancel();
    return;
  }

  // The controller travels to the background and back inside `resume`, which
  // is handed on to the main thread, so the controller (with its view and the
  // main thread it holds) is only ever released there.
  auto resume = [self = shared_from_this(), inbox = *inbox](std::optional<std::string> id) {
    self->finish(inbox, id);
  };
  // The background task may not start (a limit of threads or memory): the
  // share then ends here, and its staging folder goes with it.
  const std::shared_ptr<const StagingFolder> held = staging;
  try {
    host_.mainThread->detach([mainThread = host_.mainThread.get(), folders = host_.stagingFolders,
                              temporary = *temporary, providers = std::move(providers), texts = std::move(texts),
                              inbox = *inbox, ticket = std::move(ticket), staging = std::move(staging),
                              stop = stop_.get_token(), resume = std::move(resume)]() mutable {
      folders->removeAbandoned(temporary, stop);
      std::optional<std::string> id = collect(providers, texts, inbox, ticket, *staging, stop);
      // collect() has removed the folder; nothing is left to hold.
      staging.reset();
      mainThread->post([resume = std::move(resume), id = std::move(id)] { resume(id); });
    });
  } catch (...) {
    held->remove();
    log_.notice("share: nothing Orvane can use");
    cancel();
  }
}

std::optional<std::string> ShareViewController::collect(const std::vector<SharedItemReader::Provider>& providers,
                                                        const std::vector<std::string>& texts,
                                                        const ShareInbox& inbox, const ShareInbox::Ticket& ticket,
                                                        const StagingFolder& staging,
                                                        std::stop_token stop) noexcept {
  const ShareInbox::Limits& limits = inbox.limits();
  const auto count = static_cast<std::size_t>(
      std::clamp<std::int64_t>(limits.maxItems, 0, static_cast<std::int64_t>(providers.size())));
  std::optional<std::string> id;
  const Url& folder = staging.url();
  try {
    std::vector<ShareInbox::Item> items;
    std::int64_t used = 0;
    for (std::size_t index = 0; index < count && used < limits.maxTotalBytes && !stop.stop_requested(); ++index) {
      if (auto result = SharedItemReader::item(providers[index], inbox, folder, limits.maxTotalBytes - used)) {
        items.push_back(std::move(result->item));
        used += result->bytes;
      }
    }
    if (!stop.stop_requested()) {
      if (items.empty()) {
        for (const std::string& text : texts) items.push_back(ShareInbox::Item::text(text));
      }
      id = inbox.write(items, ticket, clock::now(), folder);
    }
  } catch (...) {
    id.reset();
  }
  staging.remove();
  return id;
}

bool ShareViewController::containerIsThere() const noexcept {
  try {
    const std::optional<Url> container = host_.fileManager.containerUrl(config::appGroup);
    return container && SafeFolder::open(*container, SafeFolder::Create::no) != nullptr;
  } catch (...) {
    return false;
  }
}

void ShareViewController::finish(const ShareInbox& inbox, const std::optional<std::string>& id) {
  if (stop_.stop_requested()) {
    if (id) inbox.discard(*id);
    cancelled();
    return;
  }
  if (!id) {
    log_.notice("share: nothing Orvane can use");
    cancel();
    return;
  }
  opening_ = true;
  openApp(ShareInbox::link(*id), [self = shared_from_this(), inbox, id = *id](bool opened) {
    if (opened) {
      self->complete();
      return;
    }
    self->log_.error("share: Orvane could not be opened");
    inbox.discard(id);
    self->cancel();
  });
}

void ShareViewController::openApp(const Url& link, Opened opened) {
  Url app = host_.bundleUrl;
  for (int level = 0; level < componentsUpToApplication; ++level) app = app.deletingLastPathComponent();
  if (app.pathExtension() != applicationExtension) {
    opened(host_.workspace->openURL(link));
    return;
  }
  Workspace::OpenConfiguration configuration;
  configuration.activates = true;
  host_.workspace->openURLs({link}, app, configuration,
                            [self = shared_from_this(), link, opened = std::move(opened)](bool running) {
                              opened(running || self->host_.workspace->openURL(link));
                            });
}

void ShareViewController::complete() {
  if (context_) context_->completeRequest();
}

void ShareViewController::cancel() {
  if (context_) context_->cancelRequest(ExtensionError::userCancelled());
}

void ShareViewController::cancelled() {
  log_.notice("share: cancelled");
  cancel();
}

}  // namespace orvane
