#include "engine/runtime/cache_sizing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/pack/model.h"
#include "engine/runtime/expert_cache.h"
#include "engine/runtime/lossy_modes.h"
#include "platform/free_memory.h"

namespace {

constexpr uint64_t mib = 1048576;
constexpr uint64_t headroom = 512 * mib;  // left to the system and the rest of the program
constexpr uint64_t min_slots = 16;
// The program beside the runner's buffers: code of the libraries, the vocabulary and its merges, chat templates,
// the CPU backend's work buffer and thread stacks.
constexpr uint64_t program_bytes = 96 * mib;

}  // namespace

namespace {

// Products of sizes that a user's -c and -np can make larger than any memory: they stop at UINT64_MAX.
uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t kv_cache_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel) {
    const uint64_t cells = (uint64_t(std::max(n_ctx, 0)) + 255) / 256 * 256;
    const uint64_t row = uint64_t(std::max(hp.head_dim, 0)) * uint64_t(std::max(hp.n_head_kv, 0)) * 2;  // F16
    return mul_sat(mul_sat(cells * row * 2, uint64_t(std::max(hp.n_layer, 0))), uint64_t(std::max(n_parallel, 1)));
}

namespace {

// Bytes per batch row of the largest graph of a step and of the runner's row buffers (see engine_working_bytes).
struct row_bytes {
    uint64_t graph = 0;
    uint64_t buffers = 0;
};

row_bytes working_row_bytes(const model_hparams& hp, int32_t n_ctx, bool separate_gate_up) {
    const uint64_t E = uint64_t(std::max(hp.n_embd, 0)), F = uint64_t(std::max(hp.n_ff_exp, 0));
    const uint64_t k = uint64_t(std::max(hp.n_expert_used, 0)), X = uint64_t(std::max(hp.n_expert, 0));
    const uint64_t hd = uint64_t(std::max(hp.head_dim, 0));
    const uint64_t q_cols = hd * uint64_t(std::max(hp.n_head, 0)), kv_cols = hd * uint64_t(std::max(hp.n_head_kv, 0));
    const uint64_t cells = (uint64_t(std::max(n_ctx, 0)) + 255) / 256 * 256;
    // Floats per batch row in the largest graph of a step, as the runner builds it (every node has memory of its
    // own), with about a quarter to spare: a layer's expert products (per routed entry: the gathered input, gate
    // and up outputs and biases, the activation, the down output), the weighted sum of the k outputs into the
    // residual stream (weighted in place), and the next layer's attention and routing (norms, Q/K/V with their
    // norms and RoPE, the attention output and projection, router logits, top k and weights), and the F16 mask of
    // the KV window in bytes; then the runner's row buffers (residual stream, MoE input, expert outputs, routes).
    const uint64_t products = k * (separate_gate_up ? 4 * E + 6 * F : 2 * E + 3 * F) + 4 * k;
    const uint64_t weighted_sum = k * E + 2 * E;
    const uint64_t attention = 10 * E + 6 * q_cols + 6 * kv_cols + 6 * X + 8 * k + 16;
    return {4 * (products + weighted_sum + attention) + 2 * 2 * cells, 4 * (E * (k + 2) + 2 * k + X)};
}

}  // namespace

uint64_t step_working_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                            bool separate_gate_up) {
    const uint64_t E = uint64_t(std::max(hp.n_embd, 0));
    const uint64_t cells = (uint64_t(std::max(n_ctx, 0)) + 255) / 256 * 256;
    const uint64_t slots = uint64_t(std::max(n_parallel, 1));
    const uint64_t rows = slots * std::min<uint64_t>(uint64_t(std::max(rows_per_slot, 1)), std::max<uint64_t>(cells, 1));
    const row_bytes per_row = working_row_bytes(hp, n_ctx, separate_gate_up);
    // The head's norm rows in graph memory and its logits, which the product writes straight into the runner's rows.
    const uint64_t head = mul_sat(slots, 4 * (3 * E + uint64_t(std::max(hp.n_vocab, 0))));
    return add_saturating(mul_sat(rows, per_row.graph + per_row.buffers), head);
}

uint64_t engine_working_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                              bool separate_gate_up) {
    return add_saturating(step_working_bytes(hp, n_ctx, n_parallel, rows_per_slot, separate_gate_up), program_bytes);
}

uint64_t engine_stack_bytes(int32_t n_threads, int32_t io_threads, uint64_t stack_bytes) {
    const uint64_t compute = uint64_t(std::max(n_threads, 1)) - 1;
    return mul_sat(uint64_t(std::max(io_threads, 0)) + 2 * compute + 3, stack_bytes);
}

uint64_t smallest_cache_reservation(uint64_t cache_mb, uint64_t expert_bytes, uint64_t n_experts) {
    // As the cache counts its reservation for a budget of cache_mb MiB, or of nothing.
    const uint64_t want = mul_sat(cache_mb, mib) / std::max<uint64_t>(expert_bytes, 1);
    const uint64_t slots = cache_mb != 0 && n_experts < want ? n_experts : std::max(min_slots, want);
    return mul_sat(slots, expert_bytes);
}

