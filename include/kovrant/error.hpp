// The one error type of the library: a fatal condition with its exact report text and
// the channel it belongs to. Only the commands' main turns it into output and exit status.
#pragma once

#include <string>
#include <stdexcept>

namespace kovrant {

// Where the report of a fatal condition goes.
enum class Channel {
    log,     // appended to the diagnostic log (-d), exactly as the text stands
    system,  // standard error: "<tag>: <system text of the error number>\n"
};

// A fatal condition. what() is the exact report text, line end included.
class Error : public std::runtime_error {
public:
    // A diagnostic for the log; text is appended to the log as it stands.
    explicit Error(const std::string& text);
    // A failed read or write of a data stream; error_number is the errno captured where
    // the failure happened (0 at a plain end of input, reported as "<tag>: unexpected end
    // of file").
    Error(const std::string& tag, int error_number);

    [[nodiscard]] Channel channel() const noexcept { return channel_; }
    // The tag of a system report ("qread", "qwrite", "put_data", ...); empty for the log.
    [[nodiscard]] const std::string& tag() const noexcept { return tag_; }
    [[nodiscard]] int error_number() const noexcept { return error_number_; }
    // The whole report text; unlike what(), it keeps any NUL byte a copied header card held.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

private:
    Channel channel_;
    std::string tag_;
    int error_number_ = 0;
    std::string text_;
};

// Throws a log Error with a printf-style message.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Throws a system Error with the given tag and error number.
[[noreturn]] void fail_system(const char* tag, int error_number);

}  // namespace kovrant
