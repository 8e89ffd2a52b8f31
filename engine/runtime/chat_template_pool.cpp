/*
 * Lends parsed template sets to one borrower at a time: borrow() takes a free set or, while fewer
 * than max_sets_ exist, parses a new one outside the lock, and the lease's destructor hands it
 * back through give_back(). count_ counts sets made or being made, so borrowers parsing at once
 * never exceed the limit.
 */
#include "engine/runtime/chat_template_pool.h"

#include <utility>

chat_template_pool::chat_template_pool(const llama_model* model, const common_chat_templates* first,
                                       size_t max_sets)
    : model_(model), max_sets_(max_sets < 1 ? 1 : max_sets) {
    caps_ = common_chat_templates_get_caps(first);
    supports_thinking_ = common_chat_templates_support_enable_thinking(first);
    free_.push_back(first);
}

chat_template_pool::lease::lease(lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), set_(std::exchange(other.set_, nullptr)) {}

chat_template_pool::lease::~lease() {
    if (pool_ != nullptr) pool_->give_back(set_);
}

chat_template_pool::lease chat_template_pool::borrow() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !free_.empty() || count_ < max_sets_; });
    if (!free_.empty()) {
        const common_chat_templates* set = free_.back();
        free_.pop_back();
        return lease(this, set);
    }
    // Parsing takes a while (the library renders test conversations): others borrow meanwhile.
    ++count_;
    lock.unlock();
    common_chat_templates_ptr set;
    try {
        set = common_chat_templates_init(model_, "", "", "");
    } catch (...) {
        // A failed parse gives up its reserved place and wakes one waiter, which may then parse in
        // its stead.
        lock.lock();
        --count_;
        cv_.notify_one();
        throw;
    }
    const common_chat_templates* made = set.get();
    lock.lock();
    owned_.push_back(std::move(set));
    return lease(this, made);
}

void chat_template_pool::give_back(const common_chat_templates* set) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(set);
    }
    cv_.notify_one();
}

size_t chat_template_pool::sets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The engine's own set is not in owned_, hence the added one.
    return owned_.size() + 1;
}
