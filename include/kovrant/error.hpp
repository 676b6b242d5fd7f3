// The one error type of the library: a fatal condition with its exact report text, the
// channel it belongs to and a code to compare. Only the commands' main turns it into output
// and exit status.
#pragma once

#include <stdexcept>
#include <string>

#include "kovrant/export.h"

namespace kovrant {

// Where the report of a fatal condition goes.
enum class Channel {
    log,     // appended to the diagnostic log (-d), exactly as the text stands
    system,  // standard error: "<tag>: <system text of the error number>\n"
};

// What went wrong, in the numbering of kovrant_status (kovrant/kovrant.h).
enum class ErrorCode {
    argument = 1,          // a null pointer, a value out of range, or a call out of order
    bad_data = 2,          // the input is not a sound compressed (or FITS) file
    truncated = 3,         // the input ended early
    io = 4,                // a read or write failed: tag() and error_number() tell which and why
    memory = 5,            // memory ran out
    limit = 6,             // the image has more pixels than the limit allows
    buffer_too_small = 7,  // the caller's buffer cannot hold the result
    unsupported = 8,       // not available in this build
    internal = 9,          // an unexpected failure inside the library
};

// A fatal condition. what() is the exact report text, line end included.
class KOVRANT_API Error : public std::runtime_error {
public:
    // A diagnostic for the log; text is appended to the log as it stands. The code is told
    // by the text: a memory shortage, the pixel limit, an input that ended, else bad data.
    explicit Error(const std::string& text);
    // The same with the code given.
    Error(ErrorCode code, const std::string& text);
    // A failed read or write of a data stream; error_number is the errno captured where
    // the failure happened (0 at a plain end of input, reported as "<tag>: unexpected end
    // of file", which makes the code `truncated`).
    Error(const std::string& tag, int error_number);
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ~Error() override;

    [[nodiscard]] ErrorCode code() const noexcept { return code_; }
    [[nodiscard]] Channel channel() const noexcept { return channel_; }
    // The tag of a system report ("qread", "qwrite", "put_data", ...); empty for the log.
    [[nodiscard]] const std::string& tag() const noexcept { return tag_; }
    [[nodiscard]] int error_number() const noexcept { return error_number_; }
    // The whole report text; unlike what(), it keeps any NUL byte a copied header card held.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

private:
    ErrorCode code_;
    Channel channel_;
    std::string tag_;
    int error_number_ = 0;
    std::string text_;
};

}  // namespace kovrant
