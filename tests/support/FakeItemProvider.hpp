// An item provider made by the test: it offers items and file
// representations by type and delivers on a thread of its own, as the host's
// providers do. The flow's tests and the reader's share it. Header only: it
// needs the extension's headers, which only the extension's tests have.
#pragma once

#include "ItemProvider.hpp"
#include "TypeSystem.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

// How a fake calls its completion handlers.
enum class Delivery { once, twice, dropped };

// A file representation: delivered as a fresh temporary file of `size` bytes
// named `name` that is removed as soon as the handler returns; no file at
// all without a name.
struct FileOffer {
  std::string type;
  std::optional<std::string> name;
  std::int64_t size = 5;
};

// What a fake provider offers, built up as offering().item(...).file(...).
struct Offering {
  std::vector<std::pair<std::string, ItemProvider::Item>> items;
  std::vector<FileOffer> files;
  std::optional<std::string> suggestedName;
  // Every delivery carries an error, whether or not it carries a value.
  bool withError = false;
  Delivery delivery = Delivery::once;

  Offering item(std::string type, ItemProvider::Item value) && {
    items.emplace_back(std::move(type), std::move(value));
    return std::move(*this);
  }
  Offering file(std::string type, std::optional<std::string> name, std::int64_t size = 5) && {
    files.push_back({std::move(type), std::move(name), size});
    return std::move(*this);
  }
  Offering named(std::string name) && {
    suggestedName = std::move(name);
    return std::move(*this);
  }
  Offering erring() && {
    withError = true;
    return std::move(*this);
  }
  Offering delivered(Delivery how) && {
    delivery = how;
    return std::move(*this);
  }
};

inline Offering offering() { return {}; }

// Answers by `types`' conformance. Records every load ("item TYPE", "file
// TYPE") and counts every call that reads it (registeredTypeIdentifiers, which
// a summary calls, counted apart). A request for a type it does not offer is
// answered with nothing and an error.
class FakeItemProvider final : public ItemProvider {
 public:
  FakeItemProvider(Offering offering, std::filesystem::path scratch, const TypeSystem& types)
      : offering_(std::move(offering)), scratch_(std::move(scratch)), types_(types) {}

  ~FakeItemProvider() override {
    for (std::thread& thread : threads_) thread.join();
  }

  std::vector<std::string> registeredTypeIdentifiers() const override {
    ++typeListings;
    return offeredTypes();
  }

  bool hasItemConformingTo(std::string_view type) const noexcept override {
    ++reads;
    for (const std::string& offered : offeredTypes()) {
      if (types_.conforms(UTType{offered}, UTType{std::string(type)})) return true;
    }
    return false;
  }

  void loadItem(std::string_view type, ItemHandler handler) const override {
    record("item " + std::string(type));
    Item item;
    for (const auto& [offered, value] : offering_.items) {
      if (types_.conforms(UTType{offered}, UTType{std::string(type)})) {
        item = value;
        break;
      }
    }
    const std::optional<Error> error = errorFor(std::holds_alternative<Item::None>(item.value));
    deliver([handler, item, error] { handler(item, error); });
  }

  void loadFileRepresentation(std::string_view type, FileHandler handler) const override {
    record("file " + std::string(type));
    const FileOffer* offer = nullptr;
    for (const FileOffer& file : offering_.files) {
      if (types_.conforms(UTType{file.type}, UTType{std::string(type)})) offer = &file;
    }
    if (!offer || !offer->name) {
      const std::optional<Error> error = errorFor(true);
      deliver([handler, error] { handler(std::nullopt, error); });
      return;
    }
    static std::atomic<int> files{0};
    const std::filesystem::path folder = scratch_ / std::to_string(++files);
    const std::filesystem::path path = folder / *offer->name;
    const std::int64_t size = offer->size;
    const std::optional<Error> error = errorFor(false);
    deliver([handler, folder, path, size, error] {
      std::filesystem::create_directories(folder);
      {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        for (std::int64_t i = 0; i < size; ++i) std::fputc('a' + static_cast<int>(i % 26), out);
        std::fclose(out);
      }
      handler(Url::fileUrl(path.string()), error);
      std::filesystem::remove_all(folder);
    });
  }

  std::optional<std::string> suggestedName() const override { return offering_.suggestedName; }
  const TypeSystem& typeSystem() const noexcept override { return types_; }

  std::vector<std::string> loads() const {
    const std::lock_guard lock(mutex_);
    return loads_;
  }

  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> typeListings{0};
  // Runs on the delivering thread before each delivery.
  std::function<void()> whileRead;
  // The thread of the last load.
  mutable std::thread::id loadThread;

 private:
  std::vector<std::string> offeredTypes() const {
    std::vector<std::string> types;
    for (const auto& [type, item] : offering_.items) types.push_back(type);
    for (const FileOffer& file : offering_.files) types.push_back(file.type);
    return types;
  }

  std::optional<Error> errorFor(bool missing) const {
    if (offering_.withError || missing) return Error{Error::unknown, "fake"};
    return std::nullopt;
  }

  void record(std::string load) const {
    ++reads;
    const std::lock_guard lock(mutex_);
    loadThread = std::this_thread::get_id();
    loads_.push_back(std::move(load));
  }

  template <class Call>
  void deliver(Call call) const {
    const Delivery delivery = offering_.delivery;
    const std::lock_guard lock(mutex_);
    threads_.emplace_back([this, call, delivery]() mutable {
      if (whileRead) whileRead();
      if (delivery == Delivery::dropped) return;
      call();
      if (delivery == Delivery::twice) call();
    });
  }

  const Offering offering_;
  const std::filesystem::path scratch_;
  const TypeSystem& types_;
  mutable std::mutex mutex_;
  mutable std::vector<std::thread> threads_;
  mutable std::vector<std::string> loads_;
};

}  // namespace orvane::test
