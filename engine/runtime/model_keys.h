// Reading a loaded model's metadata keys through libllama. Pure functions; safe from any thread.
#pragma once

#include <string>

struct llama_model;

// A model's string key (at most 255 bytes of it), or `absent` when it has none.
std::string model_key(const llama_model* model, const char* key, const char* absent = "");
