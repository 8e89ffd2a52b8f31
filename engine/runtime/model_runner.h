// The model runner: evaluates a Mixture-of-Experts transformer ("qwen3moe" or "gpt-oss") on the CPU, one layer at
// a time, for a batch of token sequences that belong to different parallel slots.
//
// Each slot has its own F16 key-value cache of n_ctx cells per layer, allocated once. One `eval` step embeds the new
// tokens, then per layer runs one ggml graph for the batch's attention and routing (attention_graph.cpp) and
// the layer's MoE step over the whole batch with experts taken from the expert cache (moe_layer.cpp), and ends
// with the output norm and head for the rows whose logits are wanted.
//
// Threads: the runner has no lock; one thread at a time (the engine worker, or a driver's own thread) calls it.
// Inside a graph computation the CPU backend's thread pool of n_threads threads does the arithmetic. The expert
// cache it calls is safe for that use (see expert_cache.h). The runner must be destroyed before the cache.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pack/model.h"
#include "ggml-cpp.h"
#include "engine/runtime/expert_graph.h"
#include "engine/runtime/graph_clock.h"
#include "engine/runtime/lossy_params.h"
#include "platform/virtual_memory.h"

class expert_cache;
class expert_repacker;
struct ggml_backend;
struct ggml_tensor;
struct ggml_threadpool;

// One element of the batch given to `eval`.
struct sequence_request {
    int32_t slot = 0;
    std::vector<int32_t> tokens;  // the new tokens of this step
    bool all_logits = false;      // logits for every token, else only for the last
    lossy_params lossy;           // this request's knobs
};

// Built by `eval` per element of the batch, in batch order.
struct sequence_state {
    int32_t slot = 0;
    int32_t first_row = 0;  // row of the sequence's first token in the batch's row buffers
    int32_t n_tokens = 0;
    int32_t kv_window = 0;  // KV cells that attention reads (a multiple of 256, at most n_ctx)
    bool all_logits = false;  // the request's flag, and only when n_tokens > 1
    lossy_params lossy;
    std::vector<uint16_t> causal_mask;  // F16, n_tokens rows x kv_window columns: 0 or -infinity
    std::vector<uint16_t> window_mask;  // the same with the sliding window applied
};

// Weights of one layer, looked up once at construction. Optional tensors are null when absent; a required one
// that is absent is also null and fails with "missing tensor " + name when a step needs it.
struct runner_layer_weights {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* wq = nullptr;
    ggml_tensor* wk = nullptr;
    ggml_tensor* wv = nullptr;
    ggml_tensor* bq = nullptr;
    ggml_tensor* bk = nullptr;
    ggml_tensor* bv = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* sinks = nullptr;
    ggml_tensor* wo = nullptr;
    ggml_tensor* bo = nullptr;
    ggml_tensor* ffn_norm = nullptr;     // ffn_norm, else post_attention_norm
    ggml_tensor* gate_inp = nullptr;
    ggml_tensor* gate_inp_b = nullptr;
    ggml_tensor* gate_exps_b = nullptr;  // expert biases ("gpt-oss")
    ggml_tensor* up_exps_b = nullptr;
    ggml_tensor* down_exps_b = nullptr;
};

// The outputs of one attention group's nodes in a graph (null when not built). A group is a sequence of several
// tokens alone, or up to max_stacked one-token sequences whose rows go through each product together; rows are in
// member order.
struct attention_nodes {
    std::vector<int32_t> members;  // indices into the batch, ascending
    ggml_tensor* h = nullptr;      // residual stream after attention (n_embd, rows)
    ggml_tensor* f = nullptr;      // normalised MoE input (n_embd, rows)
    ggml_tensor* top = nullptr;    // routed experts (k, rows), descending
    ggml_tensor* w = nullptr;      // their weights (k, rows)
    ggml_tensor* pred = nullptr;   // predicted experts of the next layer per row (one-token sequences)
    ggml_tensor* pred_later = nullptr;  // the same for the layer after it
    ggml_tensor* probs = nullptr;  // router probabilities of a lone one-token step with prefer_cached
};

