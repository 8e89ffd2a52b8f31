// Splitting a text at a separator byte: the lists that the system and its files hold (PATH, /proc lines, profile
// lines, host names). The PATH separator lives here because it is the system's (':' here, ';' on Windows).
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The parts between `separator` bytes, empty parts kept: n separators give n + 1 parts ("" gives one empty part,
// "a:" gives "a" and "").
std::vector<std::string> split_text(std::string_view text, char separator);

// The parts read like lines that the separator ends: as split_text, without the last part when it is empty
// ("a\n" gives "a"; "a\n\n" gives "a" and ""; "" gives nothing).
std::vector<std::string> split_lines(std::string_view text, char separator = '\n');

// The entries of a PATH-style list, in order, empty entries kept (a shell reads one as the current folder).
std::vector<std::string> path_list_entries(std::string_view list);
