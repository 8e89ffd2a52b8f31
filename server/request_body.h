// Request bodies of the API routes: read by the route itself within a byte budget that all HTTP workers share, and
// parsed once. A parsed body takes many times its size in memory (a JSON number of two bytes becomes a value of
// sixteen), so a burst of large bodies parsed at once could exhaust memory; the budget bounds the bytes of the bodies
// that are being read and parsed at any moment, and a request that does not fit waits for the others. A body takes
// room for the bytes that have arrived, as they arrive, whatever length it declares: a client that declares a large
// body and sends it slowly (or not at all) holds only what it has sent, and only while it keeps sending
// (http_server.h cuts off a body that stalls). A chat request takes, once its body is whole, the most memory its
// parse could need (prompt_bound.h) with its body's bytes, and once parsed holds what rendering and tokenising its
// prompt needs instead, until the prompt is tokenised.
//
// Room is shared so that nothing another program does keeps the user's own chats out:
// - the user's small requests (a chat of some kilobytes, as the chat page and the SDKs send) take their room, once
//   their body is whole, from a lane of their own that no other request uses, so they never wait for room that
//   larger or slower requests hold;
// - other accounts of the machine hold room within shares of their own while their bodies arrive (one account, and
//   all of them together), and send bodies no larger than one account's share;
// - while a request of the user waits for room, other accounts' requests take none and give up what they are
//   growing, so the user's requests wait only for work that is already running.
//
// Threads and locking: each budget's mutex guards its counts; everything else works on the caller's own values. Safe
// from any worker thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "httplib.h"
#include "server/prompt_bound.h"

// The largest body a route accepts (the HTTP library's own limit), and its refusal (status 413).
inline constexpr size_t request_body_limit = CPPHTTPLIB_PAYLOAD_MAX_LENGTH;
// Bytes of bodies that may be read and parsed at once; a larger single body runs alone.
inline constexpr size_t request_body_budget = 48u << 20;
// The lane of the user's small requests: what they may hold at once, and the most one of them holds. A body of
// request_body_free_bytes takes some 4 MB to parse.
inline constexpr size_t small_request_budget = 16u << 20;
inline constexpr size_t small_request_bytes = 6u << 20;
// What the bodies of one other account, and of all other accounts together, may hold while they arrive. One
// account's share is also the largest body it may send.
inline constexpr size_t account_body_share = 16u << 20;
inline constexpr size_t other_accounts_body_share = 24u << 20;
// Bytes of a body read before it takes room in the budget (as little as a request's head may take): a client that
// sends a few bytes holds no room, so it never keeps a body that needs the whole budget waiting.
inline constexpr size_t request_body_free_bytes = 64u << 10;
// How long a body waits for room in the budget before the request is refused with status 503.
inline constexpr std::chrono::seconds request_body_wait{30};

// The text of the 413 refusal of a body larger than `limit`: "request body larger than 100 MB", and for another
// account's, which may send one share of the budget, that limit and why.
std::string body_too_large_text(size_t limit = request_body_limit);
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

// Who takes room in a budget, and for what.
struct budget_taker {
    // Another account of the machine (its user id, or connection_maker::unknown_account for a peer that could not be
    // found); none for the user's own requests (and those of another machine, served as the user's).
    std::optional<uint64_t> other_account;
    // Room for the bytes of a body that are still arriving: held for as long as its client takes to send them.
    bool reading = false;
};

// What other accounts may hold of a budget while their bodies arrive; 0 for a budget only the user's requests use.
struct budget_shares {
    size_t one_account = 0;
    size_t all_accounts = 0;
};

// A count of bytes shared by the workers, with waiting for room.
class body_budget {
public:
    using clock = std::chrono::steady_clock;

    // `largest_hold`: the most that one holder may take, when it is alone (never less than the capacity).
    explicit body_budget(size_t capacity, size_t largest_hold = 0, budget_shares others = {})
        : capacity_(capacity), largest_hold_(std::max(capacity, largest_hold)), shares_(others) {}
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
    // Another account's bytes also stay within its shares while its body arrives (it is never alone then, nor goes
    // past the capacity), and it gets nothing at all while a request of the user waits for room (0 at once, and a
    // wait already begun ends so).
    size_t acquire(size_t bytes, clock::time_point deadline, size_t held = 0, const budget_taker& taker = {});
    size_t acquire(size_t bytes, std::chrono::milliseconds wait, size_t held = 0, const budget_taker& taker = {}) {
        return acquire(bytes, clock::now() + wait, held, taker);
    }
    void release(size_t bytes, const std::optional<uint64_t>& other_account = std::nullopt);
    size_t in_use() const;
    // What other accounts hold (all of them, or `account`'s).
    size_t others_in_use() const;
    size_t account_in_use(uint64_t account) const;
    // Whether a request of the user waits for room now: other accounts' requests give up what they are growing.
    bool user_waits() const;
    size_t capacity() const { return capacity_; }
    size_t largest_hold() const { return largest_hold_; }

private:
    const size_t capacity_;
    const size_t largest_hold_;
    const budget_shares shares_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    size_t used_ = 0;         // [mutex_]
    size_t waiters_held_ = 0; // [mutex_] what the callers waiting in acquire hold
    std::map<uint64_t, size_t> account_used_;  // [mutex_] what other accounts hold; one leaves when it holds none
    size_t user_waiters_ = 0;                  // [mutex_] the user's callers waiting in acquire

