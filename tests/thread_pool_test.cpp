// The thread pool: every index handed out once, the failure of the lowest index reported,
// tasks that wait for each other, and the automatic thread count.
#include "base/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovrant {
namespace {

TEST(thread_pool, parallel_for_and_bands_cover_every_index_once) {
    struct Case {
        int threads;
        std::size_t count, grain;
    };
    const Case cases[] = {{1, 10, 3}, {2, 1, 1}, {3, 1000, 7}, {7, 13, 1}, {7, 5, 100}, {16, 4099, 64}};
    for (const Case& c : cases) {
        ThreadPool pool(c.threads);
        for (int repeat = 0; repeat < 3; ++repeat) {  // the workers are reused
            std::vector<std::atomic<int>> hits(c.count);
            pool.parallel_for(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
                EXPECT_LE(end - begin, c.grain);
                for (std::size_t i = begin; i < end; ++i) ++hits[i];
            });
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i], 1) << c.threads << " " << c.count << " " << i;
            std::vector<std::atomic<int>> band_hits(c.count);
            pool.parallel_bands(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
                EXPECT_EQ(begin % c.grain, 0u);
                for (std::size_t i = begin; i < end; ++i) ++band_hits[i];
            });
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(band_hits[i], 1) << c.threads << " " << c.count << " " << i;
        }
    }
}

TEST(thread_pool, the_failure_of_the_lowest_index_is_rethrown) {
    for (const int threads : {1, 2, 3, 7}) {
        ThreadPool pool(threads);
        for (const std::size_t first_bad : {0u, 5u, 63u}) {
            try {
                pool.parallel_for(64, 1, [&](std::size_t begin, std::size_t) {
                    if (begin >= first_bad && begin % 2 == first_bad % 2)
                        throw std::runtime_error("chunk " + std::to_string(begin));
                });
                FAIL();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(first_bad)) << threads;
            }
        }
        // The pool still works after a failure.
        std::atomic<int> sum{0};
        pool.parallel_for(100, 3, [&](std::size_t b, std::size_t e) { sum += static_cast<int>(e - b); });
        EXPECT_EQ(sum, 100);
    }
}

TEST(thread_pool, tasks_run_together_may_wait_for_each_other) {
    for (const int threads : {2, 3, 7}) {
        ThreadPool pool(threads);
        // Task 0 (the caller) waits for the last task, which waits for task 0's signal.
        std::atomic<int> stage{0};
        pool.run_together(threads, [&](int k) {
            if (k == 0) {
                stage = 1;
                while (stage != 2) std::this_thread::yield();
            } else if (k == threads - 1) {
                while (stage != 1) std::this_thread::yield();
                stage = 2;
            }
        });
        EXPECT_EQ(stage, 2);
        // More tasks than threads still run at once.
        std::atomic<int> arrived{0};
        pool.run_together(threads + 2, [&](int) {
            ++arrived;
            while (arrived != threads + 2) std::this_thread::yield();
        });
    }
}

TEST(thread_pool, workers_started_by_a_task_wait_for_the_next_call_and_take_part_in_it) {
    for (const int threads : {2, 3, 8}) {
        ThreadPool pool(threads);
        std::atomic<bool> started{false};
        // Task 1 starts the rest while the caller runs task 0; they must not join this call.
        std::atomic<int> ran{0};
        pool.run_together(2, [&](int k) {
            if (k == 1) {
                pool.start_all_workers();
                started = true;
            } else {
                while (!started) std::this_thread::yield();
            }
            ++ran;
        });
        EXPECT_EQ(ran, 2);
        // Every task of the next call waits for all the others: it returns only when every
        // worker took part, and not before all of them are done.
        std::atomic<int> arrived{0}, left{0};
        pool.run_together(threads, [&](int) {
            ++arrived;
            while (arrived != threads) std::this_thread::yield();
            ++left;
        });
        EXPECT_EQ(left, threads);
        std::atomic<std::size_t> sum{0};
        pool.parallel_for(1000, 7, [&](std::size_t b, std::size_t e) { sum += e - b; });
        EXPECT_EQ(sum, 1000u);
    }
}

TEST(thread_pool, thread_count_for_requests_and_automatic) {
    EXPECT_EQ(thread_count_for(1, 100000000), 1);
    EXPECT_EQ(thread_count_for(3, 10), 3);  // an explicit count is kept even for tiny images
    EXPECT_EQ(thread_count_for(max_threads + 5, 10), max_threads);
    EXPECT_EQ(thread_count_for(0, 100), 1);
    EXPECT_EQ(thread_count_for(0, small_image_pixels - 1), 1);
    EXPECT_EQ(thread_count_for(0, std::size_t{100000000}), available_cores());
    EXPECT_GE(available_cores(), 1);
}

TEST(thread_pool, shrinking_and_growing_between_calls) {
    ThreadPool pool(7);
    std::atomic<int> n{0};
    pool.parallel_for(50, 1, [&](std::size_t, std::size_t) { ++n; });
    pool.set_threads(2);
    EXPECT_EQ(pool.threads(), 2);
    pool.parallel_for(50, 1, [&](std::size_t, std::size_t) { ++n; });
    pool.set_threads(5);
    pool.parallel_for(50, 1, [&](std::size_t, std::size_t) { ++n; });
    EXPECT_EQ(n, 150);
}

}  // namespace
}  // namespace kovrant
