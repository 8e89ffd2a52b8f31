/*
 * Hands each start to start_outside_process_tree; open_url only supplies xdg-open.
 */
#include "platform/shell_open.h"

#include "platform/child_process.h"

void start_detached(const std::vector<std::string>& argv) { start_outside_process_tree(argv); }

void open_url(const std::string& url) { start_detached({"xdg-open", url}); }
