/*
 * Carries a stream's bytes from a provider thread to the HTTP worker through a bounded buffer.
 * queued_stream starts the provider on a sized_thread whose DataSink writes into a stream_queue.
 * The producer pushes bytes, may mark the body done, and calls finish when it returns. drain_into
 * takes pending bytes under the mutex and writes them with the lock released. A failed write, an
 * overflow or the destructor closes the queue, which drops what is queued and fails every later
 * push.
 */
#include "server/stream_queue.h"

#include "engine/runtime/chat_template_probe.h"

#include <exception>
#include <thread>

stream_queue::stream_queue(size_t capacity, std::chrono::milliseconds full_limit)
    : capacity_(capacity), full_limit_(full_limit) {}

bool stream_queue::push(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Fullness is timed from the first push that finds pending_ at capacity. With capacity 256
    // KiB, that push closes the queue once 10 s have passed, or at once if it would bring pending_
    // past 1 MiB.
    if (pending_.size() >= capacity_) {
        if (full_since_ == std::chrono::steady_clock::time_point{}) full_since_ = now;
        if (now - full_since_ >= full_limit_ || pending_.size() + size > 4 * capacity_) {
            closed_ = true;
            pending_.clear();
            cv_.notify_all();
            return false;
        }
    }
    pending_.append(data, size);
    cv_.notify_all();
    return true;
}

void stream_queue::mark_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
}

void stream_queue::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    cv_.notify_all();
}

void stream_queue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pending_.clear();
    cv_.notify_all();
}

bool stream_queue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool stream_queue::drain_into(const std::function<bool(const char*, size_t)>& write) {
    std::string batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return finished_ || !pending_.empty(); });
        if (pending_.empty()) return done_ && !closed_;  // finished, and everything sent
        // The swap moves the bytes into batch, and batch's old buffer becomes pending_; shrinking
        // it keeps an idle queue from holding an outgrown buffer.
        batch.swap(pending_);
        pending_.clear();
        if (pending_.capacity() > capacity_) pending_.shrink_to_fit();
        // Taking the bytes ends any full period, so the limit only counts a client that stays
        // behind.
        full_since_ = {};
        lock.unlock();
        const bool ok = write(batch.data(), batch.size());
        batch.clear();
        lock.lock();
        // After a failed write the loop keeps waiting for finish, so drain_into returns only once
        // the producer is done.
        if (!ok) {
            closed_ = true;
            pending_.clear();
        }
    }
}

queued_stream::queued_stream(std::function<bool(httplib::DataSink&)> provider, size_t capacity,
                             std::chrono::milliseconds full_limit)
    : queue_(capacity, full_limit) {
    queued_.write = [this](const char* data, size_t size) { return queue_.push(data, size); };
    queued_.is_writable = [this] { return !queue_.closed(); };
    queued_.done = [this] { queue_.mark_done(); };
    // The sink callbacks above capture this, so they are set before the thread starts.
    producer_ = std::make_unique<sized_thread>(serving_thread_stack_bytes, [this, provider = std::move(provider)] {
        try {
            result_ = provider(queued_);
        } catch (...) {
            error_ = std::current_exception();
        }
        // The result and any exception are stored before finish, under whose lock the drain wakes.
        queue_.finish();
    });
}

queued_stream::~queued_stream() {
    // A provider still writing then gets false from every push; joining waits for it to return.
    queue_.close();
    producer_->join();
}

bool queued_stream::drain_into(httplib::DataSink& sink) {
    const bool end_body = queue_.drain_into([&sink](const char* data, size_t size) { return sink.write(data, size); });
    // The join makes result_ and error_ final before they are read.
    producer_->join();
    if (end_body) sink.done();
    if (error_) std::rethrow_exception(error_);
    // A body that could not be ended (the client went away or stayed full too long) must not make the library call
    // the provider again.
    return end_body && result_;
}

bool run_queued_stream(httplib::DataSink& sink, const std::function<bool(httplib::DataSink&)>& provider,
                       size_t capacity, std::chrono::milliseconds full_limit) {
    queued_stream stream(provider, capacity, full_limit);
    return stream.drain_into(sink);
}