// A tensor of a step's graph whose contents or place depend on where the step's sequences stand (their n_past and
// masks), not on the graph's shape: filled when the graph is built and again before each later compute of a kept
// graph (model_runner::fill_step_inputs).
struct step_input {
    enum class kind { positions, mask, kv_write };
    kind what = kind::positions;
    ggml_tensor* t = nullptr;    // kv_write: the copy node, a view of `cache` at the sequence's first new cell
    std::vector<int32_t> seqs;   // indices into the batch: positions of all of them in order; mask and kv_write one
    bool window = false;         // mask: the sliding-window mask, else the causal one
    ggml_tensor* cache = nullptr;  // kv_write: the slot's K or V tensor of the layer
};

// One layer of the streaming step's graph (streaming_step.cpp): what its two resolve nodes read and write. The routed
// experts go to chains of products over the arena, one per layout (as read from disk, or repacked) and phase (ready
// when the layer's routing is known, or late: still in flight then); each route's output is gathered back from the
// chain that computed it.
struct streamed_chain {
    ggml_tensor* ids = nullptr;   // per row the chain's routes, then padding, as slots from the views' first slot
    ggml_tensor* eids = nullptr;  // the expert of each of those entries ("gpt-oss" biases)
    ggml_tensor* out = nullptr;   // the products' outputs (n_embd, k, rows)
    // The arena views of the products, each with its part's offset in a blob. A resolve node narrows them to the
    // slots the step's entries span: ggml's mul_mat_id spends time on every matrix of its view.
    std::vector<std::pair<ggml_tensor*, size_t>> weights;
    // The chain's computed nodes (products, activations, biases). A resolve node that gives the chain no entry
    // takes them out of the computation: the backend passes over a node without its compute flag, where an empty
    // product would still cost its threads two barriers.
    std::vector<ggml_tensor*> nodes;
};
struct streamed_layer {
    enum chain_index { early_plain, early_packed, late_plain, late_packed, n_chains };
    class model_runner* runner = nullptr;
    int32_t layer = 0;
    bool packable = false;           // the layer's experts are computed repacked where their blobs are (or will be)
    ggml_tensor* top = nullptr;      // routed experts (k, rows), descending
    ggml_tensor* pred = nullptr;     // experts predicted for the next layer, and the one after it (or null)
    ggml_tensor* pred_later = nullptr;
    streamed_chain chains[n_chains]; // the packed ones only when packable
    ggml_tensor* gather = nullptr;   // per route, its row in the chains' outputs side by side
    graph_repack repack;             // the blobs that the repack node repacks in this step
    ggml_tensor* repack_node = nullptr;   // null when not packable; left out of a step with nothing to repack
    ggml_tensor* resolve_late = nullptr;  // left out, with the late chains, when every routed expert is ready
    // Between the two resolve nodes of a step: the distinct routed experts in order of first use, their slots,
    // whether each is late and whether it is computed repacked, and per expert id its index into them (-1: not
    // routed).
    std::vector<int32_t> distinct, slot, index_of;
    std::vector<uint8_t> late, packed;
};

class model_runner {
public:
    // Checks the architecture, starts the CPU backend with a thread pool of n_threads, and allocates the KV cache
    // of max(1, n_parallel) slots with n_ctx rounded up to a multiple of 256 cells each. `m` and `cache` must
    // outlive the runner. Throws "unsupported model arch " + arch + " (qwen3moe, gpt-oss)", "no ggml CPU backend
    // found", "ggml CPU backend lacks " + name, or "cannot allocate KV cache".
    model_runner(model& m, expert_cache& cache, int32_t n_threads, int32_t n_ctx, int32_t prefetch,
                 int32_t n_parallel);
    // Frees the KV cache, the backend and then the thread pool.
    ~model_runner();
    model_runner(const model_runner&) = delete;
    model_runner& operator=(const model_runner&) = delete;

    // Evaluates one batch step and advances each named slot's n_past by its token count. Returns the logit rows
    // in batch order (every token of an all_logits sequence, else its last token), n_vocab floats each; the
    // reference stays valid until the next eval. Errors: "eval: no sequences", then per request in order
    // "eval: slot out of range", "eval: no tokens", "context full", "eval: slot twice in one batch" (all before
    // any layer runs), "ggml graph compute failed", and the expert cache's and tensor lookups' errors. After a
    // failure no slot's n_past has changed.
    const std::vector<float>& eval(const std::vector<sequence_request>& batch);
    // eval of slot 0 alone: only the last token's logits, the runner's default lossy knobs.
    const std::vector<float>& eval_sequence(const std::vector<int32_t>& tokens);

