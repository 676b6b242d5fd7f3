// Many files in one command: the inputs named (folders searched with -r), their derived
// output names (a second input bound for the same output is refused), and the run that
// converts several files at once while their messages come out in input order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/common/log.hpp"
#include "apps/common/progress.hpp"

namespace kovrant {

// One input of a batch.
struct BatchFile {
    std::string input;          // as named, or found under a folder; empty: standard input
    std::string output;         // where its output goes; empty: standard output or none
    std::string duplicate_of;   // the earlier input of the same output: this one is skipped
    std::string folder_error;   // a folder of -r that could not be read (input names it)
    std::uint64_t size = 0;     // bytes, when known
};

// The inputs in the order named; with recursive, a folder stands for every regular file
// under it whose name ends in one of suffixes, in name order. A folder that cannot be read
// becomes an entry with folder_error set.
[[nodiscard]] std::vector<BatchFile> collect_inputs(const std::vector<std::string>& names, bool recursive,
                                                    const std::vector<std::string>& suffixes);

// Gives every file its derived output name (in folder when not empty) and marks a file
// whose output an earlier file already writes (same file named twice, or the same name in
// folder from two places).
void plan_outputs(std::vector<BatchFile>& files, const char* suffix, const std::string& folder);

// Converts files[i] for every i, jobs of them at once: convert(i, log, bytes_read) is
// called on a worker thread (on the calling one for a single file without a progress bar)
// with a Log whose messages are held, and returns whether the file succeeded; it adds what
// it reads to bytes_read. The held messages of each file are written (to log_file and
// standard error) as soon as it and every file before it are done. The progress bar is
// redrawn meanwhile. Returns the number of files that failed.
using ConvertFile = std::function<bool(std::size_t index, const Log& log, std::atomic<std::uint64_t>& bytes_read)>;
[[nodiscard]] std::size_t run_batch(const std::vector<BatchFile>& files, int jobs, const Log& log,
                                    ProgressBar& progress, const ConvertFile& convert);

// The number of cores this process may use (its CPU affinity), at least 1.
[[nodiscard]] int usable_cores();

}  // namespace kovrant
