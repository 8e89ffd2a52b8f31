// Parsed copies of the model's chat templates, so that prompts render on several threads at once. The chat
// library's template engine changes a parsed template while it renders it (a filter block moves its filter out and
// back), so one parsed set serves one rendering at a time; the pool parses another set from the model whenever every
// set is busy, up to a limit, and otherwise lends a free one. The template's capabilities, which rendering a test
// conversation tells, are found once.
//
// Threads and locking: `mutex_` guards the list of sets and which are lent; `cv_` wakes a borrower when a set comes
// back. A lent set is used by its borrower's thread alone. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat.h"

struct llama_model;

class chat_template_pool {
public:
    // `first` is the engine's own set (not owned; it must outlive the pool and be used only through the pool from
    // now on); further sets are parsed from `model` as common_chat_templates_init parsed `first`. Renders the
    // template once to learn its capabilities: throws the chat library's error when it cannot.
    chat_template_pool(const llama_model* model, const common_chat_templates* first, size_t max_sets);
    chat_template_pool(const chat_template_pool&) = delete;
    chat_template_pool& operator=(const chat_template_pool&) = delete;

    // A set lent to one thread until the lease goes.
    class lease {
    public:
        lease(lease&& other) noexcept;
        lease& operator=(lease&&) = delete;
        ~lease();
        const common_chat_templates* get() const { return set_; }

    private:
        friend class chat_template_pool;
        lease(const chat_template_pool* pool, const common_chat_templates* set) : pool_(pool), set_(set) {}
        const chat_template_pool* pool_;
        const common_chat_templates* set_;
    };

    // A free set; parses a new one when none is free and fewer than the limit exist, else waits for one. Throws the
    // chat library's error when a new set cannot be parsed.
    lease borrow() const;

    // Whether the template knows enable_thinking (common_chat_templates_support_enable_thinking).
    bool supports_thinking() const { return supports_thinking_; }
    // common_chat_templates_get_caps of the template.
    const std::map<std::string, bool>& caps() const { return caps_; }
    // Sets parsed so far, the engine's own included.
    size_t sets() const;

private:
    void give_back(const common_chat_templates* set) const;

    const llama_model* model_;
    const size_t max_sets_;
    bool supports_thinking_ = false;
    std::map<std::string, bool> caps_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<common_chat_templates_ptr> owned_;  // [mutex_] sets parsed by the pool
    mutable std::vector<const common_chat_templates*> free_;  // [mutex_] sets not lent
    mutable size_t count_ = 1;                                // [mutex_] sets made or being made
};