    // Faults in the first `bytes` of the scratch memory that step graphs use (kept until a decode step trims it), so
    // that the first prompt does not wait for the system to provide and zero it page by page inside its graphs.
    void prefault_scratch(size_t bytes);
    // Computes a graph of one small node on all n_threads, so that the backend's compute threads exist from here on
    // for the calling thread's graphs: started with the engine, whose start counted their stacks, rather than by
    // the first request, when the server's own threads may have taken that room. Call it on the thread that will
    // compute. Throws "ggml graph compute failed".
    void start_compute_threads();

    // Reads the first n of n_stored stored cells of every layer (K then V per layer) into the slot and sets its
    // n_past to n. Throws "load_kv: slot out of range", "load_kv: bad cell count" (n > n_stored or n > n_ctx),
    // "load_kv: short read" or "load_kv: cells are not finite" (an F16 infinity or NaN; n_past is then 0).
    void load_kv(std::istream& in, int32_t n, int32_t n_stored, int32_t slot);
    // Writes the first n cells of every layer of the slot: per layer the K rows, then the V rows. Throws
    // "save_kv: slot out of range", "save_kv: only " + n_past + " cells cached" or "save_kv: write failed".
    void save_kv(std::ostream& out, int32_t n, int32_t slot);
    // Bytes that save_kv writes per cell: K and V of all layers, F16.
    uint64_t kv_cell_bytes() const { return uint64_t(hparams.n_layer) * kv_row_bytes() * 2; }

    // Steps of one eval, public for the tests that drive them directly.

    // Attention and routing of one layer for every sequence of `seqs`: replaces the rows of hidden, writes
    // ffn_input, routes, route_weights, router_probs and next_experts and the slot's KV cells.
    void attend_and_route(int32_t layer);
    // The MoE step of one layer over all n_rows rows of the batch: lossy routing, experts from the cache chunk by
    // chunk, prefetch of next_experts, and the weighted sum added to hidden.
    void moe_layer(int32_t layer, int32_t n_rows);
    // A step of many rows whose routes at a layer reached `distinct` experts, most of them (a prompt chunk): its
    // layers queue the reads of the next two layers' experts, all of them, while they compute.
    bool prompt_chunk(int32_t n_rows, size_t distinct) const;
    // Queues a prefetch of the layer's experts in order, at most `room` of them (none past the last layer), and
    // takes them from `room`.
    void prefetch_layer(int32_t layer, int32_t& room, bool allow_lowbit);
    // Applies the batch's lossy knobs to routes and route_weights.
    void apply_lossy_routing(int32_t layer, int32_t n_rows);
    // Computes the experts `group` (indices into the layer's distinct-expert list) on all their entries and writes
    // their rows of expert_out (and, with imatrix set, adds their squared inputs). slot[d] and entries[d] belong to
    // distinct expert d; its slots must be ready and pinned. See expert_ffn.cpp.
    void run_experts(int32_t layer, int32_t n_rows, const std::vector<int32_t>& group, const std::vector<int32_t>& slot,
                     const std::vector<std::vector<int32_t>>& entries);

    // Fields. Default knobs, counters, n_past, lossy and imatrix are read and set by the engine and the drivers.
    lossy_params lossy;                    // used by eval_sequence
    std::vector<float>* imatrix = nullptr; // importance-matrix sums (n_layer * n_expert rows of n_embd + n_ff_exp)
    // Seconds, summed over all calls. Where one graph computes several of these (a layer's last expert graph with the
    // next layer's attention or the head, the resident step with every layer), its nodes are timed in runs of one
    // kind as the graph computes (graph_clock).
    double t_attention = 0.0, t_experts = 0.0, t_head = 0.0;
    // The most scratch memory one graph has used so far (its objects and node data), in bytes.
    size_t scratch_high_water = 0;
    // Routed experts compared with the prediction made one layer earlier, and how many it held; the resident step
    // makes its predictions for the first of its lone one-token steps and every 16th after it only, after its graph
    // (see resident_step.cpp).
    uint64_t predicted = 0, predicted_hits = 0;
    uint64_t routed = 0, skipped = 0, swapped = 0;  // seen, dropped and replaced by the lossy step
    uint64_t resident_steps = 0;  // steps computed as one graph (resident_step)
    uint64_t streamed_steps = 0;  // steps computed as one graph while experts stream through the cache
    uint64_t late_experts = 0;    // their routed experts still in flight once the layer's ready ones were computed

