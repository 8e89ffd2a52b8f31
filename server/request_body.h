// Request bodies of the API routes: read by the route itself within a byte budget that all HTTP workers share, and
// parsed once. A parsed body takes many times its size in memory (a JSON number of two bytes becomes a value of
// sixteen), so a burst of large bodies parsed at once could exhaust memory; the budget bounds the bytes of the bodies
// that are being read and parsed at any moment, and a request that does not fit waits for the others. A body takes
// room for the bytes that have arrived, as they arrive, whatever length it declares: a client that declares a large
// body and sends it slowly (or not at all) holds only what it has sent. A chat request takes, once its body is
// whole, the most memory its parse could need (prompt_bound.h) with its body's bytes, and once parsed holds what
// rendering and tokenising its prompt needs instead, until the prompt is tokenised.
//
// Threads and locking: the budget's mutex guards its counts; everything else works on the caller's own values. Safe
// from any worker thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "httplib.h"
#include "server/prompt_bound.h"

// The largest body a route accepts (the HTTP library's own limit), and its refusal (status 413).
inline constexpr size_t request_body_limit = CPPHTTPLIB_PAYLOAD_MAX_LENGTH;
// Bytes of bodies that may be read and parsed at once; a larger single body runs alone.
inline constexpr size_t request_body_budget = 64u << 20;
// Bytes of a body read before it takes room in the budget (as little as a request's head may take): a client that
// sends a few bytes holds no room, so it never keeps a body that needs the whole budget waiting.
inline constexpr size_t request_body_free_bytes = 64u << 10;
// How long a body waits for room in the budget before the request is refused with status 503.
inline constexpr std::chrono::seconds request_body_wait{30};

// The text of the 413 refusal.
std::string body_too_large_text();
// The refusal of a body that found no room in the budget in time (status 503).
class body_budget_busy : public std::runtime_error {
public:
    body_budget_busy();
};
// Whether `e` says that a request could not get the memory or the thread it needs: std::bad_alloc, a run's stack
// larger than the memory free (no_memory_for_tokenizing), a thread that could not be started (std::system_error of
// EAGAIN or ENOMEM), or an error of the chat library that carries an allocation failure in its text ("... failed:
// std::bad_alloc"). Such a request is refused with 503, as a busy server is.
bool is_out_of_memory(const std::exception& e);
// The status of the refusal of a chat request: 413 for prompt_too_large and tokenizing_too_slow, 503 for
// body_budget_busy and for want of memory (is_out_of_memory), else 400.
int refusal_status(const std::exception& e);
// Logs "request refused for want of memory: <cause>" on stderr and returns the text of such a refusal, "the server
// has no memory for this request now; try again later".
std::string no_memory_refusal(std::string_view cause);
// The text of the refusal: "the server has no memory for this request now; try again later" for want of memory
// (and the refusal logged on stderr), else e.what().
std::string refusal_text(const std::exception& e);

// A count of bytes shared by the workers, with waiting for room.
class body_budget {
public:
    using clock = std::chrono::steady_clock;

    // `largest_hold`: the most that one holder may take, when it is alone (never less than the capacity).
    explicit body_budget(size_t capacity, size_t largest_hold = 0)
        : capacity_(capacity), largest_hold_(std::max(capacity, largest_hold)) {}
    body_budget(const body_budget&) = delete;
    body_budget& operator=(const body_budget&) = delete;

    // Takes min(bytes, largest_hold - held) once they fit, waiting until `deadline` at most; returns the bytes taken,
    // or 0 when they did not fit in time (nothing is taken then). A body of 0 bytes takes 1. `held`: what the caller
    // already holds of this budget and keeps while it waits. Bytes fit when the bytes in use stay within the
    // capacity, or when the caller holds every byte in use (it is alone) and its own stay within the largest hold.
    // Holders that wait for more can wait for each other (two bodies each halfway in, each waiting for the other's
    // room): when every byte in use belongs to a caller that waits, the caller that finds it so takes its bytes at
    // once, past the capacity, so that it goes on and then gives its room to the others; if what the others hold
    // passes the capacity, that caller gives up (returns 0) instead. So bytes in use never pass the capacity plus
    // the largest hold.
    size_t acquire(size_t bytes, clock::time_point deadline, size_t held = 0);
    size_t acquire(size_t bytes, std::chrono::milliseconds wait, size_t held = 0) {
        return acquire(bytes, clock::now() + wait, held);
    }
    void release(size_t bytes);
    size_t in_use() const;
    size_t capacity() const { return capacity_; }
    size_t largest_hold() const { return largest_hold_; }

private:
    const size_t capacity_;
    const size_t largest_hold_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    size_t used_ = 0;         // [mutex_]
    size_t waiters_held_ = 0; // [mutex_] what the callers waiting in acquire hold
};

