// `mivra pull` against the imitation of the Hub: what a pull fetches and where it puts it, the state file, what a
// second pull and an update do, part files left by earlier runs, copies made by hand, the launcher events and the
// token.
#include "pull_hub_fixture.h"

using namespace pull_test;

namespace {

// The four files a default pull fetches. standard_pack also holds experts.lo.bin, which only
// --lowbit adds.
const std::vector<std::string> pack_files = {"README.md", "manifest.json", "core.gguf", "experts.bin"};

// 12 + 16 + 300000 + 10485760 bytes
const uint64_t pack_bytes = 10785788;

// The expected state file: the repo plus, for each name, its Hub id and size. Tests compare its
// dump(2) text with the file, so the written file must match that indentation and nlohmann's
// sorted key order.
json state_of(const std::map<std::string, std::string>& files, const std::vector<std::string>& names,
              const std::string& repo) {
    json state = {{"files", json::object()}, {"repo", repo}};
    for (const std::string& name : names) {
        state["files"][name] = {{"id", hub_id(name, files.at(name))}, {"size", files.at(name).size()}};
    }
    return state;
}

// Parses stdout as one JSON value per line. A trailing fragment without a line end is not parsed
// and fails the test; empty text gives no values.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(start, text.size()) << "stdout ends without a line end";
    return out;
}

}  // namespace

TEST_F(PullHub, PullsThePackThenFindsItUpToDate) {
    const auto files = standard_pack();
    put_all("o/m", files);
    const std::string dir = pack().string();

    const child_result first = run(mivra_program, {"pull", "o/m", dir});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(pack_names(), (std::vector<std::string>{".mivra-pull.json", "README.md", "core.gguf", "experts.bin",
                                                      "manifest.json"}));
    for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), files.at(name))) << name;
    // The repo is recorded as o/m@main although no revision was given, so main is the default.
    EXPECT_EQ(read_text(packed(".mivra-pull.json")), state_of(files, pack_files, "o/m@main").dump(2));
    // 10785788 bytes are shown as 10.8 MB, which counts 10^6 bytes per MB.
    EXPECT_EQ(first.err.rfind("downloading o/m: 4 of 4 files, 10.8 MB to download (", 0), 0u) << first.err;
    EXPECT_TRUE(ends_with(first.err, "done. Start it with:  mivra serve \"" + dir + "\"\n")) << first.err;

    // One listing, then the files smallest first; LFS files come from the CDN host, the others from the Hub.
    const std::vector<json> seen = requests();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_TRUE(ends_with(seen[0]["path"], "/api/models/o/m/tree/main"));
    const std::string port = std::to_string(server->port());
    const std::vector<std::pair<std::string, std::string>> order = {
        {"resolve", "README.md"}, {"resolve", "manifest.json"}, {"resolve", "core.gguf"}, {"cdn", "core.gguf"},
        {"resolve", "experts.bin"}, {"cdn", "experts.bin"}};
    for (size_t i = 0; i < order.size(); ++i) {
        const json& r = seen[i + 1];
        EXPECT_EQ(r["where"], order[i].first) << i;
        EXPECT_TRUE(ends_with(r["path"], "/" + order[i].second)) << r.dump();
        EXPECT_EQ(r["host"], (order[i].first == "cdn" ? "localhost:" : "127.0.0.1:") + port);
        EXPECT_EQ(r["range"], "");
    }

    const child_result second = run(mivra_program, {"pull", "o/m", dir});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, "o/m is up to date (10.8 MB)\nStart it with:  mivra serve \"" + dir + "\"\n");
    // The up-to-date check costs one API request and no file request.
    ASSERT_EQ(requests().size(), 8u) << "only the listing is asked for";
    EXPECT_EQ(requests().back()["where"], "api");

    const child_result lowbit = run(mivra_program, {"pull", "--lowbit", "o/m", dir});
    EXPECT_EQ(lowbit.exit_code, 0) << lowbit.err;
    // With --lowbit the plan counts five files, and only experts.lo.bin (100000 bytes, 0.1 MB) is
    // missing.
    EXPECT_TRUE(contains(lowbit.err, "downloading o/m: 1 of 5 files, 0.1 MB to download (")) << lowbit.err;
    EXPECT_TRUE(holds(packed("experts.lo.bin"), files.at("experts.lo.bin")));
    EXPECT_EQ(json::parse(read_text(packed(".mivra-pull.json")))["files"]["experts.lo.bin"]["size"], 100000);
}

