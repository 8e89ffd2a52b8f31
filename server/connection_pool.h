// The HTTP server's threads: one thread per connection being served, started as soon as a connection finds no idle
// thread, so a connection never waits behind others that are slow (the library's own pool starts a thread only
// when no thread looks idle, and a burst of connections can leave later ones queued behind slow ones).
//
// Connections of other accounts of the machine get a small share of their own: at most `other_account_threads` of
// them are served or waiting at once, and the rest are refused, so that however many connections another account
// keeps open, the user's own always find their threads.
//
// Threads and locking: `mutex_` guards every member below it; `cv_` wakes idle threads for a job or the shutdown,
// and wakes shutdown() when the last thread ends. enqueue() is called by the listening thread, shutdown() once by it
// after the accept loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class connection_pool {
public:
    // Keeps up to `idle_threads` threads waiting between connections. Runs at most `max_threads` connections of
    // the user's share at once and queues at most as many more; beside those, at most `other_account_threads`
    // connections of other accounts, running or queued.
    connection_pool(size_t idle_threads, size_t max_threads, size_t other_account_threads);
    ~connection_pool();
    connection_pool(const connection_pool&) = delete;
    connection_pool& operator=(const connection_pool&) = delete;

    // Queues the serving of one connection; false when its share is full (the caller closes the connection).
    bool enqueue(std::function<void()> fn, bool other_account);
    // Lets queued jobs finish, then waits until every thread has ended.
    void shutdown();

private:
    struct job {
        std::function<void()> fn;
        bool other_account = false;
    };
    void worker();

    const size_t idle_threads_;
    const size_t max_threads_;
    const size_t other_account_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<job> jobs_;              // [mutex_]
    size_t queued_own_ = 0;             // [mutex_] jobs of the user's share waiting in jobs_
    size_t other_account_jobs_ = 0;     // [mutex_] jobs of other accounts waiting or running
    size_t threads_ = 0;                // [mutex_] running threads
    size_t idle_ = 0;                   // [mutex_] threads waiting for a job
    bool shutdown_ = false;             // [mutex_]
};
