// read_file: numbered lines of one file.
#include "agent/tools/file_tools.h"
#include "agent/tools/project_paths.h"
#include "agent/tools/tool_arguments.h"
#include "common/file_reading.h"
#include "common/text_matching.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t max_read_bytes = 4194304;
constexpr size_t max_content_bytes = 24000;

}  // namespace

json read_file_tool(const json& arguments) {
    project_target target;
    {
        project_folder_lock lock;
        target = resolve_project_target(required_text(arguments, "path"));
    }
    const fs::path& path = target.path;
    if (target.led_out) throw std::runtime_error(link_leads_out("cannot read", target));
    // One byte past the limit tells whether the file goes on beyond what is read.
    std::error_code error;
    std::string text = read_file_text_within(target.boundary, path, max_read_bytes + 1, error);
    if (error) {
        // Within the project, a link met on the way that leads out was swapped in after the path was judged.
        if (target.inside && error == std::errc::cross_device_link) {
            throw std::runtime_error(link_leads_out("cannot read", target));
        }
        throw std::runtime_error("cannot read " + path.string());
    }
    const bool larger = text.size() > max_read_bytes;
    if (larger) text.resize(max_read_bytes);
    const int64_t offset = std::max<int64_t>(optional_integer(arguments, "offset", 1), 1);
    const int64_t limit = clamp_integer(optional_integer(arguments, "limit", 400), 1, 2000);

    std::string output;
    int64_t total = 0;
    int64_t taken = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++total;
        if (total >= offset && taken < limit) {
            output += std::to_string(total);
            output += '\t';
            output.append(text, start, end - start);
            output += '\n';
            ++taken;
        }
        start = end + 1;
    }

    json result = {{"path", path.string()}, {"content", cut_middle(output, max_content_bytes)}, {"total_lines", total}};
    std::string note;
    const int64_t last = offset - 1 + taken;
    if (last < total) note = "more lines after " + std::to_string(last) + "; read again with offset";
    if (larger) {
        // Whoever rewrites the file from what it read must know that its tail was never shown.
        if (!note.empty()) note += "; ";
        note += "the file is larger than 4 MiB and read_file reads only its first 4 MiB, which end in line " +
                std::to_string(total);
    }
    if (!note.empty()) result["note"] = note;
    return result;
}
