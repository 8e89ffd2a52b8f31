// The HTTP server's threads: one thread per connection being served, started as soon as a connection finds no idle
// thread, so a connection never waits behind others that are slow (the library's own pool starts a thread only
// when no thread looks idle, and a burst of connections can leave later ones queued behind slow ones).
//
// Connections of other accounts of the machine get small shares of their own: at most `account_threads` of one
// account and `all_accounts_threads` of all of them are served or waiting at once, and the rest are refused, so that
// however many connections another account keeps open, the user's own always find their threads, and a third
// account still finds some.
//
// Threads and locking: `mutex_` guards every member below it; `cv_` wakes idle threads for a job or the shutdown,
// and wakes shutdown() when the last thread ends. enqueue() is called by the listening thread, shutdown() once by it
// after the accept loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

class connection_pool {
public:
    // Keeps up to `idle_threads` threads waiting between connections. Runs at most `max_threads` connections of
    // the user's share at once and queues at most as many more; beside those, connections of other accounts,
    // running or queued: at most `account_threads` of one account, `all_accounts_threads` of all.
    connection_pool(size_t idle_threads, size_t max_threads, size_t account_threads, size_t all_accounts_threads);
    ~connection_pool();
    connection_pool(const connection_pool&) = delete;
    connection_pool& operator=(const connection_pool&) = delete;

    // Queues the serving of one connection, of the user's share or (with `other_account`, any number that tells
    // the accounts apart) of another account's; false when its share is full, or when no thread runs and none can
    // be started (the caller closes the connection). A job that finds no thread to start waits for a running one.
    bool enqueue(std::function<void()> fn, std::optional<uint64_t> other_account);
    // Lets queued jobs finish, then waits until every thread has ended.
    void shutdown();

private:
    struct job {
        std::function<void()> fn;
        std::optional<uint64_t> other_account;
    };
    void worker();

    const size_t idle_threads_;
    const size_t max_threads_;
    const size_t account_threads_;
    const size_t all_accounts_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<job> jobs_;           // [mutex_]
    size_t queued_own_ = 0;          // [mutex_] jobs of the user's share waiting in jobs_
    size_t other_account_jobs_ = 0;  // [mutex_] jobs of other accounts waiting or running
    // [mutex_] the same by account; an account leaves the map when its last job ends
    std::map<uint64_t, size_t> jobs_of_account_;
    size_t threads_ = 0;     // [mutex_] running threads
    size_t idle_ = 0;        // [mutex_] threads waiting for a job
    bool shutdown_ = false;  // [mutex_]
};