// The budget of the API routes: request_body_budget, and a prompt that needs more alone up to
// prompt_working_limit (what reading it takes, prompt_bound.h).
body_budget& api_body_budget();

// Bytes taken from a budget, given back when the hold goes (or at release()). A hold may carry the deadline of all
// the waits of its request (request_body_wait from the first byte of the body on), so that one request never waits
// longer than that in all, however many times it grows.
class body_budget_hold {
public:
    using clock = body_budget::clock;

    body_budget_hold() = default;
    body_budget_hold(body_budget& budget, size_t bytes, clock::time_point deadline = clock::time_point::max())
        : budget_(&budget), bytes_(bytes), peak_(bytes), deadline_(deadline) {}
    body_budget_hold(body_budget_hold&& other) noexcept;
    body_budget_hold& operator=(body_budget_hold&& other) noexcept;
    ~body_budget_hold() { release(); }

    // Holds min(bytes, the budget's largest hold) in all, keeping what it holds while it takes what is missing,
    // waiting until `deadline` at most; false when it did not fit in time (the hold keeps what it had). Requires a
    // hold made with a budget.
    bool grow_to(size_t bytes, clock::time_point deadline);
    bool grow_to(size_t bytes, std::chrono::milliseconds wait) { return grow_to(bytes, clock::now() + wait); }
    void release();
    // Gives back what is held beyond `bytes` (never takes more).
    void shrink_to(size_t bytes);
    // Holds `bytes` from now on, for memory that stays in use meanwhile: gives back what is beyond, or keeps what it
    // holds and grows (grow_to) until the hold's deadline; false when that did not fit in time (the hold keeps what
    // it had). A hold of no budget stays empty.
    bool resize_holding(size_t bytes);
    // Holds `bytes` from now on, for a holder that has let go of what it held: gives back what is beyond, or gives
    // everything back and takes `bytes` once they fit, waiting at most `wait`; false when they did not fit in time
    // (nothing is held then). A hold of no budget stays empty.
    bool resize_to(size_t bytes, std::chrono::milliseconds wait);
    size_t bytes() const { return bytes_; }
    // The most this hold has held at once (since forget_peak()).
    size_t peak_bytes() const { return peak_; }
    void forget_peak() { peak_ = bytes_; }
    clock::time_point deadline() const { return deadline_; }

private:
    body_budget* budget_ = nullptr;
    size_t bytes_ = 0;
    size_t peak_ = 0;
    clock::time_point deadline_ = clock::time_point::max();
};

// A request whose hold reached this much has made and freed blocks of that size on its worker thread's arena.
inline constexpr size_t large_request_bytes = size_t{8} << 20;
// Gives `hold` back, and then the heap's free memory to the system (platform/heap_release.h) when the hold held
// large_request_bytes or more at its peak (which starts again from nothing, so a second call does no more). Call it
// once what the request read, parsed and rendered is gone, so that serve's memory after large requests is what it
// holds, not the peaks of every worker thread's arena.
void release_heap_after(body_budget_hold& hold);

// Reads the body of a route that reads its own content into `body`, as the bytes sent whatever the content type (a
// multipart/form-data body too, which the library would otherwise take apart into its parts), holding in `hold` the
// bytes it takes from the API budget. A body takes room as its bytes arrive (as its buffer grows, never past its
// declared length), once it is past request_body_free_bytes, so a body sent slowly holds only what it has sent; with
// a `room`, the whole body then also takes the most that rendering and tokenising its prompt can take
// (prompt_reading_bytes). Call it after the route's guard: nothing of the body is read before. On failure it has
// written the reply and returns false: 413 with the route's JSON error body when the body is larger than the limit,
// 503 when the budget had no room within request_body_wait (all the body's waits together; the rest of the body is
// then read and dropped, holding nothing, so that the client reads the refusal), 503 with refusal_text's want of
// memory when the body's buffer cannot be allocated (the rest of the body read and dropped the same way), 400 when
// the body could not be read (the library turns that into its 413 when the body grew past the limit while being
// read).
bool read_request_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       std::string& body, body_budget_hold& hold, const prompt_room* room = nullptr);

// Parses a JSON body once, keeping of its top-level object only the members named in `keys`: the others are never
// built. With a `meter`, the kept members whose text goes into the prompt (is_prompt_member) are measured while they
// are built (their parse events handed to the meter, with the depths of the library's parse callback), and the parse
// stops with prompt_too_large once their working memory passes the whole budget. The value is the one
// ordered_json::parse gives for the kept members (their order kept; of duplicate members the later value in the
// earlier one's place), in time linear in the text however many elements or members a container holds. Throws the
// JSON library's parse error, with its text, for a text that is not JSON. Defined in request_body_parse.cpp.
nlohmann::ordered_json parse_request_body(const std::string& text, std::initializer_list<const char*> keys,
                                          prompt_meter* meter = nullptr);
