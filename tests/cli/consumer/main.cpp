// What a main application does with the kit, in a few lines: open the
// account, see the request shared under it waiting, receive it, sweep, close
// the account.
// Prints "consumed <id>" and exits 0 when every step gave what it should.
#include <OrvaneShareKit/OrvaneShareKit.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FOLDER\n";
    return 2;
  }
  using orvane::ShareInbox;
  const ShareInbox inbox(orvane::Url::fileUrl(std::string(argv[1]) + "/ShareInbox", true));
  const std::optional<std::string> epoch = inbox.accountOpened("consumer");
  if (!epoch) {
    std::cerr << "consumer: the account could not be opened\n";
    return 1;
  }
  const std::vector<ShareInbox::Item> items = {ShareInbox::Item::text("from a consumer")};
  const std::string id = inbox.write(items, inbox.ticket(), orvane::clock::now());
  const std::vector<orvane::InboxEntry> waiting = orvane::listInbox(inbox);
  if (waiting.size() != 1 || waiting[0].state != orvane::RequestState::pending || waiting[0].name != id) {
    std::cerr << "consumer: the listing does not show the request\n";
    return 1;
  }
  const std::optional<ShareInbox::Request> request = inbox.claim(id, *epoch, orvane::clock::now());
  if (!ShareInbox::isRequestId(id) || !request || request->items != items ||
      ShareInbox::link(id).absoluteString() != std::string(orvane::config::linkScheme) + "://share/" + id) {
    std::cerr << "consumer: the request did not come back as written\n";
    return 1;
  }
  inbox.sweep(orvane::clock::now());
  inbox.accountClosed();
  std::cout << "consumed " << id << '\n';
  return 0;
}
