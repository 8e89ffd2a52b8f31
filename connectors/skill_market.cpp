/*
 * Builds the skill market, a JSON list of skills found in the GitHub repositories named by the
 * connector catalog's "skill_sources". For each source, collect_source lists the repository tree
 * and picks the folders directly under the source's path that hold a SKILL.md. It then fetches
 * each folder's SKILL.md on a small pool of threads, each writing its own slot, and appends the
 * filled slots in tree order. skill_market keeps the combined list in a cache guarded by its mutex
 * for an hour, throwing only when no entry at all was made and some source failed.
 * mark_installed_skills returns a copy flagged against the installed skills' folder names.
 */
#include "connectors/skill_market.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/http_client.h"
#include "common/json_members.h"
#include "common/text_encoding.h"
#include "connectors/connector_catalog.h"

using nlohmann::json;

namespace {

// A cached list older than this is rebuilt on the next call.
constexpr auto market_life = std::chrono::seconds(3600);
constexpr size_t max_fetch_threads = 8;

// The folders of `tree` exactly one level below `prefix` that hold a SKILL.md, in tree order.
std::vector<std::string> skill_folders(const json& tree, const std::string& prefix) {
    std::vector<std::string> folders;
    for (const json& entry : tree) {
        const std::string path = entry.value("path", std::string());
        // The 9 is the length of "/SKILL.md", and the path must be longer than prefix plus 9 so
        // the folder name is not empty: with prefix "skills/", "skills/pdf/SKILL.md" has 19 bytes,
        // more than 16, and passes.
        if (!path.starts_with(prefix) || path.size() <= prefix.size() + 9 || !path.ends_with("/SKILL.md")) continue;
        // The first slash after the prefix must be the one before SKILL.md: for
        // "skills/a/b/SKILL.md" it sits at 8 while size - 9 is 10, so that nested folder is
        // skipped.
        if (path.find('/', prefix.size()) != path.size() - 9) continue;
        // Keeps the path without "/SKILL.md", e.g. "skills/pdf".
        folders.push_back(path.substr(0, path.size() - 9));
    }
    return folders;
}

// Runs the fetch of every folder on at most max_fetch_threads threads, each taking the next folder not yet taken.
// Every thread started is joined before this returns or throws; a thread that cannot be started leaves its work to
// the others, and only when none starts is the error passed on.
void fetch_skill_folders(const std::vector<std::string>& folders, const github_link& link,
                         std::vector<json>& slots, const json& source) {
    // Each next++ hands out a distinct index, so every folder is fetched exactly once and a thread
    // stops once the counter passes folders.size().
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < folders.size(); i = next++) {
            skill_market_fetch_thread(i, folders, link, slots, source);
        }
    };
    std::vector<std::thread> threads;
    // With no folders no thread is started and nothing is fetched.
    const size_t wanted = std::min(folders.size(), max_fetch_threads);
    threads.reserve(wanted);
    try {
        for (size_t i = 0; i < wanted; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Threads already running drain every remaining index through the shared counter, so
        // losing the rest costs only speed.
        if (threads.empty()) throw;
    }
    // The threads refer to `next`, `work` and the caller's slots, so all must end before this
    // frame returns.
    for (std::thread& thread : threads) thread.join();
}

// The market entries of one source, appended to `list`.
void collect_source(const json& source, json& list) {
    github_link link = parse_github_skill_link(source.value("repo", std::string()));
    // The branch comes from the source, "HEAD" when it names none, and replaces whatever the
    // parsed link held.
    link.branch = source.value("branch", std::string("HEAD"));
    const std::string path = source.value("path", std::string());
    // The trailing slash makes path "skills" match "skills/pdf/SKILL.md" but not
    // "skills2/pdf/SKILL.md"; an empty path takes folders at the repository root.
    const std::string prefix = path.empty() ? "" : path + "/";
    const std::vector<std::string> folders = skill_folders(list_github_tree(link), prefix);
    // One slot per folder, written only by the thread that took its index, so no lock is needed; a
    // slot left null is skipped below.
    std::vector<json> slots(folders.size());
    fetch_skill_folders(folders, link, slots, source);
    for (json& slot : slots) {
        if (!slot.is_null()) list.push_back(std::move(slot));
    }
}

}  // namespace

void skill_market_fetch_thread(size_t index, const std::vector<std::string>& folders, const github_link& link,
                               std::vector<json>& slots, const json& source) {
    try {
        const std::string& path = folders[index];
        const size_t slash = path.rfind('/');
        // "skills/pdf" gives "pdf"; a root-level path without a slash is its own folder name.
        const std::string folder = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string name = folder, description;
        const std::string url = github_raw_prefix() + link.owner + "/" + link.repo + "/" + link.branch + "/" +
                                encode_url_path(path) + "/SKILL.md";
        std::string body, error;
        if (http_get_capped(url, "", body, error, skill_front_matter_bytes)) {
            parse_skill_front_matter(body, name, description);
        }
        slots[index] = {{"name", name},
                        {"folder", folder},
                        {"description", description},
                        {"by", source.value("by", link.owner)},
                        {"license", source.value("license", std::string())},
                        {"url", github_web_prefix() + link.owner + "/" + link.repo + "/tree/" + link.branch + "/" +
                                    encode_url_path(path)}};
    } catch (const std::exception&) {
        // a source's entry that cannot be made (a "by" that is not a string) is left out
    }
}

// A source that throws adds its message and a space to `errors` and is skipped; the other sources
// still contribute their entries.
json collect_skill_market(const json& sources, std::string& errors) {
    json list = json::array();
    for (const json& source : sources) {
        try {
            collect_source(source, list);
        } catch (const std::exception& e) {
            errors += e.what();
            errors += ' ';
        }
    }
    return list;
}

// The whole rebuild, network fetches included, runs under the mutex, so concurrent callers wait
// and then return the same list. A catalog that is not an object, or has no "skill_sources",
// yields an empty list that is cached like any other.
json skill_market(skill_market_cache& cache, const std::function<json()>& load_catalog) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto now = std::chrono::steady_clock::now();
    // A null list means the cache was never filled; the steady clock keeps wall-clock changes from
    // shortening or stretching the hour.
    if (!cache.list.is_null() && now - cache.stored_at < market_life) return cache.list;

    const json catalog = load_catalog();
    const json sources = catalog.is_object() ? catalog.value("skill_sources", json::array()) : json::array();
    std::string errors;
    json list = collect_skill_market(sources, errors);
    // Partial failure is tolerated; a total failure is thrown without being cached, so the next
    // call tries again.
    if (list.empty() && !errors.empty()) throw std::runtime_error(errors);
    cache.list = list;
    // Taken after the fetch, so the hour counts from when the list was complete.
    cache.stored_at = std::chrono::steady_clock::now();
    return list;
}

// One process-wide cache; the catalog is loaded only when that cache is empty or expired.
json skill_market() {
    static skill_market_cache cache;
    return skill_market(cache, [] { return load_connector_catalog(); });
}

json mark_installed_skills(const json& market, const std::vector<skill_info>& installed) {
    std::set<std::string> folders;
    // The installed name is the folder holding the skill file: ".../pdf/SKILL.md" gives "pdf",
    // compared with each entry's "folder".
    for (const skill_info& skill : installed) folders.insert(skill.skill_file.parent_path().filename().string());
    json marked = json::array();
    for (const json& entry : market) {
        json copy = entry;
        copy["installed"] = folders.count(json_string_or_empty(entry, "folder")) > 0;
        marked.push_back(std::move(copy));
    }
    return marked;
}
