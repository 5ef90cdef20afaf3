// The host's providers on real files: what they offer, what their loads
// deliver, and that handlers run on a thread of the provider's own.
#include "Host/ItemProviders.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::host {
namespace {

using Item = ItemProvider::Item;
using namespace std::chrono_literals;

// The handler's arguments, together with the thread it ran on, so that tests can compare that
// thread with their own.
struct Loaded {
  Item item;
  std::optional<ItemProvider::Error> error;
  std::thread::id thread;
};

struct LoadedFile {
  std::optional<Url> file;
  // Checked while the handler runs, since that is when the receiver has to be able to use the
  // file; a check after the wait would say less.
  bool existedInHandler = false;
  std::optional<ItemProvider::Error> error;
  std::thread::id thread;
};

// Turns the asynchronous load into a blocking call. The handler may refer to the local promise
// because get() waits for it; a handler that is never called hangs the test, and one called twice
// makes set_value throw.
Loaded loadItem(const ItemProvider& provider, std::string_view type) {
  std::promise<Loaded> done;
  provider.loadItem(type, [&](Item item, std::optional<ItemProvider::Error> error) {
    done.set_value({std::move(item), std::move(error), std::this_thread::get_id()});
  });
  return done.get_future().get();
}

LoadedFile loadFile(const ItemProvider& provider, std::string_view type) {
  std::promise<LoadedFile> done;
  provider.loadFileRepresentation(type, [&](std::optional<Url> file, std::optional<ItemProvider::Error> error) {
    // Has to be worked out before `file` is moved into the result.
    const bool exists = file && std::filesystem::is_regular_file(file->path());
    done.set_value({std::move(file), exists, std::move(error), std::this_thread::get_id()});
  });
  return done.get_future().get();
}

class ItemProvidersTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(ItemProvidersTest, FileOffersItsContentTypeAndItsUrl) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;
    std::vector<std::string> conformsTo;
    std::vector<std::string> notConformsTo;
    std::optional<std::string> fileOf;  // a type with a file representation, or none
  };
  // The rows cover names whose type is easily misjudged: an extension in capitals, a playlist
  // whose media type starts with "audio/" but which counts as text and not as audio, and a name
  // without an extension.
  const std::vector<Case> cases{
      {"Song.mp3",
       {"audio/mpeg", "public.file-url"},
       {"public.audio", "audio/mpeg", "public.data", "public.file-url", "public.url"},
       {"public.movie", "public.plain-text", "video/mp4"},
       "public.audio"},
      {"Clip.MKV", {"video/x-matroska", "public.file-url"}, {"public.movie", "public.data"}, {"public.audio"},
       "public.movie"},
      {"report.pdf", {"application/pdf", "public.file-url"}, {"public.data", "public.file-url"},
       {"public.audio", "public.movie", "public.plain-text"}, std::nullopt},
      {"list.m3u", {"audio/x-mpegurl", "public.file-url"}, {"public.plain-text", "public.file-url"},
       {"public.audio"}, std::nullopt},
      {"README", {"text/x-readme", "public.file-url"}, {"public.plain-text"}, {"public.audio"}, std::nullopt},
      {"blob", {"application/octet-stream", "public.file-url"}, {"public.data", "public.file-url"},
       {"public.audio", "public.plain-text"}, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A name without a type is settled by content: bytes of no known kind.
    dir_.write(row.name, std::string(row.name) == "blob" ? std::string("\x00\x9c\x01\xfe", 4) : "content");
    const Url url = dir_.fileUrl(row.name);
    const auto provider = fileItemProvider(url);
    // The order is part of the check: the content type comes first, the file URL second.
    EXPECT_EQ(provider->registeredTypeIdentifiers(), row.registered);
    EXPECT_EQ(provider->suggestedName(), std::optional<std::string>(row.name));
    // Conformance reaches further than the registered list: Song.mp3 registers audio/mpeg, yet
    // also answers to public.audio and public.data.
    for (const std::string& type : row.conformsTo) EXPECT_TRUE(provider->hasItemConformingTo(type)) << type;
    for (const std::string& type : row.notConformsTo) EXPECT_FALSE(provider->hasItemConformingTo(type)) << type;

    const Loaded item = loadItem(*provider, "public.file-url");
    EXPECT_EQ(item.item, Item{url});
    EXPECT_EQ(item.error, std::nullopt);

    // Rows without a file representation are asked for public.audio, which each of them lists as a
    // type it does not conform to, so the load has to fail.
    const LoadedFile file = loadFile(*provider, row.fileOf.value_or("public.audio"));
    if (row.fileOf) {
      // The URL is the one the provider was made from: the file is handed over in place, not as a
      // copy elsewhere.
      EXPECT_EQ(file.file, url);
      EXPECT_TRUE(file.existedInHandler);
      EXPECT_EQ(file.error, std::nullopt);
    } else {
      EXPECT_EQ(file.file, std::nullopt);
      ASSERT_TRUE(file.error);
      EXPECT_EQ(file.error->code, ItemProvider::Error::itemUnavailable);
    }
  }
}

