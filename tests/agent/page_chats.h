// Chats as the built-in chat page saves them, for tests that write many or large ones straight into a chat store
// folder (as the store leaves a saved chat: the posted text as it is, in <id>.json).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The text of a chat of the page, members in the page's order: a short question and its answer, then questions with
// an attached text file of 40000 characters and a picture's thumbnail, each answered, until the text is at least
// `bytes` long. Its texts hold quotes, backslashes, line breaks, braces and brackets, and characters of two, three
// and four UTF-8 bytes.
inline std::string page_chat_text(const std::string& id, const std::string& title, double updated, size_t bytes) {
    using ordered = nlohmann::ordered_json;
    const std::string mixed = "A line with \"quotes\", a back\\slash, {braces} and [brackets], caf\xc3\xa9, "
                              "\xe4\xb8\xad\xe6\x96\x87, \xf0\x9f\x98\x80.\n";
    const ordered question = {{"role", "user"}, {"content", "Question of " + title + ": " + mixed}};
    const ordered reply = {{"role", "assistant"},
                           {"model", "qwen3moe"},
                           {"content", "The answer to " + title + ": " + mixed},
                           {"stats", "41.20 tok/s - 3.4 s"}};
    std::string text = R"({"id":)" + ordered(id).dump() + R"(,"title":)" + ordered(title).dump() +
                       R"(,"messages":[)" + question.dump() + "," + reply.dump();
    if (text.size() < bytes) {
        const std::string line = mixed + "Plain words of a long text file to read through. ";
        std::string file_text;
        while (file_text.size() + line.size() <= 40000) file_text += line;
        std::string thumb = "data:image/jpeg;base64,";
        while (thumb.size() < 60000) thumb += "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHR";
        const ordered files = {{{"name", "notes.txt"}, {"size", 40000}, {"video", false}, {"kind", "text"},
                                {"note", ""}, {"info", ""}, {"text", file_text}, {"cut", 0}},
                               {{"name", "photo.jpg"}, {"size", 2400000}, {"video", false}, {"thumb", thumb},
                                {"kind", "image"}, {"note", ""}, {"info", "4000x3000"}, {"text", "A photo."},
                                {"cut", 0}}};
        ordered attached = question;
        attached["files"] = files;
        const std::string pair = "," + attached.dump() + "," + reply.dump();
        while (text.size() < bytes) text += pair;
    }
    return text + R"(],"model":"qwen3moe","updated":)" + ordered(updated).dump() + "}";
}

// The length of a browser's string of the UTF-8 `text`: its UTF-16 code units.
inline size_t utf16_length(std::string_view text) {
    size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // each character's first byte
        if (byte >= 0xF0) ++units;           // beyond the first plane: a surrogate pair
    }
    return units;
}