uint64_t free_ram_beside(uint64_t reserved) {
    const uint64_t room = address_space_room();
    const uint64_t left = room == UINT64_MAX ? UINT64_MAX : room > reserved ? room - reserved : 0;
    return std::min(free_ram_bytes(), left);
}

uint64_t prompt_graph_bytes(const model_hparams& hp, int32_t n_ctx, int32_t rows, bool separate_gate_up) {
    const uint64_t cells = (uint64_t(std::max(n_ctx, 0)) + 255) / 256 * 256;
    const uint64_t n = std::min<uint64_t>(uint64_t(std::max(rows, 1)), std::max<uint64_t>(cells, 1));
    return n * working_row_bytes(hp, n_ctx, separate_gate_up).graph;
}

cache_plan plan_expert_cache(uint64_t cache_mb, uint64_t free, uint64_t kv_bytes, uint64_t expert_bytes,
                             uint64_t n_experts, uint64_t address_room, uint64_t working_bytes) {
    cache_plan p;
    if (cache_mb != 0) {
        p.budget = mul_sat(cache_mb, mib);
    } else {
        const uint64_t keep = add_saturating(headroom, kv_bytes);
        p.budget = free > keep ? free - keep : 0;
        p.reserve = std::numeric_limits<uint64_t>::max();
        if (address_room != UINT64_MAX) {
            // Reserved address space counts against such a limit as memory does, and the KV cache, the working
            // memory of the steps and the program's own come out of the same room.
            const uint64_t others = add_saturating(keep, working_bytes);
            const uint64_t room = address_room > others ? address_room - others : 0;
            p.budget = std::min(p.budget, room);
            p.reserve = room;
        }
    }
    // As the cache counts them: the reservation covers every expert when it allows more, else at least 16.
    const uint64_t eb = std::max<uint64_t>(expert_bytes, 1);
    const uint64_t want_reserved = std::max(p.reserve, p.budget) / eb;
    const uint64_t reserved = n_experts < want_reserved ? n_experts : std::max(min_slots, want_reserved);
    const uint64_t want = p.budget / eb;
    p.n_slots = int64_t(std::min(reserved < want ? reserved : std::max(min_slots, want), reserved));
    p.warn = cache_mb == 0 && p.budget < uint64_t(p.n_slots) * expert_bytes;
    return p;
}

budget_step plan_budget_step(uint64_t resident, uint64_t free, uint64_t expert_bytes, int32_t n_slots) {
    budget_step s;
    const uint64_t sum = resident + free;
    s.budget = sum > headroom ? sum - headroom : 0;
    const int64_t wanted = int64_t(s.budget / std::max<uint64_t>(expert_bytes, 1));
    s.resize = std::llabs(wanted - int64_t(n_slots)) >= 16;
    return s;
}

void check_context_fits(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                        bool separate_gate_up, uint64_t free) {
    const uint64_t need = add_saturating(kv_cache_bytes(hp, n_ctx, n_parallel),
                                  engine_working_bytes(hp, n_ctx, n_parallel, rows_per_slot, separate_gate_up));
    if (need <= free) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "cannot allocate KV cache: -c %d and -np %d need %.0f MB of RAM (KV cache and working memory), "
                  "%.0f MB is free",
                  n_ctx, std::max(n_parallel, 1), std::ceil(double(need) / double(mib)), double(free) / double(mib));
    throw std::runtime_error(text);
}

std::unique_ptr<expert_cache> make_expert_cache(const model& m, const engine_options& options, uint64_t kv_bytes,
                                                uint64_t working_bytes) {
    const bool fixed = options.cache_mb != 0;
    const uint64_t free = fixed ? 0 : free_ram_bytes();
    // Only the budget and the reservation are taken from the plan; the cache counts its own slots.
    const uint64_t room = fixed ? UINT64_MAX : address_space_room();
    const cache_plan plan = plan_expert_cache(options.cache_mb, free, kv_bytes, 1, 0, room, working_bytes);
    auto cache = std::make_unique<expert_cache>(m, plan.budget, options.io_threads, options.protect, plan.reserve);

    const bool lowbit = !m.lowbit_layers.empty() || parse_lossy_mode(options.mode).lowbit || options.lowbit;
    cache->set_lowbit(lowbit);

    const uint64_t slots_bytes = uint64_t(cache->n_slots()) * cache->expert_bytes();
    if (!fixed && plan.budget < slots_bytes)
        std::fprintf(stderr, "warning: only %.0f MB of RAM free; running with the minimum expert cache (%.0f MB)\n",
                     double(free) / double(mib), double(slots_bytes) / double(mib));
    return cache;
}

void apply_budget_rule(expert_cache& cache) {
    const int32_t old_slots = cache.n_slots();
    const budget_step step =
        plan_budget_step(cache.resident_bytes(), free_physical_ram_bytes(), cache.expert_bytes(), old_slots);
    if (!step.resize) return;
    const int32_t new_slots = cache.resize(step.budget);
    if (new_slots == old_slots) return;
    std::fprintf(stderr, "[budget] free RAM %.0f MB: expert cache %d -> %d slots (%.0f MB)\n",
                 double(free_physical_ram_bytes()) / double(mib), old_slots, new_slots,
                 double(new_slots) * double(cache.expert_bytes()) / double(mib));
}
