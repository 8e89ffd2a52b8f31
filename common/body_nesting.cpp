/*
 * Scans JSON text byte by byte, counting open brackets outside strings, and throws once the count
 * passes the limit.
 */
#include "common/body_nesting.h"

#include <stdexcept>
#include <string>

void throw_body_too_deep() {
    throw std::runtime_error("request body nested deeper than " + std::to_string(request_nesting_limit) + " levels");
}

void check_body_nesting(std::string_view text) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With the limit of 128, the 129th opening bracket still open throws.
            if (++depth > request_nesting_limit) throw_body_too_deep();
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}
