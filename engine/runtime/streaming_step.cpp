// The streaming step: a decode step of a few rows computed as one graph while only part of the experts is resident,
// so that a step whose experts are mostly cached costs about what a resident step costs, instead of one graph and
// host round trip per layer.
//
// The graph is the resident step's (every layer's attention and routing, experts and the head), with two changes per
// layer. Its attention also predicts the next two layers' experts. After its routing comes the layer's resolve node,
// which this thread runs as thread 0 of the graph while the other threads wait at the node's barrier: it releases the
// previous layer's slots (their products have run), acquires the routed experts from the cache (counting their
// uses, reading the missing ones on demand), queues the reads of the predicted experts behind them (as the layer path
// does, cancelling the predictions still queued from the layer before), waits only for the routed experts still in
// flight, and writes their slots into the ids of the products, which address the whole arena as one array of
// experts (slot i is matrix i).
//
// A blob is computed repacked when it is (or, being expected to stay, is repacked now by the repack node that
// follows resolve), else on the layout read from disk, as the layer path decides. A layer whose type has repacked
// kernels therefore has two chains of products, one over each layout: resolve sorts each row's routes into the
// chain of its blob, sets how many entries per row each chain computes (the products' ids hold that many; the rest of
// their outputs is never read), and each route's output is gathered back in route order before the weighted sum.
// The products compute each (expert, row) pair with the kernels and summation order of the layer path, so the
// results are the same.
//
// The graph is kept for the steps of the same shape (as the resident step's is); the resolve nodes rewrite the ids.
// A resolve node that fails (the cache's errors) stops the graph after it; the error is thrown after the graph.
#include <algorithm>
#include <cstring>

#include "engine/runtime/expert_cache.h"
#include "engine/runtime/expert_graph.h"
#include "engine/runtime/expert_repack.h"
#include "engine/runtime/model_runner.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace {

// The resident step's bounds: up to 7 rows (ggml's per-row kernels), rows x layers within a prompt layer's graph.
constexpr int32_t max_streamed_rows = 7;
constexpr int64_t max_streamed_row_layers = 512;

void resolve_task(ggml_tensor*, const ggml_tensor*, const ggml_tensor*, const ggml_tensor*, int ith, int, void* data) {
    if (ith != 0) return;
    auto* st = static_cast<streamed_layer*>(data);
    st->runner->resolve_streamed_layer(*st);
}

void repack_task(ggml_tensor*, const ggml_tensor*, int ith, int nth, void* data) {
    auto* repack = static_cast<graph_repack*>(data);
    if (!repack->job.pieces.empty()) repack->repacker->run(repack->job, ith, nth);
}

const int32_t* row_of(const ggml_tensor* t, int64_t r) {
    return reinterpret_cast<const int32_t*>(static_cast<const char*>(t->data) + r * t->nb[1]);
}

int32_t* entries_of(ggml_tensor* t) { return static_cast<int32_t*>(t->data); }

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
    // The resident step's, twice for the two chains, with the predictions, ids and the gathered outputs.
    const size_t extra = sizeof(float) * R * (8 * X + 4 * k * E + 16 * k) + 32 * (ggml_tensor_overhead() + 64);
    return 2 * resident_step_bytes(n_rows) + size_t(hparams.n_layer) * extra;
}

size_t model_runner::streaming_step_nodes() const {
    return size_t(hparams.n_layer) * (attention_node_count() + 4 * size_t(hparams.n_expert_used) + 96) + 32;
}

