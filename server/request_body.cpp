#include "server/request_body.h"

#include "server/http_server.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/runtime/tokenizer_guard.h"
#include "platform/heap_release.h"
#include "platform/process_limits.h"
#include "server/api_errors.h"
#include "server/client_watch.h"
#include "server/reply_common.h"

std::string body_too_large_text(size_t limit) {
    std::string text = "request body larger than " + std::to_string(limit >> 20) + " MB";
    if (limit != request_body_limit) text += ", the most a request from another account of this machine may send";
    return text;
}

body_budget_busy::body_budget_busy()
    : std::runtime_error("the server is busy reading other large requests; try again later") {}

bool is_out_of_memory(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    if (dynamic_cast<const no_memory_for_tokenizing*>(&e) != nullptr) return true;
    if (const auto* failed = dynamic_cast<const std::system_error*>(&e)) {
        const std::error_code code = failed->code();
        return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
    }
    return std::string_view(e.what()).find("std::bad_alloc") != std::string_view::npos;
}

int refusal_status(const std::exception& e) {
    if (dynamic_cast<const prompt_too_large*>(&e) != nullptr) return 413;
    if (dynamic_cast<const tokenizing_too_slow*>(&e) != nullptr) return 413;
    if (dynamic_cast<const body_budget_busy*>(&e) != nullptr) return 503;
    if (is_out_of_memory(e)) return 503;
    return 400;
}

std::string no_memory_refusal(std::string_view cause) {
    std::fprintf(stderr, "request refused for want of memory: %s\n", log_detail(cause).c_str());
    return "the server has no memory for this request now; try again later";
}

std::string refusal_text(const std::exception& e) {
    if (!is_out_of_memory(e) || dynamic_cast<const body_budget_busy*>(&e) != nullptr) return e.what();
    return no_memory_refusal(e.what());
}

size_t body_budget::acquire(size_t bytes, clock::time_point deadline, size_t held, const budget_taker& taker) {
    const size_t want = std::clamp<size_t>(bytes, 1, largest_hold_ - std::min(held, largest_hold_ - 1));
    const bool other = taker.other_account.has_value();
    // Another account's body that is still arriving holds room for as long as its client likes: within its shares,
    // never alone past them, never past the capacity.
    const bool bounded = !other || !taker.reading;
    const auto within_shares = [&] {
        if (!other || shares_.all_accounts == 0) return true;
        const auto account = account_used_.find(*taker.other_account);
        const size_t mine = account == account_used_.end() ? 0 : account->second;
        return mine + want <= shares_.one_account && others_used() + want <= shares_.all_accounts;
    };
    const auto fits = [&] {
        if (used_ + want <= capacity_ && within_shares()) return true;
        return bounded && used_ == held && held + want <= largest_hold_;
    };
    // The user's requests come first: another account's takes nothing while one of them waits.
    const auto yields = [&] { return other && user_waiters_ > 0; };
    std::unique_lock<std::mutex> lock(mutex_);
    if (yields()) return 0;
    if (!fits()) {
        waiters_held_ += held;
        if (!other) {
            ++user_waiters_;
            cv_.notify_all();  // other accounts' waits end
        }
        // Every byte in use belongs to a waiting caller: none of them would give any back before its time ran out.
        const auto stuck = [&] { return held > 0 && used_ == waiters_held_; };
        while (!fits() && !stuck() && !yields() && cv_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
        }
        // Stuck, this one goes on past the capacity when what the others hold is within it (so the bytes in use
        // never pass the capacity plus the largest hold); else it gives up, and its caller gives back what it holds.
        const bool goes_past = !fits() && !yields() && bounded && stuck() && used_ - held <= capacity_;
        waiters_held_ -= held;
        if (!other) --user_waiters_;
        if ((!fits() && !goes_past) || yields()) return 0;
    }
    used_ += want;
    if (other) account_used_[*taker.other_account] += want;
    return want;
}

void body_budget::release(size_t bytes, const std::optional<uint64_t>& other_account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= std::min(bytes, used_);
        if (other_account) {
            const auto account = account_used_.find(*other_account);
            if (account != account_used_.end()) {
                account->second -= std::min(bytes, account->second);
                if (account->second == 0) account_used_.erase(account);
            }
        }
    }
    cv_.notify_all();
}

size_t body_budget::in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t body_budget::others_used() const {
    size_t used = 0;
    for (const auto& [account, bytes] : account_used_) used += bytes;
    return used;
}

size_t body_budget::others_in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return others_used();
}

size_t body_budget::account_in_use(uint64_t account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = account_used_.find(account);
    return it == account_used_.end() ? 0 : it->second;
}

bool body_budget::user_waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_waiters_ > 0;
}

body_budget& api_body_budget() {
    static body_budget budget(request_body_budget, prompt_working_limit,
                              {account_body_share, other_accounts_body_share});
    return budget;
}

