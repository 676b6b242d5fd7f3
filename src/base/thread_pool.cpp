// The worker threads of a pool and the automatic thread count.
#include "base/thread_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace kovrant {

int available_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(std::min<unsigned>(hardware, max_threads)) : 1;
}

int thread_count_for(int requested, std::size_t pixels) noexcept {
    if (requested >= 1) return std::min(requested, max_threads);
    if (pixels < small_image_pixels) return 1;
    return std::min(available_cores(), max_threads);
}

namespace {

// How many times a waiting thread looks before it sleeps: some tens of microseconds. Every
// so often it yields its core, so that spinning costs little where threads outnumber cores.
constexpr int spin_checks = 2048, checks_per_yield = 32;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `value` is no longer `old`; returns what it is then.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& value, std::uint32_t old) noexcept {
    for (int k = 0; k < spin_checks; ++k) {
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (k % checks_per_yield == checks_per_yield - 1)
            std::this_thread::yield();
        else
            cpu_relax();
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

ThreadPool::ThreadPool(int threads) { set_threads(threads); }

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::set_threads(int threads) {
    threads_ = std::clamp(threads, 1, max_threads);
    if (workers_.size() + 1 > static_cast<std::size_t>(threads_)) stop_workers();
}

void ThreadPool::start_workers(std::size_t count) {
    // A new worker waits for the job after the current generation, never takes an old one.
    const std::uint32_t generation = generation_.load(std::memory_order_relaxed);
    while (workers_.size() < count) {
        const std::size_t index = workers_.size();
        workers_.emplace_back([this, index, generation] { work(index, generation); });
    }
}

void ThreadPool::stop_workers() {
    if (workers_.empty()) return;
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
    stopping_.store(false, std::memory_order_relaxed);
}

void ThreadPool::perform(std::size_t task) {
    // Tasks above one that failed are not started: in index order they would not have run.
    if (task > failed_.load(std::memory_order_acquire)) return;
    try {
        call_(context_, task);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (task < failed_.load(std::memory_order_relaxed)) {
            failed_.store(task, std::memory_order_release);
            error_ = std::current_exception();
        }
    }
}

void ThreadPool::take_tasks(std::size_t fixed) {
    if (one_per_thread_) {
        if (fixed < tasks_) perform(fixed);
        return;
    }
    for (;;) {
        const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= tasks_) return;
        perform(k);
    }
}

void ThreadPool::work(std::size_t worker, std::uint32_t seen) {
    for (;;) {
        seen = wait_for_change(generation_, seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        take_tasks(worker + 1);
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
}

void ThreadPool::run(std::size_t tasks, bool one_per_thread, void* context, Call call) {
    const std::size_t wanted = one_per_thread ? tasks - 1 : std::min(tasks, static_cast<std::size_t>(threads_)) - 1;
    // Workers started now see the current generation as already done.
    start_workers(std::max(wanted, workers_.size()));
    // The job's fields are written before generation_ moves (release), and read by the
    // workers after they see it move (acquire).
    context_ = context;
    call_ = call;
    tasks_ = tasks;
    one_per_thread_ = one_per_thread;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(tasks, std::memory_order_relaxed);
    error_ = nullptr;
    busy_.store(static_cast<std::uint32_t>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    take_tasks(0);
    for (std::uint32_t left = busy_.load(std::memory_order_acquire); left != 0;)
        left = wait_for_change(busy_, left);
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace kovrant