    model* mdl = nullptr;
    expert_cache* cache = nullptr;
    std::string arch;
    model_hparams hparams;
    int32_t n_threads = 1;
    int32_t n_ctx = 0;      // per slot, a multiple of 256
    int32_t prefetch = 0;   // extra experts predicted for the next layer; negative = no prediction
    std::vector<int32_t> n_past;  // KV cells filled per slot; its length is the number of slots
    bool is_gpt_oss = false;

    ggml_backend* backend = nullptr;
    ggml_threadpool* threadpool = nullptr;
    void (*threadpool_free)(ggml_threadpool*) = nullptr;

    std::vector<sequence_state> seqs;     // the current batch
    std::vector<float> hidden;            // residual stream, n_embd per batch row
    std::vector<float> ffn_input;         // normalised MoE input, n_embd per batch row
    std::vector<int32_t> routes;          // n_expert_used per row, descending router order; -1 = dropped
    std::vector<float> route_weights;
    std::vector<int32_t> next_experts;    // predicted for the next layer
    std::vector<int32_t> later_experts;   // predicted for the layer after it, read once next_experts are queued
    std::vector<float> router_probs;      // all experts' probabilities of a single-token step (prefer_cached)
    // n_embd per (row, routed position), index row * n_expert_used + k: sized by the steps whose layers take more
    // than one graph or set (see expert_ffn.cpp)
    std::vector<float> expert_out;
    std::vector<float> logits;            // n_vocab per logit row of the last eval

