// The project file tools of the agent: list_dir, search_files, read_file, write_file, edit_file and preview_url.
// Each takes the call's arguments (read as agent/tools/tool_arguments.h says) and returns its result as a JSON object,
// or throws an exception whose text the permission gate hands to the model as "error: " + text.
//
// Every path argument is resolved with resolve_project_target against the project folder of the request; a path
// outside the folder is served like any other (the gate has asked the user), except by preview_url. So is a path
// that a symbolic link in the project leads out of it when the gate judged the call outside and it runs
// (outside_call_approved): the resolved path is read or written as any outside path is. A path that the gate judged
// inside and that leads out through a link met now is neither read nor written (a link swapped in since the gate
// looked; nobody approved where it leads): the tool fails with link_leads_out's text ("cannot read", "cannot
// write", "cannot list", "cannot search"). Files are read beneath the folder they must lie in (the project folder,
// or an outside path's own folder), so a link swapped in meanwhile never leads a read out, and no reader waits on a
// FIFO. Every result is bounded and every cut is marked in the text.
//
// Threads: called on the request's HTTP worker thread, normally with project_override set by the gate; each takes
// agent_state.agent_mutex only for a moment to read the project folder when this thread has none (see
// project_folder_lock), never while it reads files.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

// list_dir: "path" (default "."), "depth" (default 1, clamped to 1..4). Returns {"path", "entries"}: one line per
// entry, depth first, each folder's own entries folders first (links followed) and then by name in byte order,
// indented by two blanks per level: "name/" for a folder ("name/  (not listed)" for a skipped folder and for a link
// to a folder outside the project, neither of which is entered), "name  (N bytes)" for anything else, N the size as
// the file system reports it (links followed: 0 for a FIFO or a device, all bits set when it cannot be read). At
// most 400 entry lines, then "... more entries not shown". The folder is opened beneath the project folder (or, for
// an outside path, is itself the boundary), judged by what was opened, and read, with its subfolders, only through
// descriptors: a folder swapped for a link meanwhile is never listed. Throws the file system library's error for a
// folder (or subfolder) that cannot be listed.
nlohmann::json list_dir_tool(const nlohmann::json& arguments);

// search_files: "path" (default "."), "query" (required), "glob" (default ""), "regex" (default false). Searches
// the files of list_project_files (at most 5000) whose name or relative path matches the glob, skipping files above
// 1 MiB, unreadable ones and binary ones (a NUL in the first 8000 bytes); plain queries match ASCII case-blind,
// regular expressions (PCRE2, caseless, bounded work per line: a line that exhausts it counts as no match) anywhere
// in a line. Returns {"matches": ["rel/path:N: line"...], "files_searched": count}, or at the 150th match
// {"matches", "note": "stopped at 150 matches; search more narrowly"}. Lines longer than 200 bytes are cut to 200
// bytes and "...". Throws PCRE2's message for an invalid pattern.
nlohmann::json search_files_tool(const nlohmann::json& arguments);

// read_file: "path" (required), "offset" (default 1, raised to 1), "limit" (default 400, clamped to 1..2000).
// Returns {"path", "content": "N\tline\n"... cut in the middle to 24000 bytes, "total_lines"} and a "note" when
// lines follow the part shown ("more lines after N; read again with offset") or when the file is larger than the
// 4 MiB that read_file reads (which says so). Throws "cannot read " + path (also for a FIFO and a device).
nlohmann::json read_file_tool(const nlohmann::json& arguments);

// write_file: "path" (required), "content" (required). Makes the parent folder with its missing ancestors (the file
// system library's "create_directories" error on failure; before "content" is read), backs the file up
// (agent/tools/undo_backups.h) and writes the content, never leaving half a file (platform/safe_writes.h). Returns
// {"path", "bytes", "created": nothing was at the path, "undo_id"} and, for a path inside the project whose extension
// is exactly ".html" or ".htm", "preview": preview_url_for(path) (when its key cannot be kept the file is written all
// the same, "preview" is left out and "note" says "no preview address: " + the store's reason). The backup copies the file that the write replaces as it was opened within the project (or
// an outside path's folder), never what a link swapped in leads to. Throws "cannot back up " + path, and "cannot
// write " + path when the file cannot be written (a folder is there, the disk is full, or a symbolic link at the path
// is dangling or leads out of the project, or out of the path's folder for a path outside the project).
nlohmann::json write_file_tool(const nlohmann::json& arguments);

// edit_file: "path", "old_text", "new_text" (all required). Replaces the one occurrence of old_text in the file
// (overlapping occurrences count: "aa" occurs twice in "aaa"), then backs up and writes as write_file does. Returns
// {"path", "replaced": true, "line": 1 + the line breaks before the replaced text, "undo_id"} and, for a path
// inside the project ending exactly in ".html", ".htm", ".css" or ".js", "changed_web_file": true. The file is
// opened once: the backup copies the very descriptor that the text was read through. Checks everything before
// the backup, so a refused edit changes nothing: "cannot read " + path, "the file is larger than 4 MiB and edit_file
// changes only files up to 4 MiB" (as much as read_file reads), "old_text is empty", "old_text was not found in the
// file; read the file again and copy the text exactly", "old_text appears more than once; include more surrounding
// lines"; then the failures of write_file.
nlohmann::json edit_file_tool(const nlohmann::json& arguments);

// preview_url: "path" (required). Returns {"url": preview_url_for(path)}. Throws "only files inside the project
// folder can be previewed" (without looking at the file) and "no such file: " + path.
nlohmann::json preview_url_tool(const nlohmann::json& arguments);

// The address of `path` (absolute and canonical, an existing file or folder inside the project) on the preview
// listener's origin: preview_url_below(the project folder made weakly canonical, path). Throws the file system
// library's error when the project folder cannot be made canonical, and the store's "cannot keep the preview
// addresses in ..." when a new key cannot be kept. Takes agent_state.agent_mutex for a moment when this thread has
// no project_override (project_folder_lock).
std::string preview_url_for(const std::filesystem::path& path);

// The address of `path` (absolute and canonical, an existing file or folder) below the canonical project folder
// `root`: "http://127.0.0.1:<preview_port>/preview/" + the key of its site folder (agent/tools/preview_sites.h) +
// "/" + the path below the site with "/" separators ("/" added for a folder, whose address shows its index.html),
// every byte but the URL's unreserved ones and "/" written "%XY" ("#", "?", "%", blanks, backslashes, which are
// part of a name here, and non-ASCII names alike). The site is the project folder when it holds an index.html (the
// project is itself a website: pages/about.html loads ../style.css); otherwise the top-level folder of the project
// that holds `path` (`path` itself when it is such a folder), or the project folder for a file at its top: the
// pages of a site load each other's files by relative links ("../s.css" from site/pages/about.html), while a
// sibling top-level folder stays out of reach. Throws the store's "cannot keep the preview addresses in ..." when
// a new key cannot be kept. Takes no lock but the store's.
std::string preview_url_below(const std::filesystem::path& root, const std::filesystem::path& path);