TEST_F(PullHub, DefaultFolderAndRevision) {
    // The default pack folder is "models" beside the program, so the program runs from a folder of this test.
    const fs::path program = tmp / "prog" / "pull_driver";
    fs::create_directories(program.parent_path());
    fs::copy_file(driver_program, program);
    put("o/model-x-mivra", "main", "manifest.json", "main");
    put("o/-mivra", "main", "manifest.json", "short");
    put("o/model-x", "v2", "manifest.json", "v2");

    child_result r = run(program.string(), {"pull", "o/model-x-mivra", "--lowbit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The folder is the repo name with its -mivra suffix removed: o/model-x-mivra goes into
    // models/model-x.
    EXPECT_EQ(read_text(tmp / "prog" / "models" / "model-x" / "manifest.json"), "main");
    EXPECT_TRUE(contains(r.err, "note: o/model-x-mivra has no experts.lo.bin, so --lowbit will not work with it\n"));

    r = run(program.string(), {"pull", "o/-mivra"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // o/-mivra is not cut down to an empty name; its folder is -mivra.
    EXPECT_EQ(read_text(tmp / "prog" / "models" / "-mivra" / "manifest.json"), "short");

    // A revision after @ is used in the resolve URL and is recorded together with the repo.
    r = pull({"o/model-x@v2", pack().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text(packed("manifest.json")), "v2");
    EXPECT_EQ(json::parse(read_text(packed(".mivra-pull.json")))["repo"], "o/model-x@v2");
    EXPECT_TRUE(ends_with(requests().back()["path"], "/o/model-x/resolve/v2/manifest.json"));
}

TEST_F(PullHub, ContinuesPartFilesOfEarlierRuns) {
    auto files = standard_pack();
    // An empty file, which is expected to need no request at all.
    files["empty.txt"] = "";
    put_all("o/m", files);
    fs::create_directories(pack());
    write_text(packed("core.gguf.part"), files.at("core.gguf"));            // complete
    write_text(packed("experts.bin.part"), pattern_bytes(11 << 20, 9));      // longer than the file
    write_text(packed("manifest.json.part"), files.at("manifest.json").substr(0, 5));

    const child_result r = pull({"o/m", pack().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A part file longer than the file is thrown away, so all of the file counts: 12 + 11 + 10485760 bytes.
    EXPECT_TRUE(contains(r.err, "downloading o/m: 5 of 5 files, 10.5 MB to download (")) << r.err;
    EXPECT_TRUE(contains(r.err, "  core.gguf              checking 0.3 MB downloaded earlier...\n")) << r.err;
    // The complete part file of core.gguf is only verified, and the empty file is written, both
    // without a request.
    EXPECT_TRUE(file_requests("core.gguf").empty());
    EXPECT_TRUE(file_requests("empty.txt").empty());
    ASSERT_EQ(file_requests("manifest.json").size(), 1u);
    // The five bytes already held of the 16-byte manifest are continued with a range request.
    EXPECT_EQ(file_requests("manifest.json")[0]["range"], "bytes=5-");
    ASSERT_EQ(file_requests("experts.bin").size(), 2u);
    // The oversized part file is discarded, so the redirected request fetches from byte 0.
    EXPECT_EQ(file_requests("experts.bin")[1]["range"], "");

    EXPECT_EQ(pack_names(), (std::vector<std::string>{".mivra-pull.json", "README.md", "core.gguf", "empty.txt",
                                                      "experts.bin", "manifest.json"}));
    for (const std::string name : {"README.md", "manifest.json", "core.gguf", "experts.bin", "empty.txt"}) {
        EXPECT_TRUE(holds(packed(name), files.at(name))) << name;
    }
    EXPECT_EQ(json::parse(read_text(packed(".mivra-pull.json")))["files"]["empty.txt"],
              json({{"id", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}, {"size", 0}}));
}

TEST_F(PullHub, UpdateInstallsTheNewFilesTogether) {
    auto files = standard_pack();
    put_all("o/m", files);
    ASSERT_EQ(pull({"o/m", pack().string()}).exit_code, 0);
    const auto old_files = files;
    const json old_state = json::parse(read_text(packed(".mivra-pull.json")));

    // Same size as before, so only the digest shows that it changed.
    files["core.gguf"] = pattern_bytes(300000, 11); // same size, new content
    files["experts.bin"] = pattern_bytes((10 << 20) + 4096, 12);
    put_all("o/m", files);

    // The new core.gguf is verified, but experts.bin fails: the pack must stay the old one throughout.
    const child_result failed = pull({"o/m", pack().string()}, "corrupt=experts.bin");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(contains(failed.err, "  core.gguf              a newer version is on the Hub\n")) << failed.err;
    EXPECT_TRUE(contains(failed.err, "  experts.bin            a newer version is on the Hub\n"));
    EXPECT_TRUE(contains(failed.err, "downloading o/m: 2 of 4 files, "));
    for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), old_files.at(name))) << name;
    // The verified new file waits apart, where the ready test of `start` does not count it.
    EXPECT_TRUE(holds(packed(".mivra-update/core.gguf.part"), files.at("core.gguf")));
    for (const std::string& name : pack_names()) EXPECT_FALSE(ends_with(name, ".part")) << name;
    // The state file still describes the old pack.
    EXPECT_EQ(json::parse(read_text(packed(".mivra-pull.json"))), old_state);

    const size_t core_requests = file_requests("core.gguf").size();
    const child_result done = pull({"o/m", pack().string()});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "  core.gguf              checking 0.3 MB downloaded earlier...\n"));
    // The staged core.gguf is verified again and used without any new request.
    EXPECT_EQ(file_requests("core.gguf").size(), core_requests) << "the verified part file is used as it is";
    for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), files.at(name))) << name;
    // After success, the state file matches the new files exactly.
    EXPECT_EQ(read_text(packed(".mivra-pull.json")), state_of(files, pack_files, "o/m@main").dump(2));
    EXPECT_EQ(pack_names().size(), 5u) << "no part file is left";
}