body_budget& small_request_lane() {
    static body_budget lane(small_request_budget);
    return lane;
}

body_budget_hold::body_budget_hold(body_budget_hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      peak_(std::exchange(other.peak_, 0)),
      deadline_(other.deadline_),
      taker_(other.taker_),
      gone_(std::move(other.gone_)) {}

body_budget_hold& body_budget_hold::operator=(body_budget_hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        peak_ = std::exchange(other.peak_, 0);
        deadline_ = other.deadline_;
        taker_ = other.taker_;
        gone_ = std::move(other.gone_);
    }
    return *this;
}

void body_budget_hold::shrink_to(size_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->release(bytes_ - bytes, taker_.other_account);
    bytes_ = bytes;
}

bool body_budget_hold::resize_holding(size_t bytes) {
    if (budget_ == nullptr || bytes <= bytes_) {
        shrink_to(bytes);
        return true;
    }
    return grow_to(bytes, deadline_);
}

bool body_budget_hold::resize_to(size_t bytes, std::chrono::milliseconds wait) {
    if (budget_ == nullptr || bytes <= bytes_) {
        shrink_to(bytes);
        return true;
    }
    // Given back first, so that two holds that grow never wait for each other.
    body_budget* budget = budget_;
    const clock::time_point deadline = deadline_;
    release();
    const size_t taken = take(*budget, bytes, clock::now() + wait, 0);
    if (taken == 0) return false;
    budget_ = budget;
    bytes_ = taken;
    peak_ = std::max(peak_, taken);
    deadline_ = deadline;
    return true;
}

bool body_budget_hold::move_to(body_budget& budget, size_t bytes) {
    if (budget_ == &budget || budget_ == nullptr) return budget_ == nullptr || resize_holding(bytes);
    const size_t taken = take(budget, bytes, deadline_, 0);
    if (taken == 0) return false;
    budget_->release(bytes_, taker_.other_account);
    budget_ = &budget;
    bytes_ = taken;
    peak_ = std::max(peak_, taken);
    return true;
}

bool body_budget_hold::grow_to(size_t bytes, clock::time_point deadline) {
    const size_t target = std::min(bytes, budget_->largest_hold());
    if (target <= bytes_) return true;
    const size_t taken = take(*budget_, target - bytes_, deadline, bytes_);
    if (taken == 0) return false;
    bytes_ += taken;
    peak_ = std::max(peak_, bytes_);
    return true;
}

size_t body_budget_hold::take(body_budget& budget, size_t bytes, clock::time_point deadline, size_t held) {
    if (!gone_) return budget.acquire(bytes, deadline, held, taker_);
    for (;;) {
        const clock::time_point slice = std::min(deadline, clock::now() + std::chrono::milliseconds(250));
        if (const size_t taken = budget.acquire(bytes, slice, held, taker_)) return taken;
        // Refused before its slice ended (it gave way, or gave up among holders that wait for each other), out of
        // time, or nobody waits for it any more: none.
        if (clock::now() < slice || slice >= deadline || gone_()) return 0;
    }
}

void body_budget_hold::release() {
    if (budget_ != nullptr) budget_->release(bytes_, taker_.other_account);
    budget_ = nullptr;
    bytes_ = 0;
}

bool hold_working_room(body_budget_hold& hold, size_t bytes) {
    const bool just_arrived = hold.taker().reading;
    hold.body_arrived();
    if (hold.budget() == &small_request_lane()) {
        if (bytes <= small_request_bytes) return hold.resize_holding(bytes);
        return hold.move_to(api_body_budget(), bytes);
    }
    // A request that took room in the budget for its parse keeps it there: the members it parsed beside its prompt
    // stay in memory until it is done, and while its hold stays, no other prompt that needs more than the budget runs
    // alone beside them.
    if (just_arrived && !hold.taker().other_account && bytes <= small_request_bytes)
        return hold.move_to(small_request_lane(), bytes);
    return hold.resize_holding(bytes);
}

void release_heap_after(body_budget_hold& hold) {
    hold.release();
    const bool large = hold.peak_bytes() >= large_request_bytes;
    hold.forget_peak();
    if (large) release_free_heap_memory();
}

namespace {

// The library reads a body of type multipart/form-data through its form parser whichever receiver a route hands it
// (it looks at the request's Content-Type), and keeps only the parts: while the body is read, the request's type is
// hidden from it, and given back after. The request is the library's own (a route only sees it const).
class form_type_hidden {
public:
    explicit form_type_hidden(const httplib::Request& req) : headers_(const_cast<httplib::Headers&>(req.headers)) {
        if (!req.is_multipart_form_data()) return;
        auto [first, last] = headers_.equal_range("Content-Type");
        for (auto it = first; it != last; ++it) types_.push_back(std::exchange(it->second, "application/octet-stream"));
    }
    ~form_type_hidden() {
        if (types_.empty()) return;
        auto [first, last] = headers_.equal_range("Content-Type");
        size_t i = 0;
        for (auto it = first; it != last && i < types_.size(); ++it) it->second = std::move(types_[i++]);
    }
    form_type_hidden(const form_type_hidden&) = delete;
    form_type_hidden& operator=(const form_type_hidden&) = delete;

private:
    httplib::Headers& headers_;
    std::vector<std::string> types_;
};

}  // namespace

