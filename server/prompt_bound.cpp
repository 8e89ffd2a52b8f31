#include "server/prompt_bound.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Working memory per byte of messages and tools, and the part that does not grow with them.
constexpr size_t working_bytes_per_text_byte = 256;
constexpr size_t working_bytes_base = size_t{1} << 20;

}  // namespace

size_t prompt_text_bytes(const nlohmann::ordered_json& body) {
    using json = nlohmann::ordered_json;
    if (!body.is_object()) return 0;
    std::vector<const json*> pending;
    for (const char* key : {"messages", "tools"}) {
        if (const auto it = body.find(key); it != body.end()) pending.push_back(&*it);
    }
    size_t bytes = 0;
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        if (value.is_string()) {
            bytes += value.get_ref<const std::string&>().size();
        } else if (value.is_object()) {
            bytes += 1;
            for (auto it = value.begin(); it != value.end(); ++it) {
                bytes += it.key().size() + 1;  // the name, and its colon
                pending.push_back(&it.value());
            }
        } else if (value.is_array()) {
            bytes += 1;
            for (const json& element : value) pending.push_back(&element);
        } else {
            bytes += 1;
        }
    }
    return bytes;
}

bool is_prompt_member(const std::string& name) {
    return name == "messages" || name == "tools" || name == "system";
}

void check_prompt_can_fit(size_t text_bytes, const prompt_room& room) {
    const size_t longest = room.longest_token_bytes == 0 ? 1 : room.longest_token_bytes;
    const size_t fewest_tokens = (text_bytes + longest - 1) / longest;
    if (room.n_ctx > 0 && fewest_tokens < size_t(room.n_ctx)) return;
    throw std::runtime_error("prompt is " + std::to_string(fewest_tokens) + " tokens, the context is " +
                             std::to_string(room.n_ctx) + " (mivra serve -c)");
}

size_t prompt_working_bytes(size_t text_bytes) {
    return working_bytes_base + text_bytes * working_bytes_per_text_byte;
}

size_t prompt_reading_bytes(size_t body_bytes, const prompt_room& room) {
    const size_t most_text = std::max<size_t>(room.longest_token_bytes, 1) * size_t(std::max(room.n_ctx, 0));
    return prompt_working_bytes(std::min(body_bytes, most_text));
}