// Bytes left by an earlier run that fail the digest once the file is complete (the Hub replaced the file since, or
// they were damaged) are deleted and fail the file, with nothing else fetched in that run: a staged file of an update
// (the pack stays the old one, whole) as well as a part file of a first download. The next pull fetches the file
// from its first byte.
TEST_F(PullHub, ResumedBytesThatFailTheDigestAreDeletedAndTheNextPullStartsAfresh) {
    // True when, from index since onward, exactly one request for the file went to resolve and no
    // request carried a range, so the file was fetched once from its first byte.
    const auto fresh_download = [this](const std::string& name, size_t since) {
        const std::vector<json> seen = file_requests(name);
        size_t downloads = 0;
        for (size_t i = since; i < seen.size(); ++i) {
            downloads += seen[i]["where"] == "resolve";
            EXPECT_EQ(seen[i]["range"], "") << seen[i].dump();
        }
        return downloads == 1;
    };
    const std::string failed_tail = "); the partial file was deleted, run mivra pull again\n";

    // An update whose staged core.gguf is complete, but no longer the Hub's.
    auto files = standard_pack();
    put_all("o/m", files);
    ASSERT_EQ(pull({"o/m", pack().string()}).exit_code, 0);
    const auto old_files = files;
    files["core.gguf"] = pattern_bytes(300000, 11);
    files["experts.bin"] = pattern_bytes((10 << 20) + 4096, 12);
    put_all("o/m", files);
    ASSERT_EQ(pull({"o/m", pack().string()}, "corrupt=experts.bin").exit_code, 1);
    ASSERT_TRUE(holds(packed(".mivra-update/core.gguf.part"), files.at("core.gguf")));
    const std::string staged = files.at("core.gguf");
    // The Hub changes core.gguf again, so the staged copy is complete but no longer matches the
    // Hub's digest.
    files["core.gguf"] = pattern_bytes(300000, 13);
    put_all("o/m", files);
    size_t core_requests = file_requests("core.gguf").size();
    const size_t expert_requests = file_requests("experts.bin").size();
    child_result r = pull({"o/m", pack().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "  core.gguf              checking 0.3 MB downloaded earlier...\n")) << r.err;
    EXPECT_TRUE(ends_with(r.err, "\nerror: core.gguf: checksum mismatch (got " + hub_id("core.gguf", staged) +
                                     ", expected " + hub_id("core.gguf", files.at("core.gguf")) + failed_tail))
        << r.err;
    // The failed digest ends the run, with no new request for core.gguf or experts.bin.
    EXPECT_EQ(file_requests("core.gguf").size(), core_requests);
    EXPECT_EQ(file_requests("experts.bin").size(), expert_requests);
    // The staged file is deleted, so the next pull cannot reuse it.
    EXPECT_FALSE(fs::exists(packed(".mivra-update/core.gguf.part")));
    for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), old_files.at(name))) << name;
    core_requests = file_requests("core.gguf").size();
    r = pull({"o/m", pack().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fresh_download("core.gguf", core_requests));
    for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), files.at(name))) << name;
    EXPECT_EQ(pack_names().size(), 5u) << "no part file is left";

    // A first download whose part file holds a megabyte of other bytes: they are continued, then fail the digest.
    fs::remove_all(pack());
    fs::create_directories(pack());
    const std::string wrong = pattern_bytes(1 << 20, 14);
    write_text(packed("experts.bin.part"), wrong);
    const size_t before = file_requests("experts.bin").size();
    r = pull({"o/m", pack().string()});
    EXPECT_EQ(r.exit_code, 1);
    // The reported digest covers the wrong first MiB followed by the real tail from byte 1048576.
    const std::string got = wrong + files.at("experts.bin").substr(1 << 20);
    EXPECT_TRUE(ends_with(r.err, "\nerror: experts.bin: checksum mismatch (got " + hub_id("experts.bin", got) +
                                     ", expected " + hub_id("experts.bin", files.at("experts.bin")) + failed_tail))
        << r.err;
    const std::vector<json> seen = file_requests("experts.bin");
    ASSERT_EQ(seen.size(), before + 2) << "one ranged request and its redirect";
    EXPECT_EQ(seen.back()["range"], "bytes=1048576-");
    EXPECT_FALSE(fs::exists(packed("experts.bin.part")));
    EXPECT_FALSE(fs::exists(packed("experts.bin")));
    const size_t expert_before = file_requests("experts.bin").size();
    r = pull({"o/m", pack().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fresh_download("experts.bin", expert_before));
    EXPECT_TRUE(holds(packed("experts.bin"), files.at("experts.bin")));
}

