// The option scanner and the naming rules both commands share.
#include "apps/common/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovrant {

namespace {

// Reads command-line options one at a time and derives output names from input names. next_option
// keeps its place in the caller's OptionScanner, as a word index and a position within that word,
// so it is called repeatedly with the same scanner until it returns end_of_options; option_index
// then stands at the first file name. The naming functions work on text alone, while the same_file
// pair asks the system and compares device and inode, which also catches links.
bool same_regular_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool same_file(std::FILE* a, std::FILE* b) {
    struct stat sa {}, sb {};
    return ::fstat(::fileno(a), &sa) == 0 && ::fstat(::fileno(b), &sb) == 0 && same_regular_file(sa, sb);
}

bool same_file(std::FILE* open_file, const std::string& name) {
    struct stat sa {}, sb {};
    return ::fstat(::fileno(open_file), &sa) == 0 && ::stat(name.c_str(), &sb) == 0 && same_regular_file(sa, sb);
}

std::string derived_output_name(const std::string& input, const char* suffix) {
    const std::size_t slash = input.rfind('/');
    const std::size_t file_name = slash == std::string::npos ? 0 : slash + 1;
    // The search starts behind the last slash, so dots in folder names do not count:
    // "v1.2/m51.cal.H" with ".fit" gives "v1.2/m51.fit". Without a dot the whole name is kept.
    return input.substr(0, input.find('.', file_name)) + suffix;
}

std::string output_in_folder(const std::string& folder, const std::string& derived) {
    if (folder.empty()) return derived;
    const std::size_t slash = derived.rfind('/');
    // The input's own folder is dropped, so "a/m51.fit" in "out" or "out/" gives "out/m51.fit".
    const std::string file_name = slash == std::string::npos ? derived : derived.substr(slash + 1);
    return folder.back() == '/' ? folder + file_name : folder + "/" + file_name;
}

bool parse_count(const char* text, long long lowest, long long highest, long long& value) {
    // Requiring a digit first refuses null, an empty text, a sign and leading blanks.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    long long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v stays small however long the text is, provided highest
        // leaves room for one more digit. value is left untouched on every failure.
        if (v > highest) return false;
    }
    if (v < lowest) return false;
    value = v;
    return true;
}

std::string program_base_name(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash == nullptr ? argv0 : slash + 1;
}

int next_option(OptionScanner& scan, const Log& log, int argc, char** argv, const char* letters) {
    // Position 1 means a new word begins; a larger one means the scan is inside a group such as
    // "-qv".
    if (scan.option_position == 1) {
        // A lone "-" counts as a file name and ends the options, as does a word without a dash.
        if (scan.option_index >= argc || argv[scan.option_index][0] != '-' ||
            argv[scan.option_index][1] == '\0')
            return end_of_options;
        const char* word = argv[scan.option_index];
        if (word[1] == '-') {
            // The word is consumed first, so after "--" the index already points at the first file
            // name.
            ++scan.option_index;
            if (word[2] == '\0') return end_of_options;  // "--"
            scan.option_argument = nullptr;
            scan.error_message.clear();
            if (std::strcmp(word, "--help") == 0 && std::strchr(letters, 'h') != nullptr) return 'h';
            if (std::strcmp(word, "--version") == 0) return option_version;
            scan.error_what = std::string("unknown option, ") + word;
            scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
            log_text(log, scan.error_message);
            return '?';
        }
    }
    const char* arg = argv[scan.option_index];
    const char letter = arg[scan.option_position];
    // The colon only marks letters that take an argument, so "-:" must not be found in letters.
    const char* entry = letter == ':' ? nullptr : std::strchr(letters, letter);
    scan.error_message.clear();
    scan.error_what.clear();
    if (entry == nullptr) {
        scan.error_what = std::string("unknown option, -") + letter;
        scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
        log_text(log, scan.error_message);
        // Only the bad letter is skipped: with "-xq" and x unknown, this call returns '?' and the
        // next one 'q'.
        if (arg[++scan.option_position] == '\0') {
            ++scan.option_index;
            scan.option_position = 1;
        }
        return '?';
    }
    if (entry[1] == ':') {
        // The rest of the word is the argument if there is any, else the next word is: "-j4" and
        // "-j 4" both give "4". The pointer refers into argv, nothing is copied.
        if (arg[scan.option_position + 1] != '\0') {
            scan.option_argument = arg + scan.option_position + 1;
            ++scan.option_index;
        } else if (++scan.option_index >= argc) {
            scan.error_what = std::string("argument missing for -") + letter;
            scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
            log_text(log, scan.error_message);
            scan.option_position = 1;
            return '?';
        } else {
            scan.option_argument = argv[scan.option_index++];
        }
        scan.option_position = 1;
        return letter;
    }
    // For "-qv" the first call returns 'q' and leaves position 2; the second returns 'v', finds
    // the end and moves to the next word.
    if (arg[++scan.option_position] == '\0') {
        ++scan.option_index;
        scan.option_position = 1;
    }
    scan.option_argument = nullptr;
    return letter;
}


}  // namespace kovrant
