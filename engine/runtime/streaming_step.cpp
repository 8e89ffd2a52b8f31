// The streaming step: a decode step of a few rows computed as one graph while only part of the experts is resident,
// so that a step whose experts are mostly cached costs about what a resident step costs, instead of one graph and
// host round trip per layer.
//
// The graph is the resident step's (every layer's attention and routing, experts and the head), with two changes per
// layer. Its attention also predicts the next two layers' experts. After its routing come the layer's resolve nodes,
// which this thread runs as thread 0 of the graph while the other threads wait at the node's barrier. The first
// releases the previous layer's slots (their products have run), acquires the routed experts from the cache
// (counting their uses, reading the missing ones on demand), queues the reads of the predicted experts behind them
// (cancelling the predictions still queued from the layer before) and, without waiting, writes the slots of the
// experts that are ready into the ids of the first products, which address the whole arena as one array of experts
// (slot i is matrix i). Those products run while the experts still in flight are read; then the second resolve node
// waits for those alone and hands them to a second set of products. A missed expert thus costs the step only the part
// of its read that the layer's ready experts do not cover, and an expert is computed as soon as its bytes are in:
// the I/O thread that reads a blob the step waits for publishes it at once (repacking is left to the step's graph).
//
// A blob is computed repacked when it is (or, being ready and expected to stay, is repacked now by the repack node
// that follows the first resolve), else on the layout read from disk, as the layer path decides. A layer whose type
// has repacked kernels therefore has a chain of products per layout and phase: the resolve nodes sort each row's
// routes into the chain of its blob, set how many entries per row each chain computes (the products' ids hold that
// many; the rest of their outputs is never read), and each route's output is gathered back in route order before
// the weighted sum. The products compute each (expert, row) pair with the kernels and summation order of the layer
// path, so the results are the same.
//
// The graph is kept for the steps of the same shape (as the resident step's is); the resolve nodes rewrite the ids.
// Every node costs the pool's threads a barrier, so a resolve node also takes out of the step the chains it gives no
// entry, the repack node when nothing is to be repacked and, when every routed expert is ready, the late phase.
// A resolve node that fails (the cache's errors) stops the graph after it; the error is thrown after the graph.
#include <algorithm>
#include <cstring>

#include "engine/runtime/expert_cache.h"
#include "engine/runtime/expert_graph.h"
#include "engine/runtime/expert_repack.h"
#include "engine/runtime/graph_clock.h"
#include "engine/runtime/model_runner.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace {

// The resident step's bounds: up to 7 rows (ggml's per-row kernels), rows x layers within a prompt layer's graph.
constexpr int32_t max_streamed_rows = 7;
constexpr int64_t max_streamed_row_layers = 512;

void resolve_task(ggml_tensor*, int ith, int, void* data) {
    if (ith != 0) return;
    auto* st = static_cast<streamed_layer*>(data);
    st->runner->resolve_streamed_layer(*st);
}

void resolve_late_task(ggml_tensor*, int ith, int, void* data) {
    if (ith != 0) return;
    auto* st = static_cast<streamed_layer*>(data);
    st->runner->resolve_late_experts(*st);
}

void repack_task(ggml_tensor*, const ggml_tensor*, int ith, int nth, void* data) {
    auto* repack = static_cast<graph_repack*>(data);
    if (!repack->job.pieces.empty()) repack->repacker->run(repack->job, ith, nth);
}

const int32_t* row_of(const ggml_tensor* t, int64_t r) {
    return reinterpret_cast<const int32_t*>(static_cast<const char*>(t->data) + r * t->nb[1]);
}

int32_t* entries_of(ggml_tensor* t) { return static_cast<int32_t*>(t->data); }

// Takes a node into the running graph or out of it; returns 1 when it is now out.
int32_t set_computed(ggml_tensor* t, bool on) {
    if (on) {
        t->flags |= GGML_TENSOR_FLAG_COMPUTE;
    } else {
        t->flags &= ~GGML_TENSOR_FLAG_COMPUTE;
    }
    return on ? 0 : 1;
}

// The same for every node of a chain; returns how many are now out.
int32_t set_computed(const streamed_chain& c, bool on) {
    int32_t out = 0;
    for (ggml_tensor* t : c.nodes) out += set_computed(t, on);
    return out;
}

}  // namespace