bool read_request_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       std::string& body, body_budget_hold& hold, const prompt_room* room) {
    enum class refusal { none, busy, no_memory, too_large };
    const budget_taker taker{served_other_account(), true};
    // Another account may send one share of the budget: a larger body could never be read within it.
    const size_t limit = taker.other_account ? account_body_share : request_body_limit;
    size_t wanted = 0;  // the buffer that could not be allocated
    const auto refuse = [&](refusal why) {
        hold.release();
        std::string().swap(body);
        if (why == refusal::busy) {
            send_api_error(req, res, 503, body_budget_busy().what());
        } else if (why == refusal::too_large) {
            send_api_error(req, res, 413, body_too_large_text(limit));
        } else {
            const std::string cause = "a body buffer of " + std::to_string(wanted) + " bytes could not be allocated";
            send_api_error(req, res, 503, no_memory_refusal(cause));
        }
    };
    // A chunked body's length is known only at its end; the library stops it at its own limit, and another account's
    // is stopped here at its share.
    size_t length = limit;
    bool declared = false;
    if (req.has_header("Content-Length")) {
        length = size_t(req.get_header_value_u64("Content-Length"));
        declared = true;
        if (length > limit) {
            send_api_error(req, res, 413, body_too_large_text(limit));
            return false;
        }
    }
    // Past its free bytes a declared body gets a buffer of its whole length at once, where the address space is not
    // limited: its pages take memory only as its bytes arrive, and it is never copied into a larger buffer, which
    // would hold both at once (160 MB for a body of 100 MB). Under a limit of the address space a buffer takes only
    // what its bytes have needed, doubling as they come.
    const bool whole_buffer = declared && address_space_limit() == UINT64_MAX;
    // All the waits of one request together last at most request_body_wait: the hold carries their deadline on.
    hold = body_budget_hold(api_body_budget(), 0, body_budget::clock::now() + request_body_wait, taker);
    // A request nobody waits for any more does not wait for room.
    if (client_gone_fn gone = watch_client(served_connection_socket(), served_connection_local_peer()))
        hold.give_up_when(std::move(gone));
    // The time a body waits for room is the server's, not the client's: its read deadline moves on by as much.
    const auto grow = [&](size_t bytes) {
        const auto start = body_budget::clock::now();
        const bool grown = hold.grow_to(bytes, hold.deadline());
        extend_served_read_deadline(body_budget::clock::now() - start);
        return grown ? refusal::none : refusal::busy;
    };
    refusal refused = refusal::none;
    bool read = false;
    {
        const form_type_hidden raw(req);
        // The room the body takes grows by doubling as its bytes arrive, up to the declared length. The library
        // enforces the limit while reading (a chunked body too) and then answers 413 itself. A body that finds no
        // room in time, or no memory for its buffer, is let go, and the rest of it read and dropped: a client that
        // sends its whole body before it reads (most do) would otherwise meet a closed connection instead of the
        // refusal. So is another account's body that holds room while a request of the user waits for some.
        size_t room = 0;
        read = reader([&](const char* data, size_t size) {
            if (refused != refusal::none) return true;
            const size_t needed = body.size() + size;
            if (needed > limit) refused = refusal::too_large;
            if (refused == refusal::none && taker.other_account && hold.bytes() > 0 &&
                api_body_budget().user_waits())
                refused = refusal::busy;
            if (refused == refusal::none && needed > room) {
                room = std::max(needed, std::min(std::max<size_t>(room, 1) * 2, length));
                if (room > request_body_free_bytes) refused = grow(room);
            }
            if (refused == refusal::none) {
                try {
                    if (needed > body.capacity())
                        body.reserve(whole_buffer && room > request_body_free_bytes ? std::max(needed, length) : room);
                    body.append(data, size);
                } catch (const std::bad_alloc&) {
                    wanted = std::max(needed, room);
                    refused = refusal::no_memory;
                }
            }
            if (refused != refusal::none) {
                hold.release();
                std::string().swap(body);
            }
            return true;
        });
    }
    if (refused != refusal::none) {
        refuse(refused);
        return false;
    }
    if (!read) {
        send_api_error(req, res, 400, "the request body could not be read (cut off, or sent too slowly)");
        return false;
    }
    // The whole body is in: now it takes what parsing and reading its prompt may need.
    if (room != nullptr && !hold_working_room(hold, body.size() + prompt_reading_bytes(body.size()))) {
        refuse(refusal::busy);
        return false;
    }
    return true;
}