ggml_tensor* model_runner::add_streamed_moe(ggml_context* ctx, ggml_context* views, streamed_layer& st,
                                            const attention_nodes& n) {
    const int64_t E = hparams.n_embd, rows = n.f->ne[1], k = hparams.n_expert_used;
    const pack_layer& pl = mdl->expert_layers[size_t(st.layer)];
    const expert_biases biases = layer_expert_biases(st.layer);
    st.top = n.top;
    st.pred = n.pred;
    st.pred_later = n.pred_later;
    ggml_tensor* in = ggml_reshape_3d(ctx, n.f, E, 1, rows);
    auto chain = [&](ggml_tensor* ids, ggml_tensor* eids, bool packed) {
        auto product = [&](const pack_part& part, int64_t out_rows, ggml_tensor* x) {
            ggml_tensor* w = arena_view(views, *cache, part, out_rows, 0, cache->n_slots());
            if (packed) repacker->mark(w, part);
            return ggml_mul_mat_id(ctx, w, x, ids);
        };
        ggml_tensor* act = nullptr;
        ggml_tensor* out = nullptr;
        add_expert_ffn(ctx, pl, is_gpt_oss, biases, in, eids, product, act, out);
        return out;  // (E, k, rows)
    };
    auto expert_ids = [&] { return is_gpt_oss ? ggml_new_tensor_2d(ctx, GGML_TYPE_I32, k, rows) : nullptr; };

    // Resolve runs after the routing and the predictions (its sources), before any product (its output is ids).
    st.ids_plain = ggml_map_custom3(ctx, n.top, n.pred ? n.pred : n.top, n.pred_later ? n.pred_later : n.top,
                                    resolve_task, 1, &st);
    st.eids_plain = expert_ids();
    ggml_tensor* out = chain(st.ids_plain, st.eids_plain, false);
    if (st.packable) {
        st.repack.repacker = repacker.get();
        st.ids_packed = ggml_map_custom1(ctx, st.ids_plain, repack_task, GGML_N_TASKS_MAX, &st.repack);
        st.eids_packed = expert_ids();
        ggml_tensor* packed = chain(st.ids_packed, st.eids_packed, true);
        st.gather = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, k * rows);
        ggml_tensor* both = ggml_reshape_2d(ctx, ggml_concat(ctx, packed, out, 1), E, 2 * k * rows);
        out = ggml_reshape_3d(ctx, ggml_get_rows(ctx, both, st.gather), E, k, rows);
    }
    ggml_tensor* moe = weighted_expert_sum(ctx, out, ggml_reshape_3d(ctx, n.w, 1, k, rows));
    return ggml_add(ctx, n.h, moe);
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
        std::vector<int32_t> index_of(size_t(X), -1), distinct, slot;
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t* top = row_of(st.top, r);
            for (int32_t j = 0; j < k; ++j) {
                if (index_of[size_t(top[j])] >= 0) continue;
                index_of[size_t(top[j])] = int32_t(distinct.size());
                distinct.push_back(top[j]);
            }
        }
        for (int32_t e : distinct) slot.push_back(cache->acquire(st.layer, e, false));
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

        std::vector<int32_t> pending(slot);
        while (!pending.empty()) cache->wait_any_ready(pending);

        // Each blob's layout: repacked where it is, or where it is expected to stay (repacked now), else as read.
        std::vector<uint8_t> packed(distinct.size(), 0);
        const pack_layer& pl = mdl->expert_layers[size_t(st.layer)];
        for (size_t d = 0; d < distinct.size() && st.packable; ++d) {
            const int64_t key = int64_t(st.layer) * X + distinct[d];
            uint8_t* blob = cache->slot_memory(slot[d]);
            if (repacker->is_repacked(slot[d], blob, key, false)) {
                packed[d] = 1;
            } else if (cache->expected_to_stay(key)) {
                repacker->plan(st.repack.job, slot[d], blob, pl, key, false);
                packed[d] = 1;
            }
        }

        // Each row's routes into the chain of its blob, in route order, then padding up to the chain's widest row
        // (a copy of an entry of that chain: computed, never gathered); the gather takes them back in route order.
        int32_t n_plain = 0, n_packed = 0;
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t* top = row_of(st.top, r);
            int32_t p = 0;
            for (int32_t j = 0; j < k; ++j) p += packed[size_t(index_of[size_t(top[j])])];
            n_packed = std::max(n_packed, p);
            n_plain = std::max(n_plain, k - p);
        }
        int32_t fill_plain = -1, fill_packed = -1;  // an entry of each chain: (slot, expert)
        for (size_t d = 0; d < distinct.size(); ++d) (packed[d] ? fill_packed : fill_plain) = int32_t(d);
        for (int64_t r = 0; r < rows; ++r) {
            const int32_t* top = row_of(st.top, r);
            int32_t p = 0, u = 0;
            auto put = [&](ggml_tensor* ids, ggml_tensor* eids, int32_t at, int32_t d) {
                entries_of(ids)[r * k + at] = slot[size_t(d)];
                if (eids) entries_of(eids)[r * k + at] = distinct[size_t(d)];
            };
            for (int32_t j = 0; j < k; ++j) {
                const int32_t d = index_of[size_t(top[j])];
                if (packed[size_t(d)]) {
                    if (st.gather) entries_of(st.gather)[r * k + j] = int32_t(r * 2 * k + p);
                    put(st.ids_packed, st.eids_packed, p++, d);
                } else {
                    if (st.gather) entries_of(st.gather)[r * k + j] = int32_t(r * 2 * k + k + u);
                    put(st.ids_plain, st.eids_plain, u++, d);
                }
            }
            for (; p < n_packed; ++p) put(st.ids_packed, st.eids_packed, p, fill_packed);
            for (; u < n_plain; ++u) put(st.ids_plain, st.eids_plain, u, fill_plain);
            // The bias rows of the entries past a chain's width are added to outputs never read: any expert will do.
            for (; st.eids_packed && p < k; ++p) entries_of(st.eids_packed)[r * k + p] = 0;
            for (; st.eids_plain && u < k; ++u) entries_of(st.eids_plain)[r * k + u] = 0;
        }
        st.ids_plain->ne[0] = n_plain;
        if (st.ids_packed) st.ids_packed->ne[0] = n_packed;
    } catch (...) {
        // Nothing of this layer was repacked: the graph stops before its repack node.
        st.repack.job = expert_repacker::job();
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
        build_kept_step(n_rows, streaming_step_bytes(n_rows), streaming_step_nodes(), 8, true, nullptr,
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
    // chain's ids as wide as built (the backend plans the next computation from them) and the repacked blobs known.
    next_experts.clear();
    later_experts.clear();
    kept_step_->error = nullptr;
    clock_->stop = false;
    auto finish = [&] {
        clock_->stop = false;
        cache->unpin_all();
        for (streamed_layer& st : kept_step_->streamed) {
            st.ids_plain->ne[0] = hparams.n_expert_used;
            if (st.ids_packed) st.ids_packed->ne[0] = hparams.n_expert_used;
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
