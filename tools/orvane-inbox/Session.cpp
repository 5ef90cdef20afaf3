#include "Session.hpp"

#include <OrvaneShareKit/AtomicFile.hpp>
#include <OrvaneShareKit/Config.hpp>
#include <OrvaneShareKit/SafeFolder.hpp>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvane::cli::session {
namespace {

constexpr std::string_view fileName = "session";
// Far above any real key; it only keeps a damaged file from filling memory.
constexpr std::int64_t maxSessionBytes = 1 << 20;
// A save cut short longer ago than this is over: no login takes that long.
constexpr double abandonedAfter = 60;

// With Create::durably, missing levels are made on stable storage, so that a
// saved session survives a power cut with its folder.
std::shared_ptr<SafeFolder> sessionFolder(const Url& stateHome, SafeFolder::Create create) {
  return SafeFolder::open(stateHome, create)->folder(config::appGroup, create);
}

// What says that no session is kept: a missing level (or a file or link in
// its place), a session file that is no regular file, one over the limit.
bool isNoSession(const SafeFolder::Failure& failure) {
  using Kind = SafeFolder::Failure::Kind;
  if (failure.kind() != Kind::system) return true;
  return failure.error() == ENOENT || failure.error() == ENOTDIR || failure.error() == ELOOP;
}

std::string encode(const Session& session) {
  return boost::json::serialize(boost::json::object{{"key", session.key}, {"epoch", session.epoch}});
}

// A non-empty string member, or absent.
std::optional<std::string> text(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = object.if_contains(name);
  if (!member || !member->is_string() || member->get_string().empty()) return std::nullopt;
  return std::string(member->get_string());
}

// Strict JSON (Boost.JSON's defaults: no comments, no trailing commas, valid
// UTF-8 only).
std::optional<Session> decode(std::string_view bytes) {
  boost::json::error_code error;
  const boost::json::value value = boost::json::parse(bytes, error);
  if (error || !value.is_object()) return std::nullopt;
  std::optional<std::string> key = text(value.get_object(), "key");
  std::optional<std::string> epoch = text(value.get_object(), "epoch");
  if (!key || !epoch) return std::nullopt;
  return Session{std::move(*key), std::move(*epoch)};
}

}  // namespace

std::optional<Url> stateHome(std::string_view xdgStateHome, std::string_view home) {
  if (xdgStateHome.starts_with("/")) return Url::fileUrl(xdgStateHome, true);
  if (home.starts_with("/")) return Url::fileUrl((std::filesystem::path(home) / ".local" / "state").string(), true);
  return std::nullopt;
}

std::optional<Session> load(const Url& stateHome) {
  std::string bytes;
  try {
    const std::shared_ptr<SafeFolder> folder = sessionFolder(stateHome, SafeFolder::Create::no);
    SafeFolder::OpenedFile file = folder->openFile(fileName, maxSessionBytes);
    bytes = SafeFolder::readAll(file.fd.get(), maxSessionBytes);
  } catch (const SafeFolder::Failure& failure) {
    if (!isNoSession(failure)) throw;
    return std::nullopt;
  }
  return decode(bytes);
}

void save(const Url& stateHome, const Session& session, double now) {
  const std::shared_ptr<SafeFolder> folder = sessionFolder(stateHome, SafeFolder::Create::durably);
  atomicFile::replace(*folder, fileName, encode(session));
  atomicFile::removeAbandoned(*folder, fileName, now, abandonedAfter);
}

bool forget(const Url& stateHome) noexcept {
  try {
    const std::shared_ptr<SafeFolder> folder = sessionFolder(stateHome, SafeFolder::Create::no);
    folder->remove(fileName);
    return folder->isGone(fileName);
  } catch (const SafeFolder::Failure& failure) {
    return isNoSession(failure);
  } catch (...) {
    return false;
  }
}

}  // namespace orvane::cli::session
