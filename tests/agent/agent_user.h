// A user of the agent backend for one `mivra serve`: home, XDG folders, settings file and UI folder in a temporary
// folder of its own, so the server reads and writes nothing of the machine's user; and such a server with the token
// its pages carry, for the tests that talk to the agent routes as the page does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "platform/signals.h"
#include "serve_process.h"

// What a test request got back.
struct answer {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One user of the agent backend: a home, data and config folders, a settings file and a UI folder of its own.
struct agent_user {
    temp_folder dir;
    std::filesystem::path settings = dir / "conf" / "settings.json";
    std::filesystem::path ui = dir / "ui";
    std::filesystem::path workspace = dir / "projects";
    std::filesystem::path outside = dir / "outside";  // beside the workspace, outside the project

    agent_user() {
        std::filesystem::create_directories(ui);
        std::filesystem::create_directories(workspace);
        std::filesystem::create_directories(outside);
        std::filesystem::create_directories(settings.parent_path());
    }
    serve_options options(const std::vector<std::string>& extra_args = {}) const {
        serve_options o;
        o.program = "mivra";
        o.extra_args = extra_args;
        o.env = {{"HOME", (dir / "home").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"XDG_STATE_HOME", (dir / "state").string()},
                 {"MIVRA_SETTINGS", settings.string()},
                 {"MIVRA_UI_DIR", ui.string()}};
        return o;
    }
    void seed_settings(const nlohmann::json& value) const { write_text(settings, value.dump()); }
};


// The token that a page of the server carries in its "mivra-token" field ("" when it carries an empty one).
inline std::string page_token(const std::string& page) {
    const std::string mark = "name=\"mivra-token\" content=\"";
    const size_t at = page.find(mark);
    if (at == std::string::npos) return "<no token field>";
    return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

// A `mivra serve` of an agent_user of its own, started at construction, and the token of its pages. Its requests
// carry the token unless told not to. The test program ignores SIGPIPE from then on: a server that refuses a large
// body and closes while the client still sends it must fail that write, not end the test program.
struct agent_server {
    agent_user user;
    std::unique_ptr<serve_process> server;
    std::string token;

    // `settings` is seeded with the user's workspace unless it names one; `env` is set on top of the user's
    // environment and `unset_env` removed from it; `shell_before` as serve_options has it. Throws when the server
    // does not start.
    explicit agent_server(nlohmann::json settings = nlohmann::json::object(),
                          const std::map<std::string, std::string>& env = {},
                          const std::vector<std::string>& unset_env = {}, const std::string& shell_before = "") {
        ignore_sigpipe();
        if (!settings.contains("workspace")) settings["workspace"] = user.workspace.string();
        user.seed_settings(settings);
        options_ = user.options();
        for (const auto& [name, value] : env) options_.env[name] = value;
        options_.unset_env = unset_env;
        options_.shell_before = shell_before;
        server = std::make_unique<serve_process>(options_);
        const answer page = get("/simple", false);
        if (page.status != 200) throw std::runtime_error("GET /simple answered " + std::to_string(page.status));
        token = page_token(page.body);
    }

    // Stops the server and starts it again for the same user (settings, data folder), as the user does; the token
    // is the new run's.
    void restart() {
        server->stop();
        server = std::make_unique<serve_process>(options_);
        const answer page = get("/simple", false);
        if (page.status != 200) throw std::runtime_error("GET /simple answered " + std::to_string(page.status));
        token = page_token(page.body);
    }

    // A client with generous time-outs (a tool may run for minutes on a busy machine) that keeps its connection:
    // every request sent through one client is served on one worker thread of the server.
    std::unique_ptr<httplib::Client> client() const {
        auto c = server->client();
        c->set_keep_alive(true);
        c->set_read_timeout(std::chrono::seconds(300));
        c->set_write_timeout(std::chrono::seconds(120));
        return c;
    }

    answer get(const std::string& path, bool with_token = true) const {
        auto c = client();
        auto res = c->Get(path, headers(with_token));
        if (!res) throw std::runtime_error("no answer to GET " + path + ": " + httplib::to_string(res.error()));
        return {res->status, res->body, res->headers};
    }
    answer post(httplib::Client& c, const std::string& path, const std::string& body, bool with_token = true,
                const std::string& content_type = "application/json") const {
        auto res = c.Post(path, headers(with_token), body, content_type);
        if (!res) throw std::runtime_error("no answer to POST " + path + ": " + httplib::to_string(res.error()));
        return {res->status, res->body, res->headers};
    }
    answer post(const std::string& path, const std::string& body, bool with_token = true,
                const std::string& content_type = "application/json") const {
        return post(*client(), path, body, with_token, content_type);
    }

    // The gate's reply to POST /agent/tool with `call` ({"name", "arguments", "approved", ...}), which answers 200
    // with a JSON body whatever the tool did.
    nlohmann::json tool(const nlohmann::json& call) const {
        const answer a = post("/agent/tool", call.dump());
        EXPECT_EQ(a.status, 200) << call.dump().substr(0, 300) << ": " << a.body.substr(0, 300);
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        return nlohmann::json::parse(a.body);
    }

private:
    serve_options options_;

    httplib::Headers headers(bool with_token) const {
        if (!with_token) return {};
        return {{"X-Mivra-Token", token}};
    }
};
