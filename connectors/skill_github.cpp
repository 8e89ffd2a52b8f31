/*
 * Turns a GitHub link into owner, repository, branch and path, and fetches a repository's
 * recursive file tree through the GitHub API, caching it for ten minutes. The web, raw and API
 * address prefixes come from the environment, fall back to the public GitHub addresses, and always
 * end in '/'. parse_github_skill_link accepts web links, raw file links and bare owner/repo paths.
 * list_github_tree keys its cache by API prefix, owner, repository and branch, and shares the
 * cache across threads under one mutex.
 */
#include "connectors/skill_github.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/http_client.h"
#include "common/program_paths.h"
#include "common/text_encoding.h"
#include "common/text_matching.h"

using nlohmann::json;

namespace {

// Cap on the tree response body, passed to http_get_capped.
constexpr size_t max_tree_bytes = 33554432;
// Once an entry is older than this, the tree is fetched again and the entry is replaced.
constexpr auto tree_cache_life = std::chrono::seconds(600);

std::string prefix_from_environment(const char* name, const char* fallback) {
    std::string prefix = env_path_or_default(name, fallback);
    // The slash is added so a prefix set without one still joins directly with "owner/repo".
    if (!prefix.ends_with('/')) prefix.push_back('/');
    return prefix;
}

struct cached_tree {
    std::chrono::steady_clock::time_point stored;
    json tree;
    bool truncated = false;
};

std::mutex tree_cache_mutex;
std::map<std::string, cached_tree> tree_cache;  // guarded by tree_cache_mutex; entries are replaced, never removed

// -1 marks a non-hex digit; percent_decode_path then keeps the '%' as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_trailing_blank(char c) {
    return c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string github_web_prefix() { return prefix_from_environment("MIVRA_GITHUB_WEB", "https://github.com/"); }
std::string github_raw_prefix() {
    return prefix_from_environment("MIVRA_GITHUB_RAW", "https://raw.githubusercontent.com/");
}
std::string github_api_prefix() { return prefix_from_environment("MIVRA_GITHUB_API", "https://api.github.com/"); }

std::string percent_decode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // For example, "a%20b" gives "a b", while "100%" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

github_link parse_github_skill_link(std::string link) {
    while (!link.empty() && is_trailing_blank(link.back())) link.pop_back();
    // Only spaces and tabs are cut at the front; the end also loses slashes and line breaks.
    link.erase(0, std::min(link.find_first_not_of(" \t"), link.size()));

    const std::string web = github_web_prefix();
    const std::string raw = github_raw_prefix();
    std::vector<std::string> parts;
    bool is_raw = false;
    if (link.starts_with(web)) {
        split_slash_nonempty(std::string_view(link).substr(web.size()), parts);
    } else if (link.starts_with(raw)) {
        split_slash_nonempty(std::string_view(link).substr(raw.size()), parts);
        is_raw = true;
    } else if (link.find("://") != std::string::npos) {
        throw std::runtime_error("give a GitHub link (" + web + "owner/repo/tree/main/path-to-skill)");
    } else {
        // A bare "owner/repo/tree/main/skills/x" without a scheme is accepted.
        split_slash_nonempty(link, parts);
    }
    // Empty segments are skipped, so "owner//repo" still gives two parts.
    if (parts.size() < 2) throw std::runtime_error("that is not a GitHub repository link");

    github_link result;
    result.owner = parts[0];
    result.repo = parts[1];
    // "repo.git" becomes "repo"; a repo named exactly ".git" is kept.
    if (result.repo.size() > 4 && result.repo.ends_with(".git")) result.repo.resize(result.repo.size() - 4);
    size_t first_path_part = 2;
    // Raw links carry the branch directly after the repo: owner/repo/branch/path.
    if (is_raw && parts.size() >= 3) {
        result.branch = parts[2];
        first_path_part = 3;
    } else if (parts.size() >= 4 && (parts[2] == "tree" || parts[2] == "blob")) {
        result.branch = parts[3];
        first_path_part = 4;
    }
    for (size_t i = first_path_part; i < parts.size(); ++i) {
        if (!result.path.empty()) result.path.push_back('/');
        // Each segment is decoded separately after splitting.
        result.path += percent_decode_path(parts[i]);
    }
    // A link to SKILL.md itself stands for its folder: "skills/pdf/SKILL.md" becomes "skills/pdf".
    // The minimum of 10 bytes requires something before "/SKILL.md".
    if (result.path == "SKILL.md") {
        result.path.clear();
    } else if (result.path.size() >= 10 && result.path.ends_with("/SKILL.md")) {
        result.path.resize(result.path.size() - 9);
    }
    return result;
}

json list_github_tree(const github_link& link, bool* truncated) {
    const std::string api = github_api_prefix();
    // The API's address belongs to the key: a listing of one GitHub never answers for another.
    const std::string key = api + link.owner + "/" + link.repo + "@" + link.branch;
    {
        std::lock_guard<std::mutex> lock(tree_cache_mutex);
        const auto it = tree_cache.find(key);
        if (it != tree_cache.end() && std::chrono::steady_clock::now() - it->second.stored < tree_cache_life) {
            if (truncated != nullptr) *truncated = it->second.truncated;
            // Returns a copy of the cached JSON, made while the cache lock is held.
            return it->second.tree;
        }
    }
    // recursive=1 asks for the whole tree in a single response.
    const std::string url = api + "repos/" + encode_url_path(link.owner) + "/" + encode_url_path(link.repo) +
                            "/git/trees/" + encode_url_path(link.branch) + "?recursive=1";
    std::string body, error;
    // A false return carries its reason in error; a body over max_tree_bytes is refused there.
    if (!http_get_capped(url, "Accept: application/vnd.github+json\r\n", body, error, max_tree_bytes)) {
        throw std::runtime_error("GitHub: " + error);
    }
    // json::parse throws on a body that is not JSON, and nothing is cached then.
    const json answer = json::parse(body);
    // A missing "tree" gives an empty array; truncated is set only when the answer holds a literal
    // true.
    cached_tree entry{std::chrono::steady_clock::now(), answer.value("tree", json::array()),
                      answer.contains("truncated") && answer.at("truncated") == true};
    if (truncated != nullptr) *truncated = entry.truncated;
    // The copy is taken before the entry is moved into the cache.
    json tree = entry.tree;
    {
        std::lock_guard<std::mutex> lock(tree_cache_mutex);
        // The lock is not held during the fetch, so two threads that miss at the same time both
        // fetch, and the later store wins.
        tree_cache[key] = std::move(entry);
    }
    return tree;
}
