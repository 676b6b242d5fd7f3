// The kovrant command.
#include "apps/kovrant/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <cstdio>

#include "apps/common/help_text.hpp"
#include "apps/common/signals.hpp"

namespace kovrant {

namespace {

constexpr int exit_failure_status = 255;  // -1 as the shell sees it

// Completes the output: a named one is committed (put in place, on disk first when the
// input is to be deleted); standard output is flushed (and synced for -u) and checked.
// Throws "output: <system text>" when any of it could not be written.
void finish_output(RunSettings& s) {
    if (s.output_file.is_open()) {
        s.output = stdout;
        s.output_file.commit(s.unlink_input, "output");
        return;
    }
    errno = 0;
    if (std::fflush(s.output) != 0 || std::ferror(s.output)) fail_system("output", errno != 0 ? errno : EIO);
    if (s.unlink_input && ::fsync(::fileno(s.output)) != 0 && errno != EINVAL && errno != EROFS)
        fail_system("output", errno);
}

// Writes a help or version text to standard output; 255 when it could not be written.
int show_text(const char* text) {
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) fail_system("output", errno);
    return 0;
}

}  // namespace

int run_command(CommandRun& run, int argc, char** argv, std::time_t now) {
    RunSettings& s = run.settings;
    run.program = program_base_name(argc > 0 ? argv[0] : "kovrant");
    const int run_status = parse_arguments(s, argc, argv) != 0 ? -1 : 0;
    if (s.show == Show::help) return show_text(kovrant_help_text);
    if (s.show == Show::version) return show_text(version_text);

    std::string start = "KOVRANT started: ";
    for (int i = 0; i < argc; ++i) (start += " '") += std::string(argv[i]) + "'";
    log_text(s.log, start);

    Decompression d;
    d.output_format = s.output_format;
    d.smooth = s.smooth_flag;
    d.png = s.png;
    d.now = now;
    d.header.reserved_cards = 12;
    if (run_status == 0) {
        InputStream in = file_input(s.input);
        OutputStream out = file_output(s.output);
        decode_stage(in, out, d);
        s.output_format = d.output_format;
    }
    log_message(s.log, " rval %d\n", run_status);
    if (run_status != 0) {
        report_refusal(s, run.program);
        close_named_streams(s);
        return exit_failure_status;
    }

    OutputStream out = file_output(s.output);
    output_stage(out, d);
    const Image& im = d.image;
    if (s.verbose_flag) {
        if (s.smooth_flag)
            log_message(s.log, "Image size (%d,%d)  Scale factor %d  Smoothed  Output in %s format\n",
                        im.ncols, im.nrows, im.scale_factor, s.output_format.c_str());
        else
            log_message(s.log, "Image size (%d,%d)  Scale factor %d  Output in %s format\n", im.ncols,
                        im.nrows, im.scale_factor, s.output_format.c_str());
    }
    d.image.pixels.reset();

    if (s.input != nullptr) std::fclose(s.input);
    s.input = nullptr;
    // The output must be complete on disk before the input may go.
    finish_output(s);
    if (s.unlink_input && !s.input_name.empty()) {
        log_message(s.log, "Unlinking '%s'\n", s.input_name.c_str());
        if (std::remove(s.input_name.c_str()) != 0) log_message(s.log, "Unlink failed: %d\n", errno);
    }
    return 0;
}

int report_fatal(CommandRun& run, const Error& error) {
    RunSettings& s = run.settings;
    if (s.output != nullptr) std::fflush(s.output);
    // A named output goes with its temporary file; the final name is left as it was.
    s.output_file.abort();
    s.output = stdout;
    if (error.channel() == Channel::log) log_text(s.log, error.text());
    // Every failure also reaches standard error, naming the program and the file.
    std::string report = run.program + ": " + (s.input_name.empty() ? standard_input_name : s.input_name) +
                         ": " + error.text();
    if (report.back() != '\n') report += '\n';
    std::fwrite(report.data(), 1, report.size(), stderr);
    return exit_failure_status;
}

int command_main(int argc, char** argv) {
    // A closed pipe or a file over the size limit is a failed write to report; an interrupt
    // removes the temporary output.
    install_signal_cleanup();
    CommandRun run;
    try {
        return run_command(run, argc, argv, std::time(nullptr));
    } catch (const Error& error) {
        return report_fatal(run, error);
    } catch (const std::bad_alloc&) {
        // Every allocation that a hostile file can make large is checked where it happens;
        // this is the backstop for the small ones, so that even then the run ends reported.
        return report_fatal(run, Error("kovrant: insufficient memory\n"));
    }
}

}  // namespace kovrant
