// The agent's page fetch: one address over http or https, turned into readable text.
//
// Threads: any thread, several at once; no state, no lock.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/content/web_time_limit.h"

// {"text": the readable text, "url": url as given}. The body (read up to 3 MiB, the rest dropped) counts as HTML
// when it holds "<html", "<HTML", "<!DOCTYPE" or "<!doctype" anywhere: then html_to_text with a limit of 20000
// bytes; any other body is cut in the middle to 20000 bytes (cut_middle). Throws std::runtime_error "the address
// must start with http:// or https://" (scheme compared exactly, letter case included), or the HTTP client's error
// text unchanged. The call ends within `time_limit` (web_time_limit.h): a body still arriving then is used as far as
// it came.
nlohmann::json fetch_url_text(const std::string& url, std::chrono::seconds time_limit = web_call_time_limit);