bool model_runner::streaming_step_fits(int32_t n_rows) {
    if (imatrix || n_rows > max_streamed_rows || int64_t(n_rows) * hparams.n_layer > max_streamed_row_layers) {
        return false;
    }
    for (const sequence_state& s : seqs) {
        if (changes_routing(s.lossy) || s.lossy.lowbit) return false;  // every blob read in full, routes as routed
        if (seqs.size() > 1 && s.n_tokens != 1) return false;  // one attention group: a lone sequence, or one-token ones
    }
    // Room for a layer's routed experts pinned, the next two layers' predictions and what the step keeps using.
    const int64_t routes = int64_t(n_rows) * hparams.n_expert_used;
    return cache->n_slots() >= 4 * routes + 2 * (int64_t(hparams.n_expert_used) + std::max(prefetch, 0));
}

size_t model_runner::streaming_step_bytes(int32_t n_rows) const {
    const size_t E = hparams.n_embd, X = hparams.n_expert, k = hparams.n_expert_used, R = size_t(n_rows);
    // The resident step's, once for each of the four chains, with the predictions, ids and the gathered outputs.
    const size_t extra = sizeof(float) * R * (8 * X + 8 * k * E + 32 * k) + 48 * (ggml_tensor_overhead() + 64);
    return streamed_layer::n_chains * resident_step_bytes(n_rows) + size_t(hparams.n_layer) * extra;
}

size_t model_runner::streaming_step_nodes() const {
    return size_t(hparams.n_layer) * (attention_node_count() + 4 * size_t(hparams.n_expert_used) + 160) + 32;
}

ggml_tensor* model_runner::add_streamed_moe(ggml_context* ctx, ggml_context* views, streamed_layer& st,
                                            const attention_nodes& n) {
    const int64_t E = hparams.n_embd, rows = n.f->ne[1], k = hparams.n_expert_used;
    const pack_layer& pl = mdl->expert_layers[size_t(st.layer)];
    const expert_biases biases = layer_expert_biases(st.layer);
    using L = streamed_layer;
    st.top = n.top;
    st.pred = n.pred;
    st.pred_later = n.pred_later;
    // The chains' outputs lie one after another in `all`, from which each route's output is gathered.
    const int64_t n_present = st.packable ? L::n_chains : 2;
    ggml_tensor* all = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, n_present * k * rows);
    int64_t placed = 0;
    ggml_tensor* in = ggml_reshape_3d(ctx, n.f, E, 1, rows);
    auto chain = [&](streamed_chain& c, ggml_tensor* ids, bool packed) {
        c.ids = ids;
        c.eids = is_gpt_oss ? ggml_new_tensor_2d(ctx, GGML_TYPE_I32, k, rows) : nullptr;
        c.weights.clear();
        auto product = [&](const pack_part& part, int64_t out_rows, ggml_tensor* x) {
            ggml_tensor* w = arena_view(views, *cache, part, out_rows, 0, cache->n_slots());
            if (packed) repacker->mark(w, part);
            c.weights.emplace_back(w, size_t(part.offset));
            return ggml_mul_mat_id(ctx, w, x, ids);
        };
        ggml_tensor* act = nullptr;
        add_expert_ffn(ctx, pl, is_gpt_oss, biases, in, c.eids, product, act, c.out);  // (E, k, rows)
        c.out->data = static_cast<char*>(all->data) + placed++ * c.out->nb[3];
        const int32_t first_node = ggml_graph_n_nodes(kept_step_->gf);
        ggml_build_forward_expand(kept_step_->gf, c.out);
        c.nodes.clear();
        for (int32_t i = first_node; i < ggml_graph_n_nodes(kept_step_->gf); ++i) {
            c.nodes.push_back(ggml_graph_node(kept_step_->gf, i));  // the resolve and repack nodes are dropped below
        }
    };
    // The ids of a resolve node's chains are views of its output: the node writes their widths, never its own (the
    // pool's other threads read a node's shape as they enter it).
    auto ids_view = [&](ggml_tensor* resolve, int64_t i) {
        return ggml_view_2d(ctx, resolve, k, rows, resolve->nb[1], size_t(i) * rows * resolve->nb[1]);
    };

    // The first resolve node runs after the routing and the predictions (its sources), before any product; the
    // repack node after it hands the ready packed blobs on.
    ggml_tensor* srcs[3] = {n.top, n.pred ? n.pred : n.top, n.pred_later ? n.pred_later : n.top};
    ggml_tensor* resolve = ggml_custom_4d(ctx, GGML_TYPE_I32, k, rows, 1, 1, srcs, 3, resolve_task, 1, &st);
    chain(st.chains[L::early_plain], ids_view(resolve, 0), false);
    if (st.packable) {
        st.repack.repacker = repacker.get();
        st.repack_node =
            ggml_map_custom1(ctx, st.chains[L::early_plain].ids, repack_task, GGML_N_TASKS_MAX, &st.repack);
        chain(st.chains[L::early_packed], st.repack_node, true);
    }
    // The late resolve node takes the early products' outputs as sources, so it runs once they are computed.
    ggml_tensor* early_outs[3] = {n.top, st.chains[L::early_plain].out,
                                  st.packable ? st.chains[L::early_packed].out : st.chains[L::early_plain].out};
    st.resolve_late = ggml_custom_4d(ctx, GGML_TYPE_I32, k, 2 * rows, 1, 1, early_outs, 3, resolve_late_task, 1, &st);
    chain(st.chains[L::late_plain], ids_view(st.resolve_late, 0), false);
    if (st.packable) chain(st.chains[L::late_packed], ids_view(st.resolve_late, 1), true);
    for (streamed_chain& c : st.chains) {
        std::erase_if(c.nodes, [&](const ggml_tensor* t) {
            return t == resolve || t == st.repack_node || t == st.resolve_late || !op_has_work(t->op);
        });
    }
    st.gather = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, k * rows);
    ggml_tensor* out = ggml_reshape_3d(ctx, ggml_get_rows(ctx, all, st.gather), E, k, rows);
    ggml_tensor* moe = weighted_expert_sum(ctx, out, ggml_reshape_3d(ctx, n.w, 1, k, rows));
    return ggml_add(ctx, n.h, moe);
}

