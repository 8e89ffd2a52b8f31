#include "server/connection_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "engine/runtime/chat_template_probe.h"
#include "platform/own_stack.h"

connection_pool::connection_pool(size_t idle_threads, size_t max_threads, size_t account_threads,
                                 size_t all_accounts_threads)
    : idle_threads_(idle_threads),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      account_threads_(account_threads),
      all_accounts_threads_(all_accounts_threads) {}

connection_pool::~connection_pool() { shutdown(); }

bool connection_pool::enqueue(std::function<void()> fn, std::optional<uint64_t> other_account) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return false;
    if (other_account) {
        const auto found = jobs_of_account_.find(*other_account);
        if (other_account_jobs_ >= all_accounts_threads_ ||
            (found != jobs_of_account_.end() && found->second >= account_threads_))
            return false;
        ++other_account_jobs_;
        ++jobs_of_account_[*other_account];
    } else {
        if (queued_own_ >= max_threads_) return false;
        ++queued_own_;
    }
    jobs_.push_back({std::move(fn), other_account});
    // Every queued job needs an idle thread of its own; one that was only notified still counts as idle until it
    // takes its job, so this compares like with like. Other accounts never hold more than their share of threads,
    // so the user's share always has all of its own.
    if (jobs_.size() > idle_ && threads_ < max_threads_ + all_accounts_threads_) {
        try {
            start_detached_thread(serving_thread_stack_bytes, [this] { worker(); });
            ++threads_;
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a running one, when there is one; else it is not taken.
            if (threads_ == 0) {
                jobs_.pop_back();
                if (other_account) {
                    --other_account_jobs_;
                    if (--jobs_of_account_[*other_account] == 0) jobs_of_account_.erase(*other_account);
                } else {
                    --queued_own_;
                }
                return false;
            }
        }
    }
    cv_.notify_one();
    return true;
}

void connection_pool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return threads_ == 0; });
}

void connection_pool::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = cv_.wait_for(lock, std::chrono::seconds(3), [this] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) {
            // Beyond the threads kept, an idle thread ends after a while; all end at shutdown.
            if (shutdown_ || (!woken && idle_ >= idle_threads_)) break;
            continue;
        }
        job next = std::move(jobs_.front());
        jobs_.pop_front();
        if (!next.other_account) --queued_own_;
        lock.unlock();
        next.fn();
        next.fn = nullptr;
        lock.lock();
        if (next.other_account) {
            --other_account_jobs_;
            const auto found = jobs_of_account_.find(*next.other_account);
            if (--found->second == 0) jobs_of_account_.erase(found);
        }
    }
    --threads_;
    cv_.notify_all();
}
