#include "Session.hpp"

#include "Platform/Json.hpp"

#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/Platform/Uuid.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvane::cli::session {
namespace {

constexpr std::string_view fileName = "session";
constexpr std::string_view temporaryPrefix = "session.";
// Far above any real key; it only keeps a damaged file from filling memory.
constexpr std::int64_t maxSessionBytes = 1 << 20;

std::shared_ptr<SafeFolder> sessionFolder(const Url& stateHome, bool create) {
  return SafeFolder::open(stateHome, create)->folder(config::appGroup, create);
}

std::string encode(const Session& session) {
  return json::serialize(boost::json::object{{"key", session.key}, {"epoch", session.epoch}});
}

std::optional<Session> decode(std::string_view bytes) {
  std::optional<boost::json::value> value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  Session session;
  if (json::readString(value->get_object(), "key", session.key) != json::Read::ok ||
      json::readString(value->get_object(), "epoch", session.epoch) != json::Read::ok ||
      session.key.empty() || session.epoch.empty()) {
    return std::nullopt;
  }
  return session;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(const SafeFolder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!kept_) folder_.remove(name_);
  }
  const std::string& name() const noexcept { return name_; }
  void keep() noexcept { kept_ = true; }

 private:
  const SafeFolder& folder_;
  std::string name_;
  bool kept_ = false;
};

}  // namespace

std::optional<Url> stateHome(std::string_view xdgStateHome, std::string_view home) {
  if (xdgStateHome.starts_with("/")) return Url::fileUrl(xdgStateHome, true);
  if (home.starts_with("/")) return Url::fileUrl((std::filesystem::path(home) / ".local" / "state").string(), true);
  return std::nullopt;
}

std::optional<Session> load(const Url& stateHome) noexcept {
  try {
    const std::shared_ptr<SafeFolder> folder = sessionFolder(stateHome, false);
    SafeFolder::OpenedFile file = folder->openFile(fileName, maxSessionBytes);
    return decode(SafeFolder::readAll(file.fd.get(), maxSessionBytes));
  } catch (...) {
    return std::nullopt;
  }
}

void save(const Url& stateHome, const Session& session) {
  const std::shared_ptr<SafeFolder> folder = sessionFolder(stateHome, true);
  TemporaryFile temporary(*folder, std::string(temporaryPrefix) + uuid::freshIdentifier());
  folder->writeFile(temporary.name(), encode(session));
  folder->rename(temporary.name(), *folder, fileName);
  temporary.keep();
}

void forget(const Url& stateHome) noexcept {
  try {
    sessionFolder(stateHome, false)->remove(fileName);
  } catch (...) {
  }
}

}  // namespace orvane::cli::session
