// Serving one file below a root folder (the UI folder, the project folder), never leaving that folder, and the
// content types by file extension. No state besides the content-type table, built once on first use (thread-safe).
#pragma once

#include <filesystem>
#include <string>

#include "httplib.h"

// The content type of a file extension given with its dot (".PNG"; compared after ASCII lower-casing):
// text/html, css and javascript with "; charset=utf-8", application/json, image/svg+xml, png, jpeg, gif, webp,
// x-icon, text/plain for .txt and .md, fonts, video/mp4, application/wasm; "application/octet-stream" for any
// other extension and for none.
const std::string& mime_type_for(const std::string& extension);

// Fills `res` for `req` with the file at `relative` (UTF-8, as the URL gave it) below `root`:
// - 404 with an empty body when the path would leave the root (by "..", an absolute path or a symbolic link that
//   points outside), names the root itself, holds a NUL byte, or the root is empty or cannot be resolved;
// - for a folder, its index.html (checked against the root again, since it may be a link);
// - a regular file: 200 (206 when `req` names byte ranges: the server then sends those, or answers 416), the file's
//   bytes, mime_type_for its extension, "Cache-Control: no-cache". The file is opened here and sent from that
//   descriptor in blocks of 64 KiB as the client takes them, after the handler has returned: a request never holds
//   more of it in memory than a block, and holds no lock of its caller while it is sent. A file cut short meanwhile
//   ends the reply early;
// - anything else (missing, a folder without index.html): 404 "not found" as text/plain.
// Throws std::runtime_error "cannot read " + path when the file exists but cannot be opened, is no regular file (a
// FIFO is never waited on) or, once opened beneath the root, turns out to lie outside it (a link swapped in).
void serve_file_below(const std::filesystem::path& root, const std::string& relative, const httplib::Request& req,
                      httplib::Response& res);

// Fills `res` for `req` with the file at `relative` (UTF-8, as the URL gave it) below the preview site `site` (an
// absolute folder), as serve_file_below does, but read only through descriptors: the site folder is opened by its
// name within its parent folder without following a symbolic link there, at every request, and the file beneath
// that descriptor (links followed while they stay in the site). So a site folder that another program replaces by a
// link (to a folder outside, say) is never served: 404 with an empty body, as for a path that leaves the site.
// A missing site folder, file or index.html, and anything that is not a regular file: 404 "not found". Throws
// std::runtime_error "cannot read " + path when the file exists but cannot be opened.
void serve_site_file(const std::filesystem::path& site, const std::string& relative, const httplib::Request& req,
                     httplib::Response& res);