    std::vector<runner_layer_weights> layers;  // per layer, looked up once
    // Experts expected to stay resident (expert_cache::expected_to_stay) are repacked in place for ggml's faster
    // interleaved kernels where it has them (expert_repack.h); experts that stream through the cache are computed
    // as read. Such an expert is repacked by the I/O thread that read it when it is expected to stay at that
    // point, else by the step that first computes on it. Set repack_experts to false before the first read to
    // compute on the plain layout only.
    std::unique_ptr<expert_repacker> repacker;
    std::atomic<bool> repack_experts{true};
    // At the first eval, with repack_experts set, the attention and head weights that ggml has repacked kernels for
    // are repacked in place too (expert_repacker::repack_weight), as libllama places such weights.
    void repack_core_weights();
    ggml_context* kv_ctx = nullptr;            // holds every K and V tensor
    std::vector<ggml_tensor*> k_cache, v_cache;  // index slot * n_layer + layer: F16 (head_dim, n_head_kv, n_ctx)

private:
    // A ggml context with data on the runner's scratch memory, big enough for `bytes` of tensors and objects and
    // a graph of `nodes` nodes (scratch grows, never shrinks). Release it before asking for the next one.
    ggml_context_ptr scratch_context(size_t bytes, size_t nodes);
    // The scratch that such a context takes.
    static size_t context_bytes(size_t bytes, size_t nodes);
    // Attention and routing of `layer` for every sequence of the batch, reading the batch's rows x (n_embd, R) of
    // the residual stream, appended to gf (attention_graph.cpp), one set of nodes per attention group in batch
    // order; predict_next false leaves out the prediction of the next layer's experts. attention_bytes and
    // attention_node_count bound what it builds; take_attention copies the computed outputs into the row buffers,
    // merges the predictions and closes the layer (recall counters, next_experts, later_experts).
    // Its step inputs (positions, masks, new KV cells) are filled, and appended to `inputs` when given.
    std::vector<attention_nodes> build_attention(ggml_context* ctx, struct ggml_cgraph* gf, int32_t layer,
                                                 ggml_tensor* x, bool predict_next = true,
                                                 std::vector<step_input>* inputs = nullptr);
    void fill_step_inputs(const std::vector<step_input>& inputs) const;
    // The top min(k + prefetch, n_expert) experts of `layer`'s router over h normalised by that layer's FFN norm:
    // the prediction of its experts from an earlier layer's residual h (n_embd, rows).
    ggml_tensor* predict_experts(ggml_context* ctx, ggml_tensor* h, int32_t layer) const;
    size_t attention_bytes() const;
    size_t attention_node_count() const;
    void take_attention(const std::vector<attention_nodes>& groups);
    // run_experts, and for the layer's last group (finish) also the weighted sum of the layer's expert outputs into
    // the residual stream followed by the next layer's attention and routing, or after the last layer by the
    // output norm and head, all in one graph (expert_ffn.cpp).
    void run_expert_graph(int32_t layer, int32_t n_rows, const std::vector<int32_t>& group, const std::vector<int32_t>& slot,
                          const std::vector<std::vector<int32_t>>& entries, bool finish);
    // The resident step (resident_step.cpp): while every expert is resident in key order (and the step is a few rows
    // of one attention group without lossy knobs or importance sums), the whole step is one graph, as libllama
    // computes a model, with each layer's experts taken from the arena by the router's choices in the graph.
    bool resident_step_fits(int32_t n_rows);
    void resident_step(int32_t n_rows);
    size_t resident_step_bytes(int32_t n_rows) const;
    size_t resident_step_nodes() const;
    // The MoE output of one layer added to the residual n.h, its experts read in place in the arena.
    ggml_tensor* add_resident_moe(ggml_context* ctx, ggml_context* views, int32_t layer, const attention_nodes& n);
    // Per layer: whether its experts are computed repacked; repacks in the step's first node what is not yet.
    void plan_resident_repack(struct graph_repack& repack);
    // The expert biases of a "gpt-oss" layer (all null for other models); throws for a missing one.
    struct expert_biases layer_expert_biases(int32_t layer) const;
    // Frees what the runner owns (destructor, and a constructor that fails half-way).
    void release();
    // Bytes of one KV cell of one layer: all heads of one position.
    size_t kv_row_bytes() const { return static_cast<size_t>(hparams.head_dim) * hparams.n_head_kv * 2; }
    void grow_scratch(size_t bytes);
    // Gives back the scratch pages above what a step of one token per slot uses (or the coming step's context of
    // step_bytes, when more), and the expert output rows. Runs before a decode step, so that the chunks of a long
    // prompt reuse what the first one faulted in.
    void trim_scratch(size_t step_bytes);
    // Scratch bytes eval reserves for a batch of n_rows rows, L logit rows and a KV window of W cells.
    size_t step_scratch_bytes(int32_t n_rows, int32_t L, int32_t W) const;
    // Computes a graph on the CPU backend; throws "ggml graph compute failed". A graph computed before (again) has
    // its scratch use counted already. With spans, the time of their nodes is added to t_attention and t_head (and
    // to split_seconds_), the rest is left to the caller's t_experts.
    void compute(struct ggml_cgraph* gf, bool again = false, const std::vector<graph_span>& spans = {});
    void prepare_batch(const std::vector<sequence_request>& batch);
    void run_head();
    // The cache's after-read call: repacks a blob just read when it is expected to stay resident.
    void repack_after_read(int32_t slot, int64_t key, bool lowbit);
    // The output norm and head over the wanted rows of h (n_embd, batch rows) appended to gf, the product written
    // straight into logits (sized here); `views` is a context without memory for it. head_rows counts the
    // wanted rows, head_bytes is the scratch the other nodes take.
    ggml_tensor* add_head(ggml_context* ctx, ggml_context* views, struct ggml_cgraph* gf, ggml_tensor* h);
    int64_t head_rows() const;
    size_t head_bytes() const;
    ggml_tensor* output_weight();  // looked up once
    ggml_tensor* find_output_weight();
    // Tensor or "missing tensor " + the name that the pattern gives for the layer.
    ggml_tensor* require(ggml_tensor* t, const char* pattern, int32_t layer) const;

