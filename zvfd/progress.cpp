/*
 * Worker threads count their finished bytes here, and the lines are printed under print_mutex_.
 * Normally the main thread prints them on a timer through report_until. In slow mode, the add that
 * crosses each 64 MiB step prints them itself. run_workers starts the threads, reports until all
 * have ended, joins them, and then rethrows the first error.
 */
#include "zvfd/progress.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace zvfd {

void Progress::add(std::uint64_t bytes) {
    if (!slow_) {
        done_ += bytes;
        return;
    }
    std::lock_guard<std::mutex> lock(print_mutex_);
    done_ += bytes;
    // Whole 64 MiB steps done; for example, 130 MiB gives 2, so lines print only when this count
    // changes.
    const std::uint64_t steps = done_ / (64u << 20);
    if (steps == slow_steps_) return;
    slow_steps_ = steps;
    const std::uint64_t total = total_;
    // Clamped so the line never shows more done than the total.
    const std::uint64_t done = std::min<std::uint64_t>(done_, total);
    for (const char* prefix : prefixes_) out_.progress(prefix, done, total);
}

void Progress::report() {
    std::lock_guard<std::mutex> lock(print_mutex_);
    const std::uint64_t total = total_;
    const std::uint64_t done = std::min<std::uint64_t>(done_, total);
    for (const char* prefix : prefixes_) out_.progress(prefix, done, total);
}

void run_workers(unsigned count, Progress& progress, const std::function<void(const std::atomic<bool>& failed)>& body) {
    std::atomic<unsigned> running{count};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        try {
            body(failed);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
        // Decremented before wake, so that report_until's predicate sees zero once the last worker
        // notifies.
        --running;
        progress.wake();
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < count; ++t) threads.emplace_back(work);
    progress.report_until([&] { return running == 0; });
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace zvfd
