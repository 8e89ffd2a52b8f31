// Reading text as libllama's tokenizer decodes it: code points of UTF-8 where a sequence is well formed, each other
// byte one code point of its own (read as U+FFFD), and the tokenizer's white space; and the probe texts that measure
// it. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the code point at text[i] as the tokenizer decodes it: a sequence whose lead byte announces its
// length and whose continuation bytes are all there, else one byte.
inline size_t tokenizer_unit_length(std::string_view text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // 0x80..0xBF continue a sequence and 0xF8..0xFF start none: such a byte stands alone.
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    if (length == 1 || i + length > text.size()) return 1;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return length;
}

// The code point of the `length` bytes at text[i] (tokenizer_unit_length); U+FFFD for a byte that stands alone.
inline uint32_t tokenizer_code_point(std::string_view text, size_t i, size_t length) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (length == 1) return lead < 0x80 ? lead : 0xFFFD;
    uint32_t cp = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    return cp;
}

// The tokenizer's white space (its unicode_set_whitespace).
inline bool is_tokenizer_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code points of `text` as the tokenizer counts them.
inline size_t tokenizer_code_point_count(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i += tokenizer_unit_length(text, i)) ++n;
    return n;
}

// `unit` repeated into `code_points` code points at the least: a probe text of one kind of run.
inline std::string repeated_into_run(std::string_view unit, size_t code_points) {
    const size_t per_unit = std::max<size_t>(tokenizer_code_point_count(unit), 1);
    std::string text;
    text.reserve(unit.size() * (code_points / per_unit + 1));
    for (size_t n = 0; n < code_points; n += per_unit) text += unit;
    return text;
}
