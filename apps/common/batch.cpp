// Many files in one command.
#include "apps/common/batch.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "apps/common/options.hpp"

namespace kovrant {

namespace fs = std::filesystem;

namespace {

// Takes a command's inputs from names to finished conversions. collect_inputs turns the words
// given, and the folders among them, into one list; plan_outputs then fills in output names and
// marks clashes in that same list. run_batch normally has worker threads draw indexes from a
// shared counter, while the calling thread waits for the files in input order and writes out their
// held messages. One mutex guards the done and ok flags, and a file's message buffer belongs to
// its worker until its done flag is set.
bool has_suffix(const std::string& name, const std::vector<std::string>& suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) {
        // The name must be longer than the suffix, so a file called just ".H" does not match ".H";
        // the size test also keeps the subtraction from wrapping. Case counts: "m51.h" does not
        // match.
        return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    });
}

std::uint64_t size_of(const std::string& name) {
    struct stat st {};
    // A failed stat, a pipe or a folder all give 0, so 0 means unknown as well as empty.
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool is_folder(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files under folder with a matching name, sorted; folders are not followed through
// symbolic links (no cycles), files are.
void search_folder(const std::string& folder, const std::vector<std::string>& suffixes,
                   std::vector<BatchFile>& files) {
    std::vector<BatchFile> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // An error code of its own: an entry whose type cannot be read is passed over, while an
        // error in ec would end the whole walk.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string name = it->path().string();
        if (has_suffix(it->path().filename().string(), suffixes)) found.push_back({name, {}, {}, {}, size_of(name)});
    }
    // Directory order is unspecified. Only this folder's finds are sorted, before they join files,
    // so the order of the words on the command line stays as it was.
    std::sort(found.begin(), found.end(), [](const BatchFile& a, const BatchFile& b) { return a.input < b.input; });
    files.insert(files.end(), found.begin(), found.end());
    // Files found before the error are kept and still converted; the error entry follows them.
    if (ec) {
        const fs::path where = it == end ? fs::path(folder) : it->path();
        files.push_back({where.string(), {}, {}, ec.message(), 0});
    }
}

// The key two output names share when they name one file.
std::string output_key(const std::string& name) {
    std::error_code ec;
    // The output usually does not exist yet, so only the part of the path that exists has its
    // links resolved. The fallback compares by spelling alone: "a/../m51.fit" and "m51.fit" still
    // agree.
    fs::path p = fs::weakly_canonical(fs::path(name), ec);
    if (ec) p = fs::absolute(fs::path(name), ec).lexically_normal();
    return p.string();
}

}  // namespace

std::vector<BatchFile> collect_inputs(const std::vector<std::string>& names, bool recursive,
                                      const std::vector<std::string>& suffixes) {
    std::vector<BatchFile> files;
    for (const std::string& name : names) {
        // Without recursive a folder is listed like a plain file, with size 0, and is left for the
        // conversion to deal with.
        if (recursive && is_folder(name)) search_folder(name, suffixes, files);
        else files.push_back({name, {}, {}, {}, size_of(name)});
    }
    return files;
}

void plan_outputs(std::vector<BatchFile>& files, const char* suffix, const std::string& folder) {
    std::map<std::string, std::string> writer;  // output key -> the input writing it
    for (BatchFile& f : files) {
        // An entry for an unreadable folder has nothing to convert, so it must not claim an output
        // name.
        if (!f.folder_error.empty()) continue;
        f.output = output_in_folder(folder, derived_output_name(f.input, suffix));
        // emplace leaves an existing entry alone, so the first input keeps the output. With folder
        // "out", a/m51.H and b/m51.H both give out/m51.fit: the second gets duplicate_of
        // "a/m51.H", and so would a third.
        const auto [at, inserted] = writer.emplace(output_key(f.output), f.input);
        if (!inserted) f.duplicate_of = at->second;
    }
}

int usable_cores() {
    cpu_set_t set;
    // If the affinity call fails, the hardware count is used instead; that may be 0 when unknown,
    // hence the floor of 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// convert is called for every entry, also those with duplicate_of or folder_error set, so it has
// to look at these marks itself.
std::size_t run_batch(const std::vector<BatchFile>& files, int jobs, const Log& log, ProgressBar& progress,
                      const ConvertFile& convert) {
    const std::size_t count = files.size();
    std::vector<LogBuffer> held(count);
    std::vector<char> done(count, 0), ok(count, 0);
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;

    auto work = [&] {
        // fetch_add hands each index to exactly one worker. With 3 files and 2 workers, the
        // indexes 0, 1 and 2 are converted, and the draws of 3 and 4 end the two loops.
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            Log file_log = log;
            file_log.buffer = &held[i];
            bool good = false;
            try {
                good = convert(i, file_log, bytes_read);
            } catch (const std::exception& e) {
                // convert reports its own failures; this is the backstop for the unforeseen,
                // which never shows an exception's own text.
                const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
                report_error(file_log, progress.program + ": " +
                                           (files[i].input.empty() ? standard_input_name : files[i].input) +
                                           ": " + (memory ? "insufficient memory" : "internal error") + "\n");
            }
            std::lock_guard<std::mutex> lock(mutex);
            // The result is stored before the flag and under the same mutex, so once the waiting
            // thread sees done[i] it can read ok[i] and held[i].
            ok[i] = good;
            done[i] = 1;
            finished.notify_all();
        }
    };
    // A jobs value of 0 or less still gives one worker; with no worker the loop below would wait
    // forever.
    const auto workers_wanted = static_cast<std::size_t>(std::max(1, jobs));
    std::vector<std::thread> workers;
    // One file and no bar to redraw: converted here, as the loop below would only wait for
    // it (a thread started for it cost each run about a tenth of a millisecond).
    if (count == 1 && !progress.enabled)
        work();
    else
        for (std::size_t w = 0; w < std::min(workers_wanted, count); ++w) workers.emplace_back(work);

    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!done[i]) {
                // The timeout keeps the bar moving during a long conversion. The lock is released
                // for the redraw so that workers can record their results meanwhile.
                finished.wait_for(lock, std::chrono::milliseconds(100));
                lock.unlock();
                progress.update(i, bytes_read.load());
                lock.lock();
            }
        }
        const bool to_stderr = std::any_of(held[i].entries.begin(), held[i].entries.end(),
                                           [](const LogBuffer::Entry& e) { return e.to_stderr; });
        // The bar is removed before text goes to standard error, and the update below draws it
        // again.
        if (to_stderr) progress.clear();
        emit_log(held[i], log.file_name);
        // Frees this file's messages at once, so a long batch does not keep the text of all its
        // files.
        held[i].entries.clear();
        held[i].entries.shrink_to_fit();
        if (!ok[i]) ++failed;
        progress.update(i + 1, bytes_read.load());
    }
    for (std::thread& t : workers) t.join();
    progress.clear();
    return failed;
}

}  // namespace kovrant