void model_runner::place_streamed_routes(streamed_layer& st, bool late_phase) {
    const int32_t k = hparams.n_expert_used;
    const int64_t rows = st.top->ne[1];
    using L = streamed_layer;
    const int32_t first = late_phase ? L::late_plain : L::early_plain;
    // Where each chain's outputs start in the gather's source: the chains present, one after another.
    auto block = [&](int32_t c) { return int32_t(st.packable ? c : c / 2) * k * int32_t(rows); };

    // Per route of this phase, its chain; per chain the widest row, an entry of it to pad the other rows with, and
    // the slots its entries span.
    int32_t n_used[L::n_chains] = {}, fill[L::n_chains] = {-1, -1, -1, -1};
    int32_t lo[L::n_chains] = {}, hi[L::n_chains] = {};
    std::vector<int32_t> chain_of(size_t(rows) * k, -1);
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t* top = row_of(st.top, r);
        int32_t used[L::n_chains] = {};
        for (int32_t j = 0; j < k; ++j) {
            const int32_t d = st.index_of[size_t(top[j])];
            if ((st.late[size_t(d)] != 0) != late_phase) continue;
            const int32_t c = first + (st.packed[size_t(d)] ? 1 : 0);
            chain_of[size_t(r * k + j)] = c;
            n_used[c] = std::max(n_used[c], ++used[c]);
            const int32_t slot = st.slot[size_t(d)];
            lo[c] = fill[c] < 0 ? slot : std::min(lo[c], slot);
            hi[c] = fill[c] < 0 ? slot : std::max(hi[c], slot);
            fill[c] = d;
        }
    }
    for (int64_t r = 0; r < rows; ++r) {
        const int32_t* top = row_of(st.top, r);
        int32_t at[L::n_chains] = {};
        auto put = [&](int32_t c, int32_t d) {
            entries_of(st.chains[c].ids)[r * k + at[c]] = st.slot[size_t(d)] - lo[c];
            if (st.chains[c].eids) entries_of(st.chains[c].eids)[r * k + at[c]] = st.distinct[size_t(d)];
            ++at[c];
        };
        for (int32_t j = 0; j < k; ++j) {
            const int32_t c = chain_of[size_t(r * k + j)];
            if (c < 0) continue;
            entries_of(st.gather)[r * k + j] = block(c) + int32_t(r * k) + at[c];
            put(c, st.index_of[size_t(top[j])]);
        }
        for (int32_t c = first; c < first + 2; ++c) {
            while (at[c] < n_used[c]) put(c, fill[c]);
            // The bias rows of the entries past a chain's width are added to outputs never read: any expert will do.
            for (int32_t p = at[c]; st.chains[c].eids && p < k; ++p) entries_of(st.chains[c].eids)[r * k + p] = 0;
        }
    }
    int32_t skipped = 0;
    for (int32_t c = first; c < first + 2; ++c) {
        if (!st.chains[c].ids) continue;
        st.chains[c].ids->ne[0] = n_used[c];
        for (auto& [w, offset] : st.chains[c].weights) place_arena_view(w, *cache, offset, lo[c], hi[c] - lo[c] + 1);
        skipped += set_computed(st.chains[c], n_used[c] > 0);
    }
    clock_->skip(skipped);
}