TEST_F(ItemProvidersTest, TypesNotOfferedLoadAsNothingWithAnError) {
  dir_.write("Song.mp3", "x");
  const auto provider = fileItemProvider(dir_.fileUrl("Song.mp3"));
  const Loaded text = loadItem(*provider, "public.plain-text");
  EXPECT_EQ(text.item, Item{});
  ASSERT_TRUE(text.error);
  // A type that is not offered gives a different code for an item load than for a file load, where
  // the test above expects itemUnavailable.
  EXPECT_EQ(text.error->code, ItemProvider::Error::unavailableCoercion);
  EXPECT_EQ(loadFile(*provider, "public.movie").file, std::nullopt);
}

TEST_F(ItemProvidersTest, LinksAndTexts) {
  const Url web = *Url::parse("https://example.com/a?b=c");
  const auto link = urlItemProvider(web);
  EXPECT_EQ(link->registeredTypeIdentifiers(), std::vector<std::string>{"public.url"});
  EXPECT_FALSE(link->hasItemConformingTo("public.file-url"));
  EXPECT_EQ(loadItem(*link, "public.url").item, Item{web});
  EXPECT_EQ(link->suggestedName(), std::nullopt);

  // No a.txt is written here: a link provider works from the URL alone, and the file scheme is
  // enough to make it conform to public.file-url.
  const Url file = dir_.fileUrl("a.txt");
  const auto fileLink = urlItemProvider(file);
  EXPECT_TRUE(fileLink->hasItemConformingTo("public.file-url"));
  EXPECT_EQ(loadItem(*fileLink, "public.url").item, Item{file});

  const auto text = textItemProvider("caf\xc3\xa9 \xff");
  EXPECT_EQ(text->registeredTypeIdentifiers(), std::vector<std::string>{"public.plain-text"});
  EXPECT_FALSE(text->hasItemConformingTo("public.url"));
  // The byte FF can't occur in UTF-8 and is delivered as U+FFFD (EF BF BD), while the valid pair
  // C3 A9 before it stays as it was.
  EXPECT_EQ(loadItem(*text, "public.plain-text").item, Item{std::string("caf\xc3\xa9 \xef\xbf\xbd")});
  EXPECT_EQ(loadItem(*text, "public.url").item, Item{});
}

TEST_F(ItemProvidersTest, HandlersRunOnTheProvidersOwnThreadInOrder) {
  dir_.write("Song.mp3", "x");
  const auto provider = fileItemProvider(dir_.fileUrl("Song.mp3"));
  const std::thread::id caller = std::this_thread::get_id();
  const Loaded first = loadItem(*provider, "public.file-url");
  const LoadedFile second = loadFile(*provider, "public.audio");
  EXPECT_NE(first.thread, caller);
  EXPECT_NE(second.thread, caller);

  // Loads started back to back are delivered in the order they were started.
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value because the loop moves on before the handlers run. `order` is
    // filled on the provider's thread and read here only after the promise set by the last load,
    // which also makes the earlier writes visible.
    provider->loadItem("public.url", [&, i](Item, std::optional<ItemProvider::Error>) {
      order.push_back(i);
      if (i == 2) done.set_value();
    });
  }
  done.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A handler that holds the last reference to its provider ends the provider
// on the provider's own thread; that must neither deadlock nor crash.
TEST_F(ItemProvidersTest, ProviderReleasedByItsOwnHandler) {
  std::shared_ptr<const ItemProvider> provider = textItemProvider("hi");
  // Watches the provider without keeping it alive, so that its end can be seen from outside.
  const std::weak_ptr<const ItemProvider> watch = provider;
  std::promise<void> released;
  std::shared_future<void> callerLetGo = released.get_future().share();
  // The handler owns a copy of the pointer and waits until the test has dropped its own. This
  // makes the handler's reference the last one; without the wait, the handler might finish first
  // and the provider would end on the test's thread.
  provider->loadItem("public.plain-text", [keep = provider, callerLetGo](Item, std::optional<ItemProvider::Error>) {
    callerLetGo.wait();
  });
  provider.reset();
  released.set_value();
  // The provider ends on another thread at no announced moment, so the test polls, for at most 500
  // times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvane::host
