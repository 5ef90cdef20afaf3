// Small hand-offs through the kit, as the comparison runs them against the
// system-call floor:
//
//   HandOffLoop FOLDER COUNT           COUNT times take a ticket, write a
//                                      request of one text and one link, and
//                                      claim it back; prints the seconds per
//                                      hand-off.
//   HandOffLoop --write FOLDER COUNT   opens the account and writes COUNT
//                                      such requests; prints the epoch, then
//                                      one identifier a line.
//   HandOffLoop --claim FOLDER EPOCH   claims the identifiers read from
//                                      standard input, timing the claims
//                                      alone; prints the seconds per claim.
//
// The last two let a claim in another language (bench/claim.py, through the
// C interface) be timed against the same claim in C++ on the same requests.
#include <OrvaneShareKit/Platform/Clock.hpp>
#include <OrvaneShareKit/Platform/Url.hpp>
#include <OrvaneShareKit/ShareInbox.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvane;

const std::vector<ShareInbox::Item>& items() {
  static const std::vector<ShareInbox::Item> kept = {
      ShareInbox::Item::text("A short note that came with the share."),
      ShareInbox::Item::url(*Url::parse("https://example.org/watch?v=abc123")),
  };
  return kept;
}

ShareInbox inboxIn(const std::string& folder) {
  return ShareInbox(Url::fileUrl(folder + "/ShareInbox", true), Url::fileUrl(folder + "/ShareSnapshots", true));
}

bool delivered(const ShareInbox& inbox, const std::string& id, const std::string& epoch) {
  const std::optional<ShareInbox::Request> request = inbox.claim(id, epoch, clock::now());
  if (request && request->items.size() == items().size()) return true;
  std::fprintf(stderr, "HandOffLoop: the claim did not deliver request %s\n", id.c_str());
  return false;
}

double secondsSince(std::chrono::steady_clock::time_point start, long count) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return count > 0 ? elapsed.count() / static_cast<double>(count) : 0.0;
}

int handOffs(const ShareInbox& inbox, long count) {
  const std::optional<std::string> epoch = inbox.accountOpened("bench");
  if (!epoch) {
    std::fprintf(stderr, "HandOffLoop: cannot open the account\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (!delivered(inbox, inbox.write(items(), inbox.ticket(), clock::now()), *epoch)) return 1;
  }
  std::printf("%.9f\n", secondsSince(start, count));
  return 0;
}

int writeOnly(const ShareInbox& inbox, long count) {
  const std::optional<std::string> epoch = inbox.accountOpened("bench");
  if (!epoch) {
    std::fprintf(stderr, "HandOffLoop: cannot open the account\n");
    return 1;
  }
  std::printf("%s\n", epoch->c_str());
  for (long i = 0; i < count; ++i) std::printf("%s\n", inbox.write(items(), inbox.ticket(), clock::now()).c_str());
  return 0;
}

int claimOnly(const ShareInbox& inbox, const std::string& epoch) {
  std::vector<std::string> ids;
  for (std::string line; std::getline(std::cin, line);) ids.push_back(line);
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) {
    if (!delivered(inbox, id, epoch)) return 1;
  }
  std::printf("%.9f\n", secondsSince(start, static_cast<long>(ids.size())));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3) return handOffs(inboxIn(argv[1]), std::strtol(argv[2], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
      return writeOnly(inboxIn(argv[2]), std::strtol(argv[3], nullptr, 10));
    }
    if (argc == 4 && std::strcmp(argv[1], "--claim") == 0) return claimOnly(inboxIn(argv[2]), argv[3]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "HandOffLoop: %s\n", failure.what());
    return 1;
  }
  std::fprintf(stderr, "usage: HandOffLoop FOLDER COUNT | --write FOLDER COUNT | --claim FOLDER EPOCH\n");
  return 2;
}
