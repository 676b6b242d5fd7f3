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

ThreadPool::ThreadPool(int threads) { set_threads(threads); }

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::set_threads(int threads) {
    threads_ = std::clamp(threads, 1, max_threads);
    if (workers_.size() + 1 > static_cast<std::size_t>(threads_)) stop_workers();
}

void ThreadPool::start_workers(std::size_t count) {
    // A new worker waits for the job after the current generation, never takes an old one.
    std::size_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    while (workers_.size() < count) {
        const std::size_t index = workers_.size();
        workers_.emplace_back([this, index, generation] { work(index, generation); });
    }
}

void ThreadPool::stop_workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    stopping_ = false;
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

void ThreadPool::work(std::size_t worker, std::size_t seen) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        take_tasks(worker + 1);
        std::lock_guard lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
    }
}

void ThreadPool::run(std::size_t tasks, bool one_per_thread, void* context, Call call) {
    const std::size_t wanted = one_per_thread ? tasks - 1 : std::min(tasks, static_cast<std::size_t>(threads_)) - 1;
    // Workers started now see the current generation as already done.
    start_workers(std::max(wanted, workers_.size()));
    {
        std::lock_guard lock(mutex_);
        context_ = context;
        call_ = call;
        tasks_ = tasks;
        one_per_thread_ = one_per_thread;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(tasks, std::memory_order_relaxed);
        error_ = nullptr;
        busy_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    take_tasks(0);
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace kovrant