// The update folder is the pack's own: a symbolic link planted at its name (to a folder with files of its own), or a
// file there, is removed, never followed, and the update stages its files in a folder of its own.
TEST_F(PullHub, TheUpdateFolderIsNeverALink) {
    const fs::path elsewhere = tmp / "elsewhere";
    // Runs once with a directory symlink at .mivra-update and once with a regular file at that
    // name.
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        fs::remove_all(pack());
        fs::remove_all(elsewhere);
        auto files = standard_pack();
        put_all("o/m", files);
        ASSERT_EQ(pull({"o/m", pack().string()}).exit_code, 0);
        fs::create_directories(elsewhere);
        const std::string planted = pattern_bytes(300000, 21);
        write_text(elsewhere / "core.gguf.part", planted);
        write_text(elsewhere / "keep.txt", "keep");
        if (link) {
            // elsewhere holds a core.gguf.part of the right size but other content; following the
            // link would find it as staged bytes.
            fs::create_directory_symlink(elsewhere, packed(".mivra-update"));
        } else {
            write_text(packed(".mivra-update"), "not a folder");
        }

        // A new core.gguf on the Hub makes this pull an update that needs the update folder.
        files["core.gguf"] = pattern_bytes(300000, 22);
        put_all("o/m", files);
        const child_result r = pull({"o/m", pack().string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const std::string& name : pack_files) EXPECT_TRUE(holds(packed(name), files.at(name))) << name;
        EXPECT_EQ(pack_names().size(), 5u) << "neither the link, nor the file, nor the update folder is left";
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(elsewhere)) kept.push_back(e.path().filename().string());
        std::sort(kept.begin(), kept.end());
        // elsewhere keeps both of its files unchanged, because the link was removed, not followed.
        EXPECT_EQ(kept, (std::vector<std::string>{"core.gguf.part", "keep.txt"}));
        EXPECT_TRUE(holds(elsewhere / "core.gguf.part", planted));
    }
}

TEST_F(PullHub, CopyMadeByHandIsCheckedOnceAndRecorded) {
    const auto files = standard_pack();
    put_all("o/m", files);
    fs::create_directories(pack());
    // Correct copies of three files, placed without any state file.
    for (const std::string name : {"README.md", "manifest.json", "core.gguf"}) write_text(packed(name), files.at(name));
    write_text(packed("experts.bin"), pattern_bytes(10 << 20, 7)); // right size, wrong content

    const child_result r = pull({"o/m", pack().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "  experts.bin            a newer version is on the Hub\n")) << r.err;
    // Only experts.bin, 10485760 bytes shown as 10.5 MB, is fetched again.
    EXPECT_TRUE(contains(r.err, "downloading o/m: 1 of 4 files, 10.5 MB to download ("));
    for (const std::string name : {"README.md", "manifest.json", "core.gguf"}) {
        EXPECT_TRUE(file_requests(name).empty()) << name;
    }
    EXPECT_TRUE(holds(packed("experts.bin"), files.at("experts.bin")));
    // The copies made by hand are recorded as if they had been pulled.
    EXPECT_EQ(read_text(packed(".mivra-pull.json")), state_of(files, pack_files, "o/m@main").dump(2));
}

