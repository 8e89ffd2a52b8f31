// How long one call of a web tool (web_search, fetch_url) may take, redirects and body included. Each step of a
// request has the HTTP client's own limits (connect 30 s, send 30 s, receive 60 s between bytes), but a server that
// sends a byte every few seconds never trips them; the call's deadline is those three limits added up, so a call
// lasts no longer than one request that used each of them once.
#pragma once

#include <chrono>

inline constexpr std::chrono::seconds web_call_time_limit{120};
