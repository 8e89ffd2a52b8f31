#include "server/request_body.h"

#include <algorithm>
#include <utility>

#include "server/api_errors.h"

std::string body_too_large_text() {
    return "request body larger than " + std::to_string(request_body_limit >> 20) + " MB";
}

body_budget_busy::body_budget_busy()
    : std::runtime_error("the server is busy reading other large requests; try again later") {}

int refusal_status(const std::exception& e) {
    if (dynamic_cast<const prompt_too_large*>(&e) != nullptr) return 413;
    if (dynamic_cast<const body_budget_busy*>(&e) != nullptr) return 503;
    return 400;
}

size_t body_budget::acquire(size_t bytes, std::chrono::milliseconds wait) {
    const size_t want = std::clamp<size_t>(bytes, 1, capacity_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return used_ + want <= capacity_; })) return 0;
    used_ += want;
    return want;
}

void body_budget::release(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= std::min(bytes, used_);
    }
    cv_.notify_all();
}

size_t body_budget::in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

body_budget& api_body_budget() {
    static body_budget budget(request_body_budget);
    return budget;
}

body_budget_hold::body_budget_hold(body_budget_hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

body_budget_hold& body_budget_hold::operator=(body_budget_hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void body_budget_hold::shrink_to(size_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->release(bytes_ - bytes);
    bytes_ = bytes;
}

bool body_budget_hold::resize_to(size_t bytes, std::chrono::milliseconds wait) {
    if (budget_ == nullptr || bytes <= bytes_) {
        shrink_to(bytes);
        return true;
    }
    // Given back first, so that two holds that grow never wait for each other.
    body_budget* budget = budget_;
    release();
    const size_t taken = budget->acquire(bytes, wait);
    if (taken == 0) return false;
    budget_ = budget;
    bytes_ = taken;
    return true;
}

bool body_budget_hold::grow_to(size_t bytes, std::chrono::milliseconds wait) {
    const size_t target = std::min(bytes, budget_->capacity());
    if (target <= bytes_) return true;
    if (budget_->acquire(target - bytes_, wait) == 0) return false;
    bytes_ = target;
    return true;
}

void body_budget_hold::release() {
    if (budget_ != nullptr) budget_->release(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

bool read_request_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       std::string& body, body_budget_hold& hold, const prompt_room* room) {
    const auto room_for = [room](size_t body_bytes) {
        return body_bytes + (room != nullptr ? prompt_reading_bytes(body_bytes) : 0);
    };
    const auto busy = [&] {
        send_api_error(req, res, 503, body_budget_busy().what());
    };
    const bool declared = req.has_header("Content-Length");
    if (declared) {
        const size_t length = size_t(req.get_header_value_u64("Content-Length"));
        if (length > request_body_limit) {
            send_api_error(req, res, 413, body_too_large_text());
            return false;
        }
        const size_t taken = api_body_budget().acquire(room_for(length), request_body_wait);
        if (taken == 0) {
            busy();
            return false;
        }
        hold = body_budget_hold(api_body_budget(), taken);
        body.reserve(length);
    } else {
        hold = body_budget_hold(api_body_budget(), 0);
    }
    // A chunked body grows its buffer (and its hold) as its chunks arrive, doubling, within one wait in all.
    const auto wait_end = std::chrono::steady_clock::now() + request_body_wait;
    bool no_room = false;
    // The library enforces the limit while reading (a chunked body too) and then answers 413 itself.
    const bool read = reader([&](const char* data, size_t size) {
        const size_t needed = body.size() + size;
        if (!declared && needed > body.capacity()) {
            const size_t capacity = std::max(needed, std::min(body.capacity() * 2, request_body_limit));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_end -
                                                                                    std::chrono::steady_clock::now());
            if (!hold.grow_to(room_for(capacity), std::max(left, std::chrono::milliseconds(0)))) {
                no_room = true;
                return false;
            }
            body.reserve(capacity);
        }
        body.append(data, size);
        return true;
    });
    if (no_room) {
        busy();
        return false;
    }
    if (!read) send_api_error(req, res, 400, "the request body could not be read (cut off, or sent too slowly)");
    return read;
}