    // What all other accounts hold: a few of them at most. Under mutex_.
    size_t others_used() const;
};

// The budgets of the API routes: every body of another account and the user's larger ones (request_body_budget, and a
// prompt that needs more alone up to prompt_working_limit, what reading it takes: prompt_bound.h), and the lane of the
// user's small requests.
body_budget& api_body_budget();
body_budget& small_request_lane();

// Bytes taken from a budget, given back when the hold goes (or at release()). A hold may carry the deadline of all
// the waits of its request (request_body_wait from the first byte of the body on), so that one request never waits
// longer than that in all, however many times it grows, and whose request it serves.
class body_budget_hold {
public:
    using clock = body_budget::clock;

    body_budget_hold() = default;
    body_budget_hold(body_budget& budget, size_t bytes, clock::time_point deadline = clock::time_point::max(),
                     budget_taker taker = {})
        : budget_(&budget), bytes_(bytes), peak_(bytes), deadline_(deadline), taker_(std::move(taker)) {}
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
    // Holds `bytes` of `budget` from now on, for memory that stays in use meanwhile: in the budget it holds, as
    // resize_holding; in another one, it takes them there (until the hold's deadline) while it keeps what it holds,
    // then gives that back. False when they did not fit in time (the hold keeps what it had).
    bool move_to(body_budget& budget, size_t bytes);
    // The body is whole: what the hold takes from now on is for work the server does, no more for bytes to arrive.
    void body_arrived() { taker_.reading = false; }
    // From now on a wait for room ends (as one that found none in time) within a quarter of a second of `gone`
    // saying that nobody waits for the request any more: its client has gone.
    void give_up_when(std::function<bool()> gone) { gone_ = std::move(gone); }
    // What give_up_when was given (empty when nothing watches the client): the request's work asks it too.
    const std::function<bool()>& client_gone() const { return gone_; }
    size_t bytes() const { return bytes_; }
    const body_budget* budget() const { return budget_; }
    const budget_taker& taker() const { return taker_; }
    // The most this hold has held at once (since forget_peak()).
    size_t peak_bytes() const { return peak_; }
    void forget_peak() { peak_ = bytes_; }
    clock::time_point deadline() const { return deadline_; }

private:
    // `budget`'s acquire for this hold, in waits of a quarter of a second while `gone_` is set, asked between them.
    size_t take(body_budget& budget, size_t bytes, clock::time_point deadline, size_t held);

    body_budget* budget_ = nullptr;
    size_t bytes_ = 0;
    size_t peak_ = 0;
    clock::time_point deadline_ = clock::time_point::max();
    budget_taker taker_;
    std::function<bool()> gone_;
};

// Holds the room that a request's work on its whole body takes from now on (its parse, then the reading of its
// prompt), while that memory stays in use: once its body has arrived, from the lane of the user's small requests when
// the request is the user's and `bytes` are at most small_request_bytes, else from the API budget; later, in the lane
// while it needs no more than that, else in the API budget (a request that parsed in the budget stays there). False
// when that room did not come in time (the hold keeps what it had).
bool hold_working_room(body_budget_hold& hold, size_t bytes);

// A request whose hold reached this much has made and freed blocks of that size on its worker thread's arena.
inline constexpr size_t large_request_bytes = size_t{8} << 20;
// Gives `hold` back, and then the heap's free memory to the system (platform/heap_release.h) when the hold held
// large_request_bytes or more at its peak (which starts again from nothing, so a second call does no more). Call it
// once what the request read, parsed and rendered is gone, so that serve's memory after large requests is what it
// holds, not the peaks of every worker thread's arena.
void release_heap_after(body_budget_hold& hold);

// Reads the body of a route that reads its own content into `body`, as the bytes sent whatever the content type (a
// multipart/form-data body too, which the library would otherwise take apart into its parts), holding in `hold` the
// bytes it takes from the API budget, as the connection's account (served_other_account, http_server.h). A body takes
// room as its bytes arrive (as its buffer grows, never past its declared length), once it is past
// request_body_free_bytes, so a body sent slowly holds only what it has sent; with a `room`, the whole body then also
// takes the most that rendering and tokenising its prompt can take (prompt_reading_bytes, through hold_working_room).
// Call it after the route's guard: nothing of the body is read before. On failure it has written the reply and
// returns false: 413 with the route's JSON error body when the body is larger than the limit (another account's:
// larger than its share), 503 when the budget had no room within request_body_wait (all the body's waits together),
// or when another account's body gives up its room for a request of the user (the rest of the body is then read and
// dropped, holding nothing, so that the client reads the refusal), 503 with refusal_text's want of memory when the
// body's buffer cannot be allocated (the rest of the body read and dropped the same way), 400 when the body could not
// be read (the library turns that into its 413 when the body grew past the limit while being read). A wait for room
// ends once the client has gone (watch_client, client_watch.h), as one that found no room in time; the
// hold keeps that watch for the rest of the request (client_gone()).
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
