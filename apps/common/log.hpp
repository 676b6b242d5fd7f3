// The diagnostic log: messages appended to the file named with -d, opened and closed
// around every message so that the log survives any exit; each message is one append, so
// several runs can share a log.
#pragma once

#include <string>
#include <vector>

namespace kovrant {

// Messages held back while a file of a batch is converted, so that each file's messages
// reach the log and standard error in input order, never interleaved with another's.
struct LogBuffer {
    struct Entry {
        std::string text;
        bool to_file;    // for the log file
        bool to_stderr;  // for standard error
        bool to_stdout = false;  // a result line for standard output (-t, -l)
    };
    std::vector<Entry> entries;
};

struct Log {
    std::string file_name;        // empty: no log, messages are discarded
    bool echo_to_stderr = false;  // also copy every message to standard error
    LogBuffer* buffer = nullptr;  // when set, messages are held there instead of written
};

// Writes the held messages, in order, to the log file named and to standard error; each
// message stays one write.
void emit_log(const LogBuffer& buffer, const std::string& file_name);

// A result line for standard output (held in the log's buffer when it has one).
void report_result(const Log& log, const std::string& text);

// Text for standard error only (held in the log's buffer when it has one).
void report_error(const Log& log, const std::string& text);

// printf-style formatting into a string of whatever length the text needs.
[[nodiscard]] std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style; the message is written exactly as formatted, nothing added. A log file
// that cannot be opened drops the message.
void log_message(const Log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends text as it stands (used for the report of an Error).
void log_text(const Log& log, const std::string& text);

}  // namespace kovrant
