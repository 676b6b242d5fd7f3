// A small fixed set of worker threads owned by one decompression or compression call:
// parallel-for over index ranges and a group of tasks that run at once, the caller taking part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kovrant {

// The cores this process may run on (sched_getaffinity), at least 1.
[[nodiscard]] int available_cores() noexcept;

// Images of fewer pixels than this decode on one thread when the count is automatic:
// starting and feeding more threads costs more than they save.
inline constexpr std::size_t small_image_pixels = std::size_t{1} << 19;

// Upper bound of a thread count; a larger request is an error at the command line.
inline constexpr int max_threads = 1024;

// The thread count for work on `pixels` pixels: `requested` itself when it is 1 or more
// (capped at max_threads), else (0, automatic) every available core, or 1 for small images.
[[nodiscard]] int thread_count_for(int requested, std::size_t pixels) noexcept;

// Workers start on the first call that needs them and stop with the pool. A pool is used by
// one calling thread at a time; each call returns when all of its work is done. Nothing is
// shared between pools, so every decompression in a process picks its own parallelism.
//
// Failures: a task that throws stops the pool from starting tasks of higher index; once all
// started tasks are done, the exception of the lowest index is rethrown to the caller, so a
// failure reports exactly what the same work done in index order on one thread reports.
class ThreadPool {
public:
    explicit ThreadPool(int threads = 1);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that work on a call, the caller included (at least 1).
    [[nodiscard]] int threads() const noexcept { return threads_; }
    // Sets the thread count; only between calls. Running workers beyond it are stopped.
    void set_threads(int threads);

    // Calls body(begin, end) for consecutive ranges of at most `grain` indices (at least 1)
    // covering [0, count), spread over the threads in chunks handed out in index order.
    template <typename Body>
    void parallel_for(std::size_t count, std::size_t grain, Body&& body) {
        if (count == 0) return;
        if (grain == 0) grain = 1;
        const std::size_t chunks = (count - 1) / grain + 1;
        if (threads_ == 1 || chunks == 1) {
            for (std::size_t begin = 0; begin < count; begin += grain)
                body(begin, begin + grain < count ? begin + grain : count);
            return;
        }
        struct Context {
            std::remove_reference_t<Body>* body;
            std::size_t count, grain;
        } context{&body, count, grain};
        run(chunks, false, &context, [](void* c, std::size_t k) {
            auto* x = static_cast<Context*>(c);
            const std::size_t begin = k * x->grain;
            (*x->body)(begin, begin + x->grain < x->count ? begin + x->grain : x->count);
        });
    }

    // Splits [0, count) into at most threads() ranges of nearly equal size (each a multiple
    // of `align` long but the last) and calls body(begin, end) for each, one per thread;
    // body(begin, end, part) when it takes the range's number (below threads()) as well,
    // for per-thread scratch.
    template <typename Body>
    void parallel_bands(std::size_t count, std::size_t align, Body&& body) {
        if (align == 0) align = 1;
        const std::size_t units = (count + align - 1) / align;
        const std::size_t parts = units < static_cast<std::size_t>(threads_) ? units : static_cast<std::size_t>(threads_);
        if (parts <= 1) {
            if (count > 0) call_band(body, 0, count, 0);
            return;
        }
        struct Context {
            std::remove_reference_t<Body>* body;
            std::size_t count, align, units, parts;
        } context{&body, count, align, units, parts};
        run(parts, false, &context, [](void* c, std::size_t k) {
            auto* x = static_cast<Context*>(c);
            const std::size_t begin = x->units * k / x->parts * x->align;
            const std::size_t end = k + 1 == x->parts ? x->count : x->units * (k + 1) / x->parts * x->align;
            call_band(*x->body, begin, end, k);
        });
    }

    // Bands of at least min_count indices each: fewer threads for small work.
    template <typename Body>
    void parallel_bands(std::size_t count, std::size_t align, std::size_t min_count, Body&& body) {
        const std::size_t most = min_count == 0 ? count : count / min_count;
        if (most < 2 || threads_ == 1) {
            if (count > 0) call_band(body, 0, count, 0);
            return;
        }
        const int saved = threads_;
        if (most < static_cast<std::size_t>(threads_)) threads_ = static_cast<int>(most);
        try {
            parallel_bands(count, align, body);
        } catch (...) {
            threads_ = saved;
            throw;
        }
        threads_ = saved;
    }

    // Starts the workers that a call on every thread needs, if not yet running. Meant for a
    // task of run_together with time to spare (the task is its only caller meanwhile, and
    // the pool's caller calls nothing), so that the calls after it do not wait for threads
    // to start; the workers started wait for the next call.
    void start_all_workers() { start_workers(static_cast<std::size_t>(threads_) - 1); }

    // Runs task(0) to task(tasks - 1) at the same time, each on its own thread (the caller
    // runs task 0), so that tasks may wait for one another. tasks <= threads().
    template <typename Task>
    void run_together(int tasks, Task&& task) {
        if (tasks <= 0) return;
        if (tasks == 1) {
            task(0);
            return;
        }
        run(static_cast<std::size_t>(tasks), true, const_cast<void*>(static_cast<const void*>(&task)),
            [](void* t, std::size_t k) { (*static_cast<std::remove_reference_t<Task>*>(t))(static_cast<int>(k)); });
    }

private:
    template <typename Body>
    static void call_band(Body& body, std::size_t begin, std::size_t end, std::size_t part) {
        if constexpr (std::is_invocable_v<Body&, std::size_t, std::size_t, std::size_t>)
            body(begin, end, part);
        else
            body(begin, end);
    }

    using Call = void (*)(void*, std::size_t);
    void run(std::size_t tasks, bool one_per_thread, void* context, Call call);
    void start_workers(std::size_t count);
    void stop_workers();
    void work(std::size_t worker, std::uint32_t seen);
    void take_tasks(std::size_t first_fixed);
    void perform(std::size_t task);

    int threads_ = 1;
    std::vector<std::thread> workers_;
    // A job is handed over by moving generation_ and waited for on busy_; a thread waiting
    // for either looks a while before it sleeps, so that the short gaps between the calls
    // of one decompression cost no sleep and wake-up (a few microseconds each, times every
    // worker, per call).
    std::atomic<std::uint32_t> generation_{0};  // counts jobs; moves once more to stop
    std::atomic<std::uint32_t> busy_{0};        // workers still on the current job
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;                          // for error_

    // The current job; written by the caller before the workers are woken.
    void* context_ = nullptr;
    Call call_ = nullptr;
    std::size_t tasks_ = 0;
    bool one_per_thread_ = false;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> failed_{0};  // lowest task index that threw; tasks_ when none
    std::exception_ptr error_;            // its exception, under mutex_
};

}  // namespace kovrant
