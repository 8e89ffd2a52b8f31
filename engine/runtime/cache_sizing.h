// How large the expert cache is made and how it follows free RAM.
//
// make_expert_cache and apply_budget_rule run on the thread that owns the cache (the constructing thread, then the
// engine worker). The plan_* functions and kv_cache_bytes are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/runtime/engine_options.h"

class expert_cache;
struct model;
struct model_hparams;

// a + b, or UINT64_MAX past it: the sizes here stop there rather than wrap.
uint64_t add_saturating(uint64_t a, uint64_t b);

// Bytes of the model runner's KV cache: K and V in F16 for every layer, n_ctx rounded up to 256 cells, in
// max(1, n_parallel) slots; UINT64_MAX when that is beyond counting.
uint64_t kv_cache_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel);

// Bytes the engine holds at its peak beside the expert cache, the core tensors and the KV cache: the model runner's
// working memory for a step of `rows_per_slot` prompt tokens in each of max(1, n_parallel) slots (graph memory, row
// buffers, logits) and an allowance for the program itself (libraries, vocabulary, chat templates, thread stacks).
// `separate_gate_up`: the experts' gate and up products are computed apart, each with a bias ("gpt-oss").
// UINT64_MAX when that is beyond counting.
uint64_t engine_working_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                              bool separate_gate_up);
// The same less the allowance for the program itself: the memory of the runner's steps, which it reserves address
// space for once.
uint64_t step_working_bytes(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                            bool separate_gate_up);
// The graph memory part of that for one prompt chunk of `rows` tokens: what the engine faults in before the first
// prompt (model_runner::prefault_scratch).
uint64_t prompt_graph_bytes(const model_hparams& hp, int32_t n_ctx, int32_t rows, bool separate_gate_up);

// The size of a new cache. With cache_mb above 0 the budget is cache_mb MiB, the cache's own; with 0 it is free RAM
// less the KV cache still to be allocated less 512 MiB (0 when that is not positive), over a reservation of every
// expert. Under a limit of the address space (`address_room`, what RLIMIT_AS leaves; UINT64_MAX for none), which
// counts reservations as it counts memory, an automatic budget and its reservation also leave the KV cache, the
// engine's `working_bytes` and those 512 MiB to the rest of the program: the reservation is then what the limit
// leaves, never every expert regardless. n_slots is what the cache commits for the budget (at least 16, at most
// n_experts when fixed); warn is set for an automatic budget below those 16 slots.
struct cache_plan {
    uint64_t budget = 0;
    uint64_t reserve = 0;
    int64_t n_slots = 0;
    bool warn = false;
};
cache_plan plan_expert_cache(uint64_t cache_mb, uint64_t free, uint64_t kv_bytes, uint64_t expert_bytes,
                             uint64_t n_experts, uint64_t address_room = UINT64_MAX, uint64_t working_bytes = 0);

// What a limit of the address space (RLIMIT_AS) counts beside the memory the engine uses, since it counts address
// space, touched or not:
// - engine_stack_bytes: the stacks (`stack_bytes` each) of the threads the engine starts: its `io_threads` I/O
//   threads, the n_threads - 1 compute threads beside the caller's and as many again that fault in memory or repack
//   weights beside them, the worker, and the two helper threads of the chat template's test render;
// - smallest_cache_reservation: what the expert cache reserves at the least, the slots of a fixed budget of cache_mb
//   MiB (cache_mb above 0) or the 16 slots of the automatic minimum, `expert_bytes` each, `n_experts` in the model.
// UINT64_MAX when that is beyond counting.
uint64_t engine_stack_bytes(int32_t n_threads, int32_t io_threads, uint64_t stack_bytes);
uint64_t smallest_cache_reservation(uint64_t cache_mb, uint64_t expert_bytes, uint64_t n_experts);
// free_ram_bytes now, and under a limit of the address space no more than what the limit leaves once `reserved`
// more bytes of address space are mapped: the memory still free for what comes beside them.
uint64_t free_ram_beside(uint64_t reserved);

// Refuses a context and slot count whose memory does not fit in `free` bytes, before any of it is allocated: the KV
// cache (kv_cache_bytes) and the working memory (engine_working_bytes, the prefaulted graph memory included). Throws
// "cannot allocate KV cache: -c N and -np N need N MB of RAM (KV cache and working memory), N MB is free".
void check_context_fits(const model_hparams& hp, int32_t n_ctx, int32_t n_parallel, int32_t rows_per_slot,
                        bool separate_gate_up, uint64_t free);

// The automatic budget rule's decision: budget = resident + free less 512 MiB (0 when not above), and whether it
// differs from n_slots by 16 slots or more.
struct budget_step {
    uint64_t budget = 0;
    bool resize = false;
};
budget_step plan_budget_step(uint64_t resident, uint64_t free, uint64_t expert_bytes, int32_t n_slots);

// Builds the cache from the options: a fixed budget of --cache-mb MiB (the cache never grows past it), or with
// --cache-mb 0 the automatic budget above, leaving room for `kv_bytes` that the caller will allocate next (and,
// under an address-space limit, for `working_bytes`: all else the caller maps afterwards, its working memory and the
// stacks of threads still to start), with a warning when even the 16-slot minimum exceeds it.
// Enables low-bit copies when the pack has them or the options ask for them. Throws the cache's errors and the
// --lowbit error of a pack without low-bit copies.
std::unique_ptr<expert_cache> make_expert_cache(const model& m, const engine_options& options, uint64_t kv_bytes = 0,
                                                uint64_t working_bytes = 0);

// The automatic budget rule: re-sizes the cache to resident + free RAM less 512 MiB when that differs from its
// size by 16 slots or more, printing "[budget] ..." when the slot count changes. Free RAM is physical memory here
// (free_physical_ram_bytes): the cache only ever commits inside the reservation it made at the start, which a limit
// of the address space already bounded, and the address space that this and other reservations hold untouched is no
// RAM in use. Throws the cache's resize errors.
void apply_budget_rule(expert_cache& cache);