TEST_F(PullHub, NamesThatAreNoPlainFileNamesAreSkipped) {
    const std::string manifest = "{}";
    put("o/m", "main", "manifest.json", manifest);
    json listing = {{{"type", "file"}, {"path", "manifest.json"}, {"size", 2}, {"oid", git_blob_id(manifest)}}};
    // Names that point at the folder or its parent, or that clash with part, temporary or state
    // files.
    for (const char* odd : {"..", ".", "x.part", "y.tmp", ".mivra-pull.json"}) {
        listing.push_back({{"type", "file"}, {"path", odd}, {"size", 1}, {"oid", git_blob_id("x")}});
    }
    put_listing("o/m", listing);

    const child_result r = pull({"o/m", pack().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* odd : {"..", ".", "x.part", "y.tmp", ".mivra-pull.json"}) {
        EXPECT_TRUE(contains(r.err, std::string("note: o/m lists a file named \"") + odd +
                                        "\", which is not a plain file name; skipped\n"))
            << odd;
    }
    EXPECT_TRUE(contains(r.err, "downloading o/m: 1 of 1 files, "));
    // Only the manifest and the state file exist, so none of the skipped names was written.
    EXPECT_EQ(pack_names(), (std::vector<std::string>{".mivra-pull.json", "manifest.json"}));
}

TEST_F(PullHub, LauncherEvents) {
    put_all("o/m", standard_pack());
    const std::string dir = pack().string();

    // The driver's start command reports to stdout as JSON lines for a launcher, while stderr gets
    // the text log.
    const child_result r = run(driver_program, {"start", "o/m", dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> events = json_lines(r.out);
    ASSERT_GE(events.size(), 2u + pack_files.size());
    // The first event announces the file count and total bytes; the last is the result, with code
    // 0 and an empty error.
    EXPECT_EQ(events.front(), json({{"type", "download"}, {"files", 4}, {"need", pack_bytes}}));
    EXPECT_EQ(events.back(), json({{"type", "result"}, {"code", 0}, {"error", ""}}));
    std::map<std::string, json> last_of_file;
    uint64_t all_done = 0;
    // Between the first and last events there are only progress events: all_total stays at the
    // pack size and all_done never decreases.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        const json& e = events[i];
        ASSERT_EQ(e["type"], "progress") << e.dump();
        EXPECT_EQ(e["all_total"], pack_bytes);
        EXPECT_GE(e["all_done"].get<uint64_t>(), all_done);
        all_done = e["all_done"];
        last_of_file[e["file"]] = e;
    }
    EXPECT_EQ(all_done, pack_bytes);
    ASSERT_EQ(last_of_file.size(), pack_files.size());
    // The last progress event of each file shows it complete.
    for (const auto& [name, e] : last_of_file) EXPECT_EQ(e["done"], e["total"]) << name;
    EXPECT_TRUE(ends_with(r.err, "download complete\n")) << r.err;
    // This flow omits the "Start it with" hint of mivra pull.
    EXPECT_FALSE(contains(r.err, "Start it with"));

    const child_result again = run(driver_program, {"start", "o/m", dir});
    EXPECT_EQ(again.exit_code, 0);
    // An up-to-date pack yields the result line alone; dump writes the keys in sorted order.
    EXPECT_EQ(again.out, "{\"code\":0,\"error\":\"\",\"type\":\"result\"}\n");
    EXPECT_EQ(again.err, "o/m is up to date (10.8 MB)\n");

    const std::string refused = "HTTP 401: no such repo, or it is private/gated (then set HF_TOKEN to a Hugging Face "
                                "access token)";
    const child_result failed = run(driver_program, {"start", "o/m", dir}, "status=401");
    EXPECT_EQ(failed.exit_code, 1);
    // On failure, the single result event carries code 1 and the same error text that stderr gets.
    EXPECT_EQ(json_lines(failed.out), std::vector<json>({{{"type", "result"}, {"code", 1}, {"error", refused}}}));
    EXPECT_EQ(failed.err, "\nerror: " + refused + "\n");
}

TEST_F(PullHub, TokenGoesToTheHubOnly) {
    auto files = standard_pack();
    // Only the manifest and core.gguf, so there is exactly one CDN request.
    put_all("o/m", {{"manifest.json", files["manifest.json"]}, {"core.gguf", files["core.gguf"]}});

    const child_result r = pull({"o/m", pack().string()}, "-", {"HF_TOKEN=secret"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> seen = requests();
    // The listing, the manifest's resolve request, and core.gguf's resolve and CDN requests.
    ASSERT_EQ(seen.size(), 4u);
    for (const json& request : seen) {
        // The bearer token goes to the Hub host for the listing and resolve requests, and never to
        // the CDN host.
        EXPECT_EQ(request["auth"], request["where"] == "cdn" ? "" : "Bearer secret") << request.dump();
    }
}