void model_runner::resolve_streamed_layer(streamed_layer& st) {
    if (kept_step_->error) return;  // the graph stops after the failed node
    const int32_t k = hparams.n_expert_used, X = hparams.n_expert;
    const int64_t rows = st.top->ne[1];
    try {
        cache->unpin_all();  // the layer before has computed its experts

        // Recall of the prediction made one layer earlier, counted for a lone one-token step (as the layer path).
        if (seqs.size() == 1 && rows == 1 && !next_experts.empty()) {
            predicted += uint64_t(k);
            const int32_t* top = row_of(st.top, 0);
            for (int32_t j = 0; j < k; ++j) {
                if (std::find(next_experts.begin(), next_experts.end(), top[j]) != next_experts.end()) ++predicted_hits;
            }
        }

        // The distinct experts in order of first use, acquired (demand reads queue first), then the predictions.
        st.index_of.assign(size_t(X), -1);
        st.distinct.clear();
        st.slot.clear();
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t* top = row_of(st.top, r);
            for (int32_t j = 0; j < k; ++j) {
                if (st.index_of[size_t(top[j])] >= 0) continue;
                st.index_of[size_t(top[j])] = int32_t(st.distinct.size());
                st.distinct.push_back(top[j]);
            }
        }
        for (int32_t e : st.distinct) st.slot.push_back(cache->acquire(st.layer, e, false));
        std::vector<int32_t> next, later;
        auto merge = [&](std::vector<int32_t>& into, const ggml_tensor* pred) {
            for (int64_t r = 0; pred && r < rows; ++r) {
                const int32_t* ids = row_of(pred, r);
                for (int64_t j = 0; j < pred->ne[0]; ++j) {
                    if (std::find(into.begin(), into.end(), ids[j]) == into.end()) into.push_back(ids[j]);
                }
            }
        };
        merge(next, st.pred);
        merge(later, st.pred_later);
        if (!next.empty()) {
            cache->cancel_prefetches();
            for (int32_t e : next) cache->prefetch(st.layer + 1, e, false);
            for (int32_t e : later) cache->prefetch(st.layer + 2, e, false);
        }
        next_experts = std::move(next);
        later_experts = std::move(later);

        // What is ready now is computed first; the rest is late.
        std::vector<int32_t> pending(st.slot);
        const std::vector<int32_t> ready = cache->take_ready(pending);
        st.late.assign(st.distinct.size(), 1);
        for (size_t d = 0; d < st.distinct.size(); ++d) {
            if (std::find(ready.begin(), ready.end(), st.slot[d]) != ready.end()) st.late[d] = 0;
        }

        // Each ready blob's layout: repacked where it is, or where it is expected to stay (repacked now), else as
        // read.
        st.packed.assign(st.distinct.size(), 0);
        const pack_layer& pl = mdl->expert_layers[size_t(st.layer)];
        for (size_t d = 0; d < st.distinct.size() && st.packable; ++d) {
            if (st.late[d]) continue;
            const int64_t key = int64_t(st.layer) * X + st.distinct[d];
            uint8_t* blob = cache->slot_memory(st.slot[d]);
            if (repacker->is_repacked(st.slot[d], blob, key, false)) {
                st.packed[d] = 1;
            } else if (cache->expected_to_stay(key)) {
                repacker->plan(st.repack.job, st.slot[d], blob, pl, key, false);
                st.packed[d] = 1;
            }
        }
        place_streamed_routes(st, false);

        // Nothing to repack, or nothing late: those nodes are left out of this step.
        int32_t skipped = 0;
        if (st.repack_node) skipped += set_computed(st.repack_node, !st.repack.job.pieces.empty());
        if (std::find(st.late.begin(), st.late.end(), 1) == st.late.end()) {
            skipped += set_computed(st.resolve_late, false);
            for (int32_t c = streamed_layer::late_plain; c < streamed_layer::n_chains; ++c) {
                skipped += set_computed(st.chains[c], false);
            }
        }
        clock_->skip(skipped);
    } catch (...) {
        // Nothing of this layer was repacked: the graph stops before its repack node.
        st.repack.job = expert_repacker::job();
        kept_step_->error = std::current_exception();
        clock_->stop = true;
    }
}

