// The session of the reference main application: which account key is
// logged in and the epoch the inbox gave it, kept between invocations in
// <state home>/<appGroup>/session. The key is a secret of the user: the file
// is created 0600 in a 0700 folder and replaced atomically (a complete
// temporary file renamed over it), and nothing here prints it.
#pragma once

#include <OrvaneShareKit/Platform/Url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli::session {

struct Session {
  std::string key;
  std::string epoch;
  bool operator==(const Session&) const = default;
};

// ${XDG_STATE_HOME:-$HOME/.local/state} as a directory URL, from the values
// of those variables (empty means unset); a relative value counts as unset.
// Absent when neither gives an absolute path.
std::optional<Url> stateHome(std::string_view xdgStateHome, std::string_view home);

// The session kept under `stateHome`; absent when there is none (no state
// home, folder or file) or what is kept is no session (a link, not a regular
// file, over 1 MiB, malformed JSON, an empty key or epoch). Throws
// SafeFolder::Failure when it cannot be read (EIO, EACCES, no descriptor or
// memory left...): a fault of the machine is never "no session", which would
// make a login start a fresh epoch and strand the shares of the kept one.
// Reads only.
std::optional<Session> load(const Url& stateHome);

// Keeps `session`, replacing any earlier one in one rename, on stable storage
// when the call returns (atomicFile::replace). Creates the state home
// (default permissions) and its <appGroup> folder (0700) when missing.
// Throws SafeFolder::Failure or std::filesystem::filesystem_error; after a
// throw the earlier session is unchanged and no temporary file remains. Then
// removes the temporaries "session.<id>" (each holds a key) that saves killed
// before their rename left more than a minute before `now`; a younger one may
// belong to a login running now and stays.
void save(const Url& stateHome, const Session& session, double now);

// Removes the kept session. True when no session is kept afterwards; false
// when the file (it holds the key) is still there or may be. Never throws.
[[nodiscard]] bool forget(const Url& stateHome) noexcept;

}  // namespace orvane::cli::session
