// Small hand-offs through the kit, as the comparison runs them against the
// system-call floor: COUNT times take a ticket, write a request of one text
// and one link, and claim it back. Prints the seconds per hand-off.
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: HandOffLoop FOLDER COUNT\n");
    return 2;
  }
  const std::string folder = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  try {
    const ShareInbox inbox(Url::fileUrl(folder + "/ShareInbox", true), Url::fileUrl(folder + "/ShareSnapshots", true));
    const std::optional<std::string> epoch = inbox.accountOpened("bench");
    if (!epoch) {
      std::fprintf(stderr, "HandOffLoop: cannot open the account\n");
      return 1;
    }
    const std::vector<ShareInbox::Item> items = {
        ShareInbox::Item::text("A short note that came with the share."),
        ShareInbox::Item::url(*Url::parse("https://example.org/watch?v=abc123")),
    };
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      const std::string id = inbox.write(items, inbox.ticket(), clock::now());
      const std::optional<ShareInbox::Request> request = inbox.claim(id, *epoch, clock::now());
      if (!request || request->items.size() != items.size()) {
        std::fprintf(stderr, "HandOffLoop: the claim did not deliver request %s\n", id.c_str());
        return 1;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", count > 0 ? elapsed.count() / static_cast<double>(count) : 0.0);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "HandOffLoop: %s\n", failure.what());
    return 1;
  }
  return 0;
}
