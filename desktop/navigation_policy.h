// Where the launcher's web view may go: the launcher page and the local server stay inside the view; a link to any
// other place opens in the user's browser, and only when it is a web address. No state; safe from any thread.
#pragma once

#include <string>

// True for the addresses the web view shows itself: an "about:" address (the launcher page is loaded as
// about:blank) and every address of the local server, whose origin is exactly scheme http, host 127.0.0.1, port
// 8080, with no user name (the address is parsed, not prefix-tested: http://127.0.0.1:8080.example/ and
// http://127.0.0.1:8080@example/ are other sites). The name localhost counts as another site, as does data:.
bool stays_in_view(const std::string& uri);

// True when an address may be handed to the browser: an http or https address with a host. Anything else (file:,
// custom schemes that would start local programs, data:, javascript:) never leaves the web view.
bool opens_in_browser(const std::string& uri);
