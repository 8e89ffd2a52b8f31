// The preview sites: every folder for which a preview address was handed out, each under a key of its own, and the
// port of the preview listener (agent/routes/preview_listener.h). Both are kept in a private file, so that the
// addresses in a chat still lead to the same files, on the same origin (and so with the site's own storage), after
// a restart.
//
// Why a key per site: an address serves the site folder it was made for and what lies below it, nothing above. A
// site is a top-level folder of a project (or the project folder, for a page at its top or when the project holds an
// index.html at its top: preview_url_below in file_tools.h), so a page previewed from site/pages/ loads ../s.css,
// but not ../../other/.env; and the address made for a chat's own project folder serves that folder, whatever the
// settings' project folder is. A key kept for a folder stays with it when a later address of its pages carries a
// wider site's key (a project that got an index.html at its top): the addresses handed out before still lead there.
// One folder keeps one key, so every address below it carries the same one and its pages share an origin's storage
// as a site's pages do. The listener opens the site folder by its name within its parent, never through a link, at
// every request (serve_site_file).
//
// The file (previews.json in the app data folder): {"port": <the listener's last port>, "sites": {"<key>":
// "<folder>", ...}}, the whole document written to "<file>.tmp" (mode 0600) and renamed over the file. A save takes
// in the sites that the file holds besides this process's own (another `serve` of the same user may have added
// some); a file there that is no JSON object (it does not parse) is first renamed to "<file>.bad-<UTC time>", as an
// unusable settings file is, so that what it held is not lost. Until load_preview_sites names a file, keys and port are kept in memory only.
//
// Threads and locking: one mutex of this file guards the keys, the port and the file's name; it is held while the
// file is written and never while a caller does anything else. Every function is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Replaces the keys and the port by those kept in `file`, and keeps every later change there; an empty path keeps
// them in memory only (and forgets the ones before). A missing, unreadable or malformed file gives no keys and port
// 0; entries that are not a key (32 lower-case hexadecimal characters) with an absolute folder are left out.
// Called by the preview listener's start, before it serves.
void load_preview_sites(const std::filesystem::path& file);

// The port the listener used last (0 when none is kept).
int32_t kept_preview_port();

// Keeps `port` as the listener's port. Throws std::runtime_error "cannot keep the preview addresses in " + file +
// ": " + reason when the file cannot be written (the port is kept in memory all the same).
void keep_preview_port(int32_t port);

// The key of `folder` (absolute and canonical, as the caller resolved it): the one kept for it, or a new random key
// that is kept from now on. Throws std::runtime_error "cannot keep the preview addresses in " + file + ": " +
// reason when a new key cannot be written to the file; the key is then not made, so no address is handed out that
// would die at the next start.
std::string preview_site_key(const std::filesystem::path& folder);

// The folder kept under `key`; an empty path for a key that is not kept.
std::filesystem::path preview_site_folder(std::string_view key);
