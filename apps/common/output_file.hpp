// A named output file of the commands, put in place so that no run loses data: a regular
// file is written under a temporary name in its folder and renamed over the final name only
// once it is complete; what cannot or must not be replaced is written in place.
#pragma once

#include <cstdio>
#include <string>

namespace kovrant {

// How an output is written; chosen by open_output_file from what the name is.
enum class OutputMode {
    replace,   // a temporary file beside the final one, renamed into place by commit
    in_place,  // the name itself, opened without being emptied
};

// The prefix of every temporary output name, so that what a `kill -9` leaves behind can
// be found: ".kovrant-" and six random characters, in the folder of the final file.
inline constexpr char temporary_prefix[] = ".kovrant-";

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // aborts unless committed

    [[nodiscard]] bool is_open() const noexcept { return stream_ != nullptr; }
    // The errno of a failed open_output_file (0 when it opened).
    [[nodiscard]] int error_number() const noexcept { return error_number_; }
    // The stream to write to; null when not open.
    [[nodiscard]] std::FILE* stream() const noexcept { return stream_; }
    [[nodiscard]] OutputMode mode() const noexcept { return mode_; }
    // The name given to open_output_file, and the temporary name (empty when in place).
    [[nodiscard]] const std::string& final_name() const noexcept { return final_name_; }
    [[nodiscard]] const std::string& temporary_name() const noexcept { return temporary_name_; }

    // The run has been accepted: an output written in place is emptied now (a regular file;
    // a device or pipe cannot be and need not be). Nothing to do for a temporary file.
    void accept();

    // Completes the output: flushes it and checks every write, fsyncs it when sync is set
    // (before an input is deleted), closes it and checks the close; a temporary file then
    // gets the replaced file's mode (and owner, where the process may set it), or the mode a
    // new file would have had, and is renamed over the final name. Throws kovrant::Error:
    // "<tag>: <system text>" when a write, the sync or the close failed, "Couldn't write
    // output file 'NAME': <system text>" when the rename failed; the temporary file is
    // removed first and the final name left as it was.
    void commit(bool sync, const char* tag = "output");

    // Gives up the output: closes it and removes the temporary file; an existing file of
    // the final name is left as it was. In place, what was written stays.
    void abort() noexcept;

private:
    friend OutputFile open_output_file(const std::string& final_name);
    void release_temporary() noexcept;

    std::FILE* stream_ = nullptr;
    OutputMode mode_ = OutputMode::replace;
    int error_number_ = 0;
    int slot_ = -1;               // signal cleanup registration of the temporary name
    std::string final_name_;      // as given
    std::string target_name_;     // what the rename replaces: the final name, symbolic links followed
    std::string temporary_name_;  // empty in place
    bool replaces_existing_ = false;
    unsigned existing_mode_ = 0;  // permission bits of the replaced file
    unsigned existing_uid_ = 0;
    unsigned existing_gid_ = 0;
};

// Opens the output named final_name, deciding how it is written:
// - a name that exists and is not a regular file (a device, a named pipe), or a regular
//   file with more than one hard link, is written in place (a pipe blocks until a reader
//   comes, as any writer does);
// - a symbolic link is followed and its target is replaced (the temporary file goes in the
//   target's folder); the link stays;
// - a regular file whose folder takes no new file (not writable, read-only file system) is
//   written in place;
// - otherwise a temporary file ".kovrant-XXXXXX" in the folder, registered for removal on
//   a signal, is renamed over the name by commit. The temporary name is short, so a final
//   name of any length the file system takes works.
// Nothing existing is changed by opening. On failure the result is not open and
// error_number() says why (EISDIR for a folder). The caller checks beforehand that the
// name is not the input file.
[[nodiscard]] OutputFile open_output_file(const std::string& final_name);

}  // namespace kovrant
