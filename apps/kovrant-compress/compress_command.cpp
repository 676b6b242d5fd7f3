// The compressing command: options, the FITS input, the compression in memory, and the
// output put in place without losing data (see apps/common/output_file.hpp).
#include "apps/kovrant-compress/compress_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/help_text.hpp"
#include "apps/common/options.hpp"
#include "apps/common/output_file.hpp"
#include "base/input.hpp"
#include "base/thread_pool.hpp"
#include "fits/fits_reader.hpp"

namespace kovrant {

const char compress_usage[] = "Usage: kovrant-compress [-v] [-c] [-s scale] [-d log] [-n output] [input]\n";

namespace {

struct CompressRun {
    bool verbose = false;
    CompressSettings settings;
    bool has_input = false;
    std::string input_name;
    bool has_output = false;
    std::string output_name;
    Show show = Show::nothing;  // -h, --help, --version
};

// An option error: its message, then the usage line.
[[noreturn]] void fail_option(const std::string& message) {
    throw Error(message + compress_usage + "Try 'kovrant-compress --help'.\n");
}

// A whole non-negative decimal number that fits 32 bits.
bool parse_scale(const char* text, std::int32_t& scale) {
    if (*text == '\0') return false;
    std::int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return false;
    }
    scale = static_cast<std::int32_t>(value);
    return true;
}

// A thread count: a whole number from 0 (automatic) to max_threads.
bool parse_threads(const char* text, int& threads) {
    std::int32_t value = 0;
    if (!parse_scale(text, value) || value > max_threads) return false;
    threads = value;
    return true;
}

// The decompressor's option conventions: grouped letters (-vc), an argument attached (-s4)
// or in the next word (-s 4), the options ending at the first word that does not begin
// with '-', at a lone '-' (a file name) and behind "--".
CompressRun parse_command_line(int argc, char** argv, Log& log) {
    CompressRun run;
    run.settings.threads = 0;  // every core the process may use, unless -T says otherwise
    OptionScanner scan;
    const Log silent;  // the scanner's messages travel in the Error instead
    for (int c; (c = next_option(scan, silent, argc, argv, "?vcs:d:n:hT:")) != end_of_options;) {
        const char* value = scan.option_argument;
        switch (c) {
        case 'h':
            run.show = Show::help;
            return run;
        case option_version:
            run.show = Show::version;
            return run;
        case 'v':
            run.verbose = true;
            break;
        case 'c':
            run.settings.header_form = HeaderForm::compact;
            break;
        case 's':
            if (!parse_scale(value, run.settings.scale))
                fail_option(std::string("Bad scale '") + value + "': the scale is a whole number from 0 to 2147483647\n");
            break;
        case 'T':
            if (!parse_threads(value, run.settings.threads))
                fail_option(std::string("Bad thread count '") + value + "': -T takes a whole number from 0 to " +
                            std::to_string(max_threads) + "\n");
            break;
        case 'd':
            log.file_name = value;
            break;
        case 'n':
            run.has_output = true;
            run.output_name = value;
            break;
        default:  // -?, an unknown letter or a missing argument
            fail_option(scan.error_message);
        }
    }
    int index = scan.option_index;
    if (index < argc) {
        run.has_input = true;
        run.input_name = argv[index++];
    }
    if (index < argc) fail_option(std::string("Too many parameters: ") + argv[index] + " ...\n");
    return run;
}

// Puts the bytes in place as open_output_file decides: a temporary file beside the output
// renamed over it when complete, or the name itself written in place. On any failure the
// temporary file is removed and an existing file of that name is left as it was.
void put_output_file(const std::string& output_name, const std::vector<std::uint8_t>& bytes) {
    OutputFile file = open_output_file(output_name);
    if (!file.is_open())
        fail("Couldn't open output file '%s': %s\n", output_name.c_str(), std::strerror(file.error_number()));
    file.accept();
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        const int error_number = errno != 0 ? errno : EIO;
        file.abort();
        fail_system("qwrite", error_number);
    }
    file.commit(false, "qwrite");
}

void put_standard_output(const std::vector<std::uint8_t>& bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        fail_system("qwrite", errno);
}

struct InputFile {
    std::FILE* file = nullptr;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (file != nullptr && file != stdin) std::fclose(file);
    }
};


}  // namespace

void run_compress_command(int argc, char** argv, Log& log) {
    const CompressRun run = parse_command_line(argc, argv, log);
    if (run.show != Show::nothing) {
        errno = 0;
        if (std::fputs(run.show == Show::help ? kovrant_compress_help_text : version_text, stdout) < 0 ||
            std::fflush(stdout) != 0)
            fail_system("qwrite", errno);
        return;
    }

    InputFile input;
    input.file = stdin;
    if (run.has_input) {
        input.file = std::fopen(run.input_name.c_str(), "rb");
        if (input.file == nullptr)
            fail("Couldn't open input file '%s': %s\n", run.input_name.c_str(), std::strerror(errno));
    }
    std::string output_name;
    if (run.has_output) output_name = run.output_name;
    else if (run.has_input) output_name = derived_output_name(run.input_name, ".H");
    if (!output_name.empty() && same_file(input.file, output_name))
        fail("Output file '%s' is the input file; name another output with -n\n", output_name.c_str());

    InputStream in = file_input(input.file);
    FitsImage image = read_fits_image(in);
    drop_decompressor_cards(image.cards);

    std::vector<std::uint8_t> bytes;
    OutputStream out = memory_output(bytes);
    const EncodeStatistics stats =
        write_compressed_file(out, image.pixels.data(), image.nrows, image.ncols, run.settings, image.cards);
    if (run.verbose) log_text(Log{log.file_name, true}, compression_summary(stats, image.pixels.size()));

    if (run.has_output || run.has_input) put_output_file(output_name, bytes);
    else put_standard_output(bytes);
}

void report_compress_error(const Log& log, const Error& error) {
    log_text(Log{log.file_name, true}, error.text());
}

}  // namespace kovrant
