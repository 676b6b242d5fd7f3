// The diagnostic log: messages appended to the file named with -d, opened and closed
// around every message so that the log survives any exit; each message is one append, so
// several runs can share a log.
#pragma once

#include <string>

namespace kovrant {

struct Log {
    std::string file_name;       // empty: no log, messages are discarded
    bool echo_to_stderr = false;  // also copy every message to standard error
};

// printf-style; the message is written exactly as formatted, nothing added. A log file
// that cannot be opened drops the message.
void log_message(const Log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends text as it stands (used for the report of an Error).
void log_text(const Log& log, const std::string& text);

}  // namespace kovrant
