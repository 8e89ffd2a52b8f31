/*
 * Looks up one string value in a loaded model's metadata through libllama, returning the given
 * fallback when the key is missing.
 */
#include "engine/runtime/model_keys.h"

#include <algorithm>
#include <cstdint>

#include "llama.h"

std::string model_key(const llama_model* model, const char* key, const char* absent) {
    char value[256];
    const int32_t n = llama_model_meta_val_str(model, key, value, sizeof value);
    // A negative n means no such key; a longer value is cut to the 255 bytes that fit before the
    // terminator.
    return n < 0 ? absent : std::string(value, std::min<size_t>(size_t(n), sizeof value - 1));
}