void model_runner::resolve_late_experts(streamed_layer& st) {
    if (kept_step_->error) return;
    try {
        std::vector<int32_t> pending;
        for (size_t d = 0; d < st.distinct.size(); ++d) {
            if (st.late[d]) pending.push_back(st.slot[d]);
        }
        late_experts += pending.size();
        while (!pending.empty()) cache->wait_any_ready(pending);
        // A late blob is computed as read, unless the I/O thread repacked it (it was expected to stay).
        const int32_t X = hparams.n_expert;
        for (size_t d = 0; d < st.distinct.size() && st.packable; ++d) {
            if (!st.late[d]) continue;
            const int64_t key = int64_t(st.layer) * X + st.distinct[d];
            st.packed[d] = repacker->is_repacked(st.slot[d], cache->slot_memory(st.slot[d]), key, false) ? 1 : 0;
        }
        place_streamed_routes(st, true);
    } catch (...) {
        kept_step_->error = std::current_exception();
        clock_->stop = true;
    }
}

void model_runner::streaming_step(int32_t n_rows) {
    const int32_t L = hparams.n_layer;

    std::vector<int64_t> shape = resident_shape(n_rows);
    shape.insert(shape.end(), {-1, cache->n_slots(), repack_experts ? 1 : 0});  // -1: a streaming step
    const bool keep = kept_step_ && kept_step_->epoch == scratch_epoch_ && kept_step_->shape == shape;
    if (!keep) {
        kept_step_.reset();
        // Views per layer: the arena's view of each product (three at the most) in each of the four chains.
        build_kept_step(n_rows, streaming_step_bytes(n_rows), streaming_step_nodes(), 16, true, nullptr,
                        [&](int32_t layer, const attention_nodes& n) {
                            if (kept_step_->streamed.empty()) kept_step_->streamed.resize(size_t(L));
                            streamed_layer& st = kept_step_->streamed[size_t(layer)];
                            st.runner = this;
                            st.layer = layer;
                            st.packable =
                                repack_experts && repacker->layer_repackable(mdl->expert_layers[size_t(layer)]);
                            return add_streamed_moe(kept_step_->ctx.get(), kept_step_->views.get(), st, n);
                        });
        kept_step_->shape = std::move(shape);
    } else {
        refill_kept_step();
    }

    // The step starts without predictions (layer 0 reads on demand) and ends with every slot released, each
    // chain's ids and views as wide as built (the backend plans the next computation from them) and the repacked
    // blobs known.
    next_experts.clear();
    later_experts.clear();
    kept_step_->error = nullptr;
    clock_->stop = false;
    auto finish = [&] {
        clock_->stop = false;
        cache->unpin_all();
        for (streamed_layer& st : kept_step_->streamed) {
            for (streamed_chain& c : st.chains) {
                if (c.ids) c.ids->ne[0] = hparams.n_expert_used;
                for (auto& [w, offset] : c.weights) place_arena_view(w, *cache, offset, 0, cache->n_slots());
                set_computed(c, true);
            }
            if (st.repack_node) set_computed(st.repack_node, true);
            if (st.resolve_late) set_computed(st.resolve_late, true);
            if (!st.repack.job.pieces.empty()) repacker->finish(st.repack.job);
            st.repack.job = expert_repacker::job();
        }
        next_experts.clear();
        later_experts.clear();
    };
    try {
        compute(kept_step_->gf, keep, kept_step_->spans);
    } catch (...) {
        const std::exception_ptr error = kept_step_->error;
        finish();
        kept_step_.reset();
        if (error) std::rethrow_exception(error);
        throw;
    }
    finish();
    head_done_ = true;
    streamed_steps++;
}
