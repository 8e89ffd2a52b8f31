// A log file fed from a child's output pipe that never grows past a bound: a thread of its own copies the pipe into
// the file, and whenever the next bytes would take the file past `max_bytes`, the file is cut down to its last
// `keep_bytes` first. The file so always holds the latest output: at least the last `keep_bytes` of it once that
// much was written.
//
// Threads and locking: the copying thread is the only writer of the file. `settle` may be called from any thread;
// the constructor and the destructor by the owner thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"

class capped_log {
public:
    // Opens (creates with mode 0600, or truncates) the file at `path`; valid() is false when it cannot be opened.
    // A link at `path` is refused.
    capped_log(const std::string& path, size_t max_bytes, size_t keep_bytes);
    ~capped_log();  // stops copying at once and joins
    capped_log(const capped_log&) = delete;
    capped_log& operator=(const capped_log&) = delete;

    bool valid() const { return file_.valid(); }
    // The descriptor the child writes to: the write end of the pipe, until `start` is called.
    int child_end() const { return child_end_.get(); }
    // Closes this process's copy of the write end and starts copying. Call it once the child has been started.
    void start();
    // Waits at most `limit` until every byte that reached the pipe so far is in the file.
    void settle(std::chrono::milliseconds limit);

private:
    void run();
    void append(const char* data, size_t size);

    file_descriptor file_;
    file_descriptor pipe_, child_end_;
    size_t max_bytes_, keep_bytes_;
    uint64_t size_ = 0;  // written only by the thread
    wake_event stop_;
    std::mutex mutex_;
    bool busy_ = false;  // [mutex_] the thread holds bytes it read and has not written yet
    std::thread thread_;
};