    // Memory for the per-step ggml contexts: address space that only holds pages where a graph wrote. What a
    // prompt's batch touched beyond a one-token step's need is given back after it (trim_scratch).
    reserved_memory scratch_;
    size_t scratch_reservation_ = 0;  // address space reserved for scratch at first (see grow_scratch)
    size_t scratch_size_ = 0;
    size_t scratch_touched_ = 0;  // bytes of the largest context handed out since the last trim
    bool core_repacked_ = false;  // repack_core_weights ran
    // Highest layer of the current eval whose attention and routing already ran (inside the previous layer's
    // last expert graph).
    int32_t attended_ = -1;
    // The current eval's logits are computed (inside the last layer's last expert graph).
    bool head_done_ = false;
    // Clock of the graph being computed (graph_clock.h); split_seconds_ sums what compute added to t_attention and
    // t_head, which the caller's interval around it does not count again as t_experts.
    std::unique_ptr<graph_clock> clock_;
    double split_seconds_ = 0.0;
    // The resident step's layout per layer (1: repacked), checked when the cache has read something since
    // (resident_checked_at_ holds its reads_started then).
    std::vector<uint8_t> resident_packed_;
    uint64_t resident_checked_at_ = UINT64_MAX;
    uint64_t resident_decode_steps_ = 0;  // lone one-token resident steps with predictions on (the recall's sampling)
    // The resident step's last graph, kept while the steps that follow have its shape (the decode steps of one KV
    // window): building a graph of every layer costs a small model a few percent of its step. It lives on the
    // scratch memory, so any other context handed out there, and any change of that memory, ends it
    // (scratch_epoch_ counts them).
    struct kept_step {
        ggml_context_ptr ctx, views;
        struct ggml_cgraph* gf = nullptr;
        ggml_tensor* h = nullptr;     // the step's input rows, on hidden
        ggml_tensor* head = nullptr;  // the logits, on logits
        std::vector<ggml_tensor*> tops;  // per layer: the routed experts
        std::vector<ggml_tensor*> hs;    // per layer: the residual stream after attention (before the experts)
        std::vector<graph_span> spans;
        std::vector<step_input> inputs;
        std::vector<streamed_layer> streamed;  // per layer, for a streaming step (their nodes point at them)
        std::exception_ptr error;              // what a resolve node failed with (the graph then stops)
        std::vector<int64_t> shape;
        uint64_t epoch = 0;
    };
    std::unique_ptr<kept_step> kept_step_;
    uint64_t scratch_epoch_ = 0;
    std::vector<int64_t> resident_shape(int32_t n_rows) const;
    // Builds a one-graph step into kept_step_ on new scratch of `bytes` and `nodes`: every layer's attention and
    // routing (with the next layers' predictions when `predict`), `moe(layer, nodes)` appending the layer's experts
    // to its residual, then the head; the repack node first when given. refill_kept_step readies a kept one for the
    // next step of its shape (positions, masks, new cells, the rows in and the logits out).
    void build_kept_step(int32_t n_rows, size_t bytes, size_t nodes, size_t views_per_layer, bool predict,
                         graph_repack* repack, const std::function<ggml_tensor*(int32_t, const attention_nodes&)>& moe);
    void refill_kept_step();
    // The streaming step (streaming_step.cpp): a decode step that fits the resident step's shape while some experts
    // are not resident is one graph too. Each layer's resolve node, run by this thread inside the graph after the
    // layer's routing, acquires the routed experts, queues the reads of the next two layers' predicted experts,
    // waits only for the routed experts still in flight, and writes their slots into the products' ids.
    bool streaming_step_fits(int32_t n_rows);
    void streaming_step(int32_t n_rows);
    size_t streaming_step_bytes(int32_t n_rows) const;
    size_t streaming_step_nodes() const;
    ggml_tensor* add_streamed_moe(ggml_context* ctx, ggml_context* views, streamed_layer& st, const attention_nodes& n);
    // Writes the ids (and expert ids) of the two chains of one phase and the gather entries of its routes.
    void place_streamed_routes(streamed_layer& st, bool late_phase);
public:
    // Called by a layer's resolve nodes on this thread (thread 0 of the graph): see streaming_step.cpp.
    void resolve_streamed_layer(streamed_layer& st);
    void resolve_late_experts(streamed_layer& st);
private:
    // Recall of the next-layer prediction over the kept step's layers, from the residuals its graph left behind.
    void count_resident_recall();
    ggml_tensor* output_weight_ = nullptr;
    // kv_ctx's memory, allocated by us so that a size the system refuses is an error, not an abort.
    void* kv_memory_ = nullptr;
};
