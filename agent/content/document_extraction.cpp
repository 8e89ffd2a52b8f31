/*
 * Turns a file into JSON text for a language model. document_kind maps a lower-cased extension to
 * a kind. extract_document_text reads kindless files directly, refuses the "old" kind, and sends
 * every other kind to the embedded Python script: it installs the script in the tmp folder, runs
 * it as a child process, then reads and deletes the JSON file the script wrote.
 * extract_posted_document stores a posted body in its own private subfolder, extracts it the same
 * way, and always removes that subfolder. read_document_page cuts a result's text into pages. The
 * only shared state is install_script's set of folders already written, guarded by a mutex.
 */
#include "agent/content/document_extraction.h"

#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "agent/content/extraction_script.h"
#include "agent/http/upload_names.h"
#include "common/file_reading.h"
#include "common/text_encoding.h"
#include "common/text_matching.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_files.h"

namespace fs = std::filesystem;

namespace {

// Cap on bytes read from a file read directly.
constexpr size_t max_text_bytes = 400000;
// Only this many leading bytes are checked for NUL, so a NUL further in passes through as text.
constexpr size_t binary_probe_bytes = 8000;
constexpr size_t output_message_bytes = 600;
// Page size in bytes, not characters: offset 45000 gives bytes 45000 to 64999.
constexpr size_t page_bytes = 20000;
constexpr const char* python_program = "/usr/bin/python3";
constexpr const char* script_name = "extract.py";

// Keys are lower-case with the leading dot, so callers must lower-case an extension before lookup,
// as document_kind does.
const std::unordered_map<std::string, std::string>& document_kinds() {
    static const std::unordered_map<std::string, std::string> kinds = {
        {".docx", "docx"}, {".docm", "docx"}, {".pptx", "pptx"}, {".pptm", "pptx"},
        {".xlsx", "xlsx"}, {".xlsm", "xlsx"}, {".odt", "odt"},   {".ods", "ods"},
        {".odp", "odp"},   {".pdf", "pdf"},   {".png", "image"}, {".jpg", "image"},
        {".jpeg", "image"}, {".gif", "image"}, {".bmp", "image"}, {".tif", "image"},
        {".tiff", "image"}, {".webp", "image"}, {".heic", "image"}, {".ico", "image"},
        {".mp4", "media"}, {".mov", "media"}, {".mkv", "media"}, {".avi", "media"},
        {".wmv", "media"}, {".webm", "media"}, {".m4v", "media"}, {".mp3", "media"},
        {".wav", "media"}, {".m4a", "media"}, {".flac", "media"}, {".ogg", "media"},
        {".doc", "old"},   {".xls", "old"},   {".ppt", "old"},
    };
    return kinds;
}

// Names each run's files so that concurrent runs in one tmp folder use different paths.
std::string new_run_id() { return random_hex_id().substr(0, 12); }

// Our own work folders are for the user's eyes only (mode 0700). Throws the file system error of
// "create_directories".
void make_private_folder(const fs::path& folder) {
    std::error_code error;
    if (!create_private_folders(folder, error)) throw fs::filesystem_error("create_directories", folder, error);
}

// Puts the script into the tmp folder once per process and folder, and again whenever it has gone missing or
// differs in size. It is written under a unique name and renamed into place, so a run that starts meanwhile (in this
// process or another one) reads either the old whole file or the new one, never a half-written script.
fs::path install_script(const fs::path& tmp_folder) {
    static std::mutex mutex;
    static std::set<fs::path> written;  // [mutex]
    const std::string_view text = extraction_script();
    const fs::path script = tmp_folder / script_name;
    std::lock_guard<std::mutex> lock(mutex);
    // A folder already written is reused only while the file size matches the embedded text. A
    // size that differs sends the script through a rewrite again.
    if (written.count(tmp_folder) && file_size(script.string()) == int64_t(text.size())) return script;
    const fs::path staging = tmp_folder / (std::string(script_name) + "." + new_run_id() + ".tmp");
    std::error_code error;
    file_descriptor out = create_private_file(staging, error);
    bool ok = out.valid() && write_all(out.get(), text.data(), text.size());
    // close runs even after a failed write, and a failed close also counts as failure, so a script
    // that may not be fully flushed is never renamed into place.
    ok = out.close() && ok;
    if (ok) fs::rename(staging, script, error);
    if (!ok || error) {
        // The staging file is removed on any failure. The error code is reused here, so the thrown
        // message stays generic.
        fs::remove(staging, error);
        throw std::runtime_error("cannot write " + script.string());
    }
    // The folder is recorded only after success, so a failed install is retried on the next call.
    written.insert(tmp_folder);
    return script;
}

// Runs the script on one document; returns the run's console output (stdout and stderr in write order).
std::string run_script(const fs::path& script, const fs::path& file, const std::string& kind, const fs::path& out,
                       const extraction_limits& limits) {
    child_spec spec;
    // An argument list, never a command line: no name can be read as code.
    spec.argv = {python_program, "-I", script.string(), fs::absolute(file).string(), kind, out.string()};
    spec.env = current_environment();
    spec.out = child_stream::pipe();
    // stderr shares stdout's pipe, so the returned output keeps the order in which the two were
    // written.
    spec.err = child_stream::same_as_stdout();
    spec.parent_death_signal = SIGKILL;
    spec.address_space_limit = limits.address_space_bytes;
    child_run_options options;
    options.time_limit = limits.time_limit;
    options.keep_max = 64 * 1024;  // only the ends of the output reach the message
    options.keep_after_trim = 32 * 1024;
    try {
        return run_to_end(spec, options).out;
    } catch (const child_start_error&) {
        throw std::runtime_error("cannot start Python");
    }
}

nlohmann::json read_directly(const fs::path& file, const fs::path& within) {
    // An empty `within` means a plain read; otherwise the read is confined beneath that folder.
    std::string text = within.empty() ? read_file_text(file, max_text_bytes)
                                      : read_file_text_within(within, file, max_text_bytes);
    if (contains_nul(std::string_view(text).substr(0, binary_probe_bytes)))
        throw std::runtime_error("this is a binary file Mivra can't turn into text");
    return nlohmann::json{{"kind", "text"}, {"text", std::move(text)}};
}

nlohmann::json extract_with_script(const fs::path& file, const std::string& kind, const fs::path& tmp_folder,
                                   const extraction_limits& limits) {
    make_private_folder(tmp_folder);
    const fs::path script = install_script(tmp_folder);
    const std::string id = new_run_id();
    const fs::path out = tmp_folder / (id + ".json");
    const fs::path pages = tmp_folder / (id + ".pages");

    std::string output;
    // If the run cannot start or throws, its output file is removed before the error is passed on.
    try {
        output = run_script(script, file, kind, out, limits);
    } catch (...) {
        std::error_code ignored;
        fs::remove(out, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(pages, ignored);  // left behind only by a run stopped on the way

    std::string text;
    bool read = false;
    // A missing or unreadable output is caught here so that the output file is still removed
    // before the console output is reported.
    try {
        text = read_file_text(out);
        read = true;
    } catch (const std::runtime_error&) {
    }
    fs::remove(out, ignored);
    if (!read) throw std::runtime_error("could not read the file: " + cut_middle(output, output_message_bytes));

    std::string_view json_text(text);
    if (json_text.size() >= 3 && json_text.substr(0, 3) == "\xEF\xBB\xBF") json_text.remove_prefix(3);
    nlohmann::json result = nlohmann::json::parse(json_text);
    // A result that is not an object, or whose "error" is not a string, is returned unchanged.
    if (result.is_object()) {
        auto error = result.find("error");
        if (error != result.end() && error->is_string()) throw std::runtime_error(error->get<std::string>());
    }
    return result;
}

}  // namespace

std::string document_kind(const fs::path& path) {
    std::string extension = path.extension().string();
    // Only ASCII letters are folded: "scan.PDF" becomes ".pdf". std::filesystem gives a name like
    // ".pdf" an empty extension, so such a file is read directly.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto found = document_kinds().find(extension);
    return found == document_kinds().end() ? std::string() : found->second;
}

nlohmann::json extract_document_text(const fs::path& file, const fs::path& tmp_folder,
                                     const extraction_limits& limits, const fs::path& within) {
    std::error_code error;
    // status follows links and its error is swallowed, so a missing file and an inaccessible one
    // both report "no such file".
    if (!fs::is_regular_file(fs::status(file, error))) throw std::runtime_error("no such file: " + file.string());
    const std::string kind = document_kind(file);
    // `within` is used only for direct reads; script extraction ignores it.
    if (kind.empty()) return read_directly(file, within);
    if (kind == "old")
        throw std::runtime_error("old Office format (" + file.extension().string() +
                                 "): open it in Word / Excel / PowerPoint and save it as .docx / .xlsx / .pptx");
    return extract_with_script(file, kind, tmp_folder, limits);
}

std::string clean_posted_name(std::string_view name) { return clean_upload_name(name); }

nlohmann::json extract_posted_document(std::string_view name, std::string_view body, const fs::path& tmp_folder,
                                       const extraction_limits& limits) {
    // A fresh subfolder per post keeps two posts with the same name from colliding.
    const fs::path folder = tmp_folder / new_run_id();
    make_private_folder(folder);
    // The destructor removes the subfolder on every exit, including throws from writing or
    // extraction. The reference stays valid because `folder` is declared before the guard.
    struct remove_folder {
        const fs::path& folder;
        ~remove_folder() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{folder};

    // The cleaned name has no path separators, and "." or ".." becomes "file", so the stored file
    // stays inside the subfolder.
    const fs::path file = folder / clean_posted_name(name);
    std::error_code error;
    file_descriptor out = create_private_file(file, error);
    bool written = out.valid() && write_all(out.get(), body.data(), body.size());
    written = out.close() && written;
    if (!written) throw std::runtime_error("cannot write " + file.string());

    nlohmann::json result = extract_document_text(file, tmp_folder, limits);
    // The result carries the cleaned name, which may differ from the posted one.
    result["name"] = file.filename().string();
    return result;
}

nlohmann::json read_document_page(nlohmann::json document, int64_t offset, const std::string& path) {
    std::string text;
    if (document.is_object()) {
        auto found = document.find("text");
        if (found != document.end() && found->is_string()) text = found->get<std::string>();
    }
    const size_t length = text.size();
    // A negative offset is treated as 0.
    const size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
    document["total_characters"] = length;
    // An empty text never throws and gives an empty page for any offset. A non-empty text throws
    // once start reaches its length, e.g. offset 50000 on a 50000-byte text.
    if (start >= length && length != 0)
        throw std::runtime_error("offset is past the end (" + std::to_string(length) + " characters)");
    document["text"] = start < length ? text.substr(start, page_bytes) : std::string();
    // With a 50000-byte text, offset 0 adds "more" pointing to 20000, while offset 40000 returns
    // bytes 40000 to 49999 and adds no "more", since 60000 is not below 50000.
    if (start + page_bytes < length) document["more"] = "read again with offset " + std::to_string(start + page_bytes);
    document["path"] = path;
    return document;
}
