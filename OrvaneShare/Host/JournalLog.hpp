// The Linux host's log: structured journal entries when standard error is
// connected to the journal, one line per message on standard error
// otherwise. Nothing is ever written to standard output.
#pragma once

#include "../Log.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orvane::host {

// True when the JOURNAL_STREAM variable ("<device>:<inode>") names the file
// descriptor 2 is open on. Never throws.
bool standardErrorIsJournal() noexcept;

// The sink of this process: journal entries with MESSAGE, PRIORITY (info 6,
// notice 5, error 3), SYSLOG_IDENTIFIER = `identifier`, SUBSYSTEM and
// CATEGORY (and no source location) when standard error is the journal,
// with a line on standard error instead whenever the journal's socket is
// missing or refuses the entry; otherwise lines
// "<identifier>: <level>: <message>" on standard error, each written with one
// call. Control characters in a message become spaces. Accepts every level.
std::shared_ptr<LogSink> makeLog(std::string identifier);

// Sends GLib's own messages (and g_print output) to where makeLog() writes,
// never to standard output, and keeps GLib's default filtering of debug and
// info messages. Call once, before any GLib use.
void routeGlibMessages() noexcept;

}  // namespace orvane::host
