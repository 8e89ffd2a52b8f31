// A real vocabulary of the pinned llama.cpp tree (vocabulary only, no weights; qwen2 unless another file of its
// models folder is named) and its chat templates, for tests of the chat and generation layers that need real tokens
// but no model.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "chat.h"
#include "llama.h"

struct test_vocab {
    llama_model* model = nullptr;
    const llama_vocab* vocab = nullptr;

    // `path`: a vocabulary file; a name without a folder is one of the pinned tree's models folder.
    explicit test_vocab(const std::string& path = "ggml-vocab-qwen2.gguf") {
        llama_backend_init();
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_model_params p = llama_model_default_params();
        p.vocab_only = true;
        const std::string file =
            path.find('/') == std::string::npos ? std::string(MIVRA_LLAMA_MODELS_DIR "/") + path : path;
        model = llama_model_load_from_file(file.c_str(), p);
        if (!model) throw std::runtime_error("cannot load the test vocabulary " + file);
        vocab = llama_model_get_vocab(model);
    }
    ~test_vocab() { llama_model_free(model); }
    test_vocab(const test_vocab&) = delete;
    test_vocab& operator=(const test_vocab&) = delete;

    // The template set of one of the pinned tree's template files (e.g. "Qwen-Qwen3-0.6B.jinja").
    common_chat_templates_ptr templates(const std::string& file) const {
        std::ifstream in(std::string(MIVRA_LLAMA_MODELS_DIR "/templates/") + file);
        if (!in) throw std::runtime_error("missing template " + file);
        std::stringstream text;
        text << in.rdbuf();
        return common_chat_templates_init(model, text.str());
    }
};
