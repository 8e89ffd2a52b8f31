// The runner on its own: results independent of the cache size and of batching, KV save and load, the order of
// the eval checks, the KV allocation guard, the counters and the importance-matrix sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/runtime/cache_sizing.h"
#include "engine/runtime/expert_repack.h"
#include "engine/runtime/read_gate.h"
#include "runner_fixture.h"
#include "fixtures/error_of.h"

// Huge allocations in the KV guard test must fail with a null pointer under the address sanitizer too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

using namespace runner_test;

constexpr uint64_t MiB = 1048576;

namespace {

struct arch_case {
    const char* name;
    fixture_model_options (*options)();
};

std::string case_name(const ::testing::TestParamInfo<arch_case>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::vector<float> rows(const std::vector<float>& logits, int first, int count, int V) {
    return std::vector<float>(logits.begin() + size_t(first) * V, logits.begin() + size_t(first + count) * V);
}

class RunnerArchs : public ::testing::TestWithParam<arch_case> {};

TEST_P(RunnerArchs, SixteenSlotsGiveTheSameLogitsAsEveryExpertResident) {
    const packed_model& p = packed(GetParam().name, GetParam().options());
    auto all = load(p, 0, 512, 1, 0);
    auto small = load(p, 16, 512, 1, 2);  // the minimum cache, with prefetching on
    ASSERT_EQ(small->cache->n_slots(), 16);
    const int V = all->m.hparams.n_vocab;
    const std::vector<int32_t> prompt = random_tokens(200, 3);

    const std::vector<float> want = all->runner->eval({request(0, prompt, true)});
    const std::vector<float> got = small->runner->eval({request(0, prompt, true)});
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "prefill logits differ";
    // 200 tokens route to more distinct experts per layer than there are slots: the layers ran in chunks.
    EXPECT_GT(small->cache->stats().misses, uint64_t(16 * all->m.hparams.n_layer));

    int32_t next = argmax(want.data() + size_t(199) * V, V);
    for (int i = 0; i < 8; ++i) {
        const std::vector<float> a = all->runner->eval_sequence({next});
        const std::vector<float> b = small->runner->eval_sequence({next});
        ASSERT_TRUE(a == b) << "decode step " << i;
        next = argmax(a.data(), V);
    }
}

// What the engine sets aside beside the cache for its working memory covers a full prompt step of the runner (its
// graph memory and row buffers), without holding far more than it uses. (On these narrow fixture models the head's
// share is large; on the bench models the estimate is 1.1-1.4 times the use.)
TEST_P(RunnerArchs, WorkingMemoryEstimateCoversAPromptStep) {
    const packed_model& p = packed(GetParam().name, GetParam().options());
    auto l = load(p, 0, 1024, 1);
    const model_hparams& hp = l->m.hparams;
    // Every expert in memory first, as in a warm engine: each layer then runs as one graph, the largest the step
    // builds, on every run alike (from a cold cache the graphs follow the order in which reads end).
    l->cache->warm_start(std::vector<float>(size_t(hp.n_layer) * size_t(hp.n_expert), 1.0f));
    l->cache->wait_warm_start();
    l->runner->eval({request(0, random_tokens(512, 41))});
    const uint64_t rows = 512, E = uint64_t(hp.n_embd), k = uint64_t(hp.n_expert_used);
    const uint64_t used =
        l->runner->scratch_high_water + rows * 4 * (E * (k + 2) + 2 * k) + 4 * l->runner->logits.size();
    const uint64_t set_aside =
        engine_working_bytes(hp, 1024, 1, 512, l->m.arch == "gpt-oss") - 96 * MiB;  // less the program's share
    EXPECT_GE(set_aside, used);
    EXPECT_LE(set_aside, used * 2);
}

// One-token sequences of a batch go through the products together; a row must still come out exactly as when its
// sequence runs alone, whether the one-token rows lie together or around a longer sequence's rows.
TEST_P(RunnerArchs, BatchRowsEqualWhatEachSequenceGivesAlone) {
    const packed_model& p = packed(GetParam().name, GetParam().options());
    auto batched = load(p, 0, 512, 3);
    auto alone = load(p, 0, 512, 3);
    const int V = batched->m.hparams.n_vocab;
    struct part {
        int slot;
        std::vector<int32_t> tokens;
        bool all_logits;
    };
    const std::vector<std::vector<part>> steps = {
        {{0, random_tokens(40, 21), false}, {1, random_tokens(33, 22), false}, {2, random_tokens(9, 25), false}},
        {{0, random_tokens(5, 23), true}, {1, random_tokens(1, 24), false}},
        {{0, random_tokens(1, 26), false}, {2, random_tokens(3, 27), true}, {1, random_tokens(1, 28), false}},
        {{1, random_tokens(1, 29), false}, {0, random_tokens(1, 30), false}, {2, random_tokens(1, 31), false}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<sequence_request> batch;
        for (const part& q : steps[i]) batch.push_back(request(q.slot, q.tokens, q.all_logits));
        const std::vector<float> got = batched->runner->eval(batch);
        int row = 0;
        for (const part& q : steps[i]) {
            const int n = q.all_logits ? int(q.tokens.size()) : 1;
            ASSERT_LE(size_t(row + n) * V, got.size());
            EXPECT_TRUE(rows(got, row, n, V) == alone->runner->eval({request(q.slot, q.tokens, q.all_logits)}))
                << "step " << i << " slot " << q.slot;
            row += n;
        }
        EXPECT_EQ(size_t(row) * V, got.size()) << "step " << i;
    }
    EXPECT_EQ(batched->runner->n_past, (std::vector<int32_t>{47, 36, 13}));
    EXPECT_EQ(batched->runner->n_past, alone->runner->n_past);
}

TEST_P(RunnerArchs, SavedCellsLoadedIntoAnotherSlotContinueIdentically) {
    const packed_model& p = packed(GetParam().name, GetParam().options());
    auto l = load(p, 0, 512, 3);
    model_runner& r = *l->runner;
    r.eval({request(0, random_tokens(40, 31))});

    std::stringstream saved;
    r.save_kv(saved, 40, 0);
    r.load_kv(saved, 40, 40, 1);
    EXPECT_EQ(r.n_past[1], 40);
    const std::vector<int32_t> t = random_tokens(1, 32);
    const std::vector<float> from_slot0 = r.eval({request(0, t)});
    EXPECT_TRUE(from_slot0 == r.eval({request(1, t)}));

    // A prefix of a longer block: the first 25 of 40 stored cells in every layer.
    saved.clear();
    saved.seekg(0);
    r.load_kv(saved, 25, 40, 2);
    EXPECT_EQ(r.n_past[2], 25);
    r.n_past[0] = 25;  // the same prefix, reused in place
    const std::vector<float> prefix = r.eval({request(0, t)});
    EXPECT_TRUE(prefix == r.eval({request(2, t)}));
    EXPECT_FALSE(prefix == from_slot0);
}

// Largest |a - b| of each row, as a fraction of b's range, over `n` rows of V.
double worst_relative_error(const std::vector<float>& a, const std::vector<float>& b, int n, int V) {
    double worst = 0.0;
    for (int r = 0; r < n; ++r) {
        const float* x = a.data() + size_t(r) * V;
        const float* y = b.data() + size_t(r) * V;
        float lo = y[0], hi = y[0];
        double d = 0.0;
        for (int i = 0; i < V; ++i) {
            lo = std::min(lo, y[i]);
            hi = std::max(hi, y[i]);
            d = std::max(d, std::fabs(double(x[i]) - double(y[i])));
        }
        worst = std::max(worst, d / std::max(1e-6, double(hi - lo)));
    }
    return worst;
}

// A qwen3moe model whose experts are all q4_K, a type that ggml repacks.
const packed_model& q4k_model() {
    fixture_model_options o = qwen3moe_options();
    o.seed = 13;
    o.n_embd = 256;
    o.n_ff_exp = 256;
    o.layer_expert_type = {{0, "q4_K"}, {1, "q4_K"}, {2, "q4_K"}};
    return packed("qwen3moe-q4k", o);
}

// q4_K experts that stay in the cache (every one when all fit, else the hot ones) are repacked in place; those that
// stream through a small cache are computed as read. One layer's graph then mixes both layouts, and a repacked
// slot that is evicted and read again must be recognised as plain. Both layouts give the same numbers up to the
// rounding of ggml's interleaved kernels (libllama's own repacked and plain runs differ by about 2e-3 of the
// range on such a model; a blob computed in the wrong layout gives garbage). Here the all-resident prompt runs its
// busy experts through the four-row kernel, whose rounding differs again: the two runs drift apart by up to about
// 5e-3 over the prompt and the decode steps after it (4.7e-3 with the one-row kernel alone), so 1e-2 is allowed.
// With 16 slots the steps go layer by layer; with 48 each decode step is one graph (the streaming step), whose
// layers then compute both layouts side by side.
void expect_streamed_experts_as_read_and_hot_ones_repacked(int n_slots) {
    const packed_model& p = q4k_model();
    auto all = load(p, 0, 256, 1);
    auto small = load(p, n_slots, 256, 1, 2);
    auto plain = load(p, 0, 256, 1);
    plain->runner->repack_experts = false;
    // Random prompts first (slots evicted and read again), then one token every other step, for longer than a
    // halving period of the usage scores (4096 uses, 12 a step): its experts become the busy hot ones, while the
    // random tokens between keep every other expert streaming (a cache where most uses find their expert ready
    // would expect every expert to stay).
    for (uint32_t seed = 20; seed < 23; ++seed) {
        small->runner->eval({request(0, random_tokens(60, seed))});
        small->runner->n_past[0] = 0;
    }
    const std::vector<int32_t> between = random_tokens(250, 5);
    for (int i = 0; i < 500; ++i) {
        if (small->runner->n_past[0] == 200) small->runner->n_past[0] = 0;
        small->runner->eval_sequence({i % 2 == 0 ? 1000 : between[size_t(i / 2)]});
    }
    small->runner->n_past[0] = 0;

    const std::vector<int32_t> prompt = random_tokens(100, 4);
    const std::vector<float> want = all->runner->eval({request(0, prompt, true)});
    const std::vector<float> got = small->runner->eval({request(0, prompt, true)});
    const std::vector<float> as_read = plain->runner->eval({request(0, prompt, true)});
    const int V = all->m.hparams.n_vocab;
    EXPECT_FALSE(as_read == want) << "nothing was repacked with every expert resident";
    EXPECT_LT(worst_relative_error(got, want, 100, V), 1e-2);
    EXPECT_LT(worst_relative_error(as_read, want, 100, V), 1e-2);

    int32_t next = argmax(want.data() + size_t(99) * V, V);
    for (int i = 0; i < 4; ++i) {
        const std::vector<float> a = all->runner->eval_sequence({next});
        ASSERT_LT(worst_relative_error(small->runner->eval_sequence({next}), a, 1, V), 1e-2) << "decode step " << i;
        next = argmax(a.data(), V);
    }
    EXPECT_EQ(small->runner->streamed_steps, n_slots < 48 ? 0u : 504u);
    // The busy experts stay repacked; the ones the decode steps streamed in were computed as read. (The prompt's
    // experts with many rows each were repacked too: their products alone pass over a blob many times.)
    int repacked = 0, ready = 0;
    const std::vector<expert_slot> slots = small->cache->slots_snapshot();
    for (size_t s = 0; s < slots.size(); ++s) {
        if (slots[s].state != slot_state::ready) continue;
        ++ready;
        const uint8_t* blob = small->cache->slot_memory(int32_t(s));
        repacked += small->runner->repacker->is_repacked(int32_t(s), blob, slots[s].key, false) ? 1 : 0;
    }
    EXPECT_GT(repacked, 0) << "no busy expert was repacked";
    EXPECT_LT(repacked, ready) << "streaming experts were repacked";
}

TEST(RunnerRepack, StreamingExpertsAreComputedAsReadAndHotOnesRepacked) {
    expect_streamed_experts_as_read_and_hot_ones_repacked(16);
}

TEST(RunnerRepack, OneGraphStreamingStepsComputeBothLayouts) { expect_streamed_experts_as_read_and_hot_ones_repacked(48); }

// With every expert resident, the reads of a warm start are repacked by the I/O threads before the first step, and
// that step computes exactly what repacking inside the step gives.
TEST(RunnerRepack, WarmStartIsRepackedOnTheIoThreads) {
    const packed_model& p = q4k_model();
    auto cold = load(p, 0, 256, 1);
    auto warm = load(p, 0, 256, 1);
    const size_t keys = size_t(warm->m.hparams.n_layer) * size_t(warm->m.hparams.n_expert);
    warm->cache->warm_start(std::vector<float>(keys, 1.0f));
    warm->cache->wait_warm_start();
    const std::vector<expert_slot> slots = warm->cache->slots_snapshot();
    size_t repacked = 0;
    for (size_t s = 0; s < slots.size(); ++s) {
        if (slots[s].state != slot_state::ready) continue;
        const uint8_t* blob = warm->cache->slot_memory(int32_t(s));
        repacked += warm->runner->repacker->is_repacked(int32_t(s), blob, slots[s].key, false) ? 1 : 0;
    }
    EXPECT_EQ(repacked, keys);

    const std::vector<int32_t> prompt = random_tokens(40, 5);
    const std::vector<float> want = cold->runner->eval({request(0, prompt, true)});
    EXPECT_TRUE(warm->runner->eval({request(0, prompt, true)}) == want);
    EXPECT_EQ(warm->cache->stats().misses, 0u);
}

// Loads every expert into the cache, as a warm start with a slot for each does.
void read_every_expert(loaded_model& l) {
    l.cache->warm_start(std::vector<float>(size_t(l.m.hparams.n_layer) * size_t(l.m.hparams.n_expert), 1.0f));
    l.cache->wait_warm_start();
}

// With every expert resident in key order, a step of a few rows is one graph. It must compute exactly what the
// layer-by-layer path computes (forced in the second runner by importance sums, which the one graph does not
// collect): decode steps of one sequence, a three-token step with every token's logits, and one-token steps of
// three slots at once, each shape several times. Until every expert is resident, steps go layer by layer.
void expect_resident_steps_match_layer_path(const packed_model& p) {
    auto one = load(p, 0, 256, 3);
    auto layered = load(p, 0, 256, 3);
    std::vector<float> sums(size_t(layered->m.hparams.n_layer) * layered->m.hparams.n_expert *
                            size_t(layered->m.hparams.n_embd + layered->m.hparams.n_ff_exp));
    layered->runner->imatrix = &sums;

    one->runner->eval({request(0, random_tokens(1, 40))});
    EXPECT_EQ(one->runner->resident_steps, 0u) << "a step before every expert was read";
    one->runner->n_past[0] = 0;
    read_every_expert(*one);
    read_every_expert(*layered);
    ASSERT_TRUE(one->cache->every_expert_in_key_order());
    const uint64_t one_hits = one->cache->stats().hits, layered_hits = layered->cache->stats().hits;

    const int V = one->m.hparams.n_vocab;
    for (int32_t s = 0; s < 3; ++s) {
        const std::vector<int32_t> prompt = random_tokens(20 + s, 41 + s);
        ASSERT_TRUE(one->runner->eval({request(s, prompt)}) == layered->runner->eval({request(s, prompt)}));
    }
    int32_t next = 1000;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> a = one->runner->eval({request(0, {next})});
        ASSERT_TRUE(a == layered->runner->eval({request(0, {next})})) << "decode step " << i;
        next = argmax(a.data(), V);
    }
    const std::vector<int32_t> three = random_tokens(3, 45);
    EXPECT_TRUE(one->runner->eval({request(1, three, true)}) == layered->runner->eval({request(1, three, true)}));
    const std::vector<sequence_request> batch = {request(0, {next}), request(1, {7}), request(2, {next})};
    EXPECT_TRUE(one->runner->eval(batch) == layered->runner->eval(batch));
    // Steps of one shape compute one kept graph again, each with its own positions, masks and new cells; a prompt
    // computed in between (layer by layer, on the same working memory) makes the next step build its graph anew.
    const std::vector<sequence_request> again = {request(0, {9}), request(1, {next}), request(2, {11})};
    EXPECT_TRUE(one->runner->eval(again) == layered->runner->eval(again));
    EXPECT_TRUE(one->runner->eval(batch) == layered->runner->eval(batch));
    const std::vector<int32_t> more = random_tokens(12, 46);
    for (int i = 0; i < 3; ++i) {
        if (i == 1) {
            EXPECT_TRUE(one->runner->eval({request(1, more)}) == layered->runner->eval({request(1, more)}));
        }
        const std::vector<float> a = one->runner->eval({request(0, {next})});
        ASSERT_TRUE(a == layered->runner->eval({request(0, {next})})) << "decode step " << i << " around a prompt";
        next = argmax(a.data(), V);
    }

    EXPECT_EQ(one->runner->resident_steps, 10u);
    EXPECT_EQ(layered->runner->resident_steps, 0u);
    EXPECT_EQ(one->runner->n_past, layered->runner->n_past);
    // Each step counts one use of each expert it routed to, as the layer path's acquires do.
    EXPECT_EQ(one->cache->stats().hits - one_hits, layered->cache->stats().hits - layered_hits);
    EXPECT_EQ(one->cache->usage_snapshot(), layered->cache->usage_snapshot());
}

// With part of the experts resident, a decode step of a few rows is one graph whose layers acquire their experts
// inside it. It must compute exactly what the layer path computes (forced by importance sums), count the same uses,
// and leave nothing pinned: decode steps of one sequence, one-token steps of three slots, a three-token step. With
// slow reads, the experts still in flight when a layer's routing is known are computed after its ready ones, by
// products of their own: the numbers stay the same.
void expect_streaming_steps_match_layer_path(const packed_model& p, bool slow_reads = false) {
    gate().reset();
    if (slow_reads) {
        gate().set_fault([](uint64_t, uint64_t length) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return long(length);
        });
    }
    struct reset_gate {
        ~reset_gate() { gate().reset(); }
    } reset_at_end;
    const int slots = 64;  // two thirds of the fixtures' experts: room for three rows' routes
    auto one = load(p, slots, 256, 3, 2);
    auto layered = load(p, slots, 256, 3, 2);
    std::vector<float> sums(size_t(layered->m.hparams.n_layer) * layered->m.hparams.n_expert *
                            size_t(layered->m.hparams.n_embd + layered->m.hparams.n_ff_exp));
    layered->runner->imatrix = &sums;
    const int V = one->m.hparams.n_vocab;
    for (int32_t s = 0; s < 3; ++s) {
        const std::vector<int32_t> prompt = random_tokens(20 + s, 51 + s);
        ASSERT_TRUE(one->runner->eval({request(s, prompt)}) == layered->runner->eval({request(s, prompt)}));
    }
    EXPECT_EQ(one->runner->streamed_steps, 0u) << "a prompt goes layer by layer";
    int32_t next = 1000;
    for (int i = 0; i < 6; ++i) {
        const std::vector<float> a = one->runner->eval({request(0, {next})});
        ASSERT_TRUE(a == layered->runner->eval({request(0, {next})})) << "decode step " << i;
        next = i % 2 ? argmax(a.data(), V) : random_tokens(1, 60 + i)[0];
    }
    const std::vector<sequence_request> batch = {request(0, {next}), request(1, {7}), request(2, {next})};
    EXPECT_TRUE(one->runner->eval(batch) == layered->runner->eval(batch));
    const std::vector<sequence_request> again = {request(0, {9}), request(1, {next}), request(2, {11})};
    EXPECT_TRUE(one->runner->eval(again) == layered->runner->eval(again));
    const std::vector<int32_t> three = random_tokens(3, 65);
    EXPECT_TRUE(one->runner->eval({request(1, three, true)}) == layered->runner->eval({request(1, three, true)}));
    EXPECT_EQ(one->runner->streamed_steps, 9u);
    EXPECT_EQ(one->runner->resident_steps, 0u);
    EXPECT_EQ(layered->runner->streamed_steps, 0u);
    EXPECT_EQ(one->runner->n_past, layered->runner->n_past);
    EXPECT_EQ(one->cache->usage_snapshot(), layered->cache->usage_snapshot());
    for (const expert_slot& s : one->cache->slots_snapshot()) EXPECT_EQ(s.pinned, 0);
    // The one-token steps of a lone sequence counted the recall of their predictions, as the layer path did.
    EXPECT_EQ(one->runner->predicted, layered->runner->predicted);
    EXPECT_GT(one->cache->stats().prefetch_issued, 0u);
    if (slow_reads) {
        EXPECT_GT(one->runner->late_experts, 0u);
    }
}

TEST_P(RunnerArchs, StreamingStepsComputeWhatTheLayerPathComputes) {
    expect_streaming_steps_match_layer_path(packed(GetParam().name, GetParam().options()));
}

TEST_P(RunnerArchs, StreamingStepsWithLateExpertsComputeWhatTheLayerPathComputes) {
    expect_streaming_steps_match_layer_path(packed(GetParam().name, GetParam().options()), true);
}

TEST_P(RunnerArchs, ResidentStepsComputeWhatTheLayerPathComputes) {
    expect_resident_steps_match_layer_path(packed(GetParam().name, GetParam().options()));
}

TEST(RunnerRepack, ResidentStepsOnRepackedExpertsComputeWhatTheLayerPathComputes) {
    expect_resident_steps_match_layer_path(q4k_model());
}

INSTANTIATE_TEST_SUITE_P(Archs, RunnerArchs,
                         ::testing::Values(arch_case{"qwen3moe", qwen3moe_options},
                                           arch_case{"gpt-oss", gpt_oss_options},
                                           arch_case{"gpt-oss-q8_0-attention", gpt_oss_q8_0_attention_options}),
                         case_name);

TEST(RunnerErrors, EvalChecksEachRequestInOrderBeforeAnyLayerRuns) {
    auto l = load(packed("qwen3moe", qwen3moe_options()), 0, 300, 2);
    model_runner& r = *l->runner;
    EXPECT_EQ(r.n_ctx, 512);
    r.eval({request(0, random_tokens(10, 1))});
    const std::vector<int32_t> past = r.n_past;

    struct {
        std::vector<sequence_request> batch;
        const char* error;
    } cases[] = {
        {{}, "eval: no sequences"},
        {{request(2, {1})}, "eval: slot out of range"},
        {{request(0, {})}, "eval: no tokens"},
        {{request(1, random_tokens(513, 2))}, "context full"},
        {{request(0, random_tokens(503, 2))}, "context full"},
        {{request(0, {1}), request(0, {2})}, "eval: slot twice in one batch"},
        {{request(0, {1}), request(0, {})}, "eval: no tokens"},  // the second request fails its own checks first
        {{request(1, {1}), request(0, {5, 151936})}, "token id out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { r.eval(c.batch); }), c.error);
        EXPECT_EQ(r.n_past, past) << c.error;
    }
    // Filling the context exactly is allowed.
    r.eval({request(0, random_tokens(502, 3))});
    EXPECT_EQ(r.n_past[0], 512);
}

TEST(RunnerErrors, KvTransfersRefuseBadCountsAndShortStreams) {
    auto l = load(packed("qwen3moe", qwen3moe_options()), 0, 256, 2);
    model_runner& r = *l->runner;
    r.eval({request(0, random_tokens(3, 1))});
    std::stringstream s;
    EXPECT_EQ(error_of([&] { r.save_kv(s, 4, 0); }), "save_kv: only 3 cells cached");
    r.save_kv(s, 3, 0);
    EXPECT_EQ(error_of([&] { r.load_kv(s, 4, 3, 1); }), "load_kv: bad cell count");
    EXPECT_EQ(error_of([&] { r.load_kv(s, 257, 300, 1); }), "load_kv: bad cell count");

    r.n_past[1] = 7;
    std::string bytes = s.str();
    std::stringstream cut(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(error_of([&] { r.load_kv(cut, 3, 3, 1); }), "load_kv: short read");
    EXPECT_EQ(r.n_past[1], 0);
}

TEST(RunnerErrors, ConstructionRefusesOtherArchsAndUnallocatableKvCaches) {
    auto l = load(packed("qwen3moe", qwen3moe_options()), 0, 256, 1);
    model other;
    other.arch = "llama";
    other.hparams = l->m.hparams;
    EXPECT_EQ(error_of([&] { model_runner(other, *l->cache, 1, 256, 0, 1); }),
              "unsupported model arch llama (qwen3moe, gpt-oss)");
    EXPECT_EQ(error_of([&] { model_runner(l->m, *l->cache, 1, INT32_MAX, 0, 1); }), "cannot allocate KV cache");
    EXPECT_EQ(error_of([&] { model_runner(l->m, *l->cache, 1, 1 << 30, 0, 1 << 16); }), "cannot allocate KV cache");
}

TEST(RunnerCounters, PredictionRecallAndPrefetchFollowTheSingleTokenSteps) {
    const packed_model& p = packed("qwen3moe", qwen3moe_options());
    auto l = load(p, 16, 512, 2, 1);
    model_runner& r = *l->runner;
    const int k = l->m.hparams.n_expert_used, n_layer = l->m.hparams.n_layer;
    r.eval({request(0, random_tokens(20, 1))});
    EXPECT_EQ(r.predicted, 0u);
    EXPECT_TRUE(r.next_experts.empty()) << "no prediction after the last layer";

    r.eval({request(0, random_tokens(1, 2))});
    // Layers 1 .. n_layer - 1 are compared with the prediction made one layer earlier.
    EXPECT_EQ(r.predicted, uint64_t(k * (n_layer - 1)));
    EXPECT_LE(r.predicted_hits, r.predicted);
    EXPECT_GT(l->cache->stats().prefetch_issued + r.predicted_hits, 0u);

    // Two one-token sequences: predictions are made and merged, but recall is not counted.
    const uint64_t before = r.predicted;
    r.eval({request(0, random_tokens(1, 3)), request(1, random_tokens(1, 4))});
    EXPECT_EQ(r.predicted, before);

    auto off = load(p, 16, 512, 1, -1);
    off->runner->eval({request(0, random_tokens(20, 1))});
    off->runner->eval({request(0, random_tokens(1, 2))});
    EXPECT_EQ(off->runner->predicted, 0u);
    EXPECT_EQ(off->cache->stats().prefetch_issued, 0u);
}

// Two runners of the qwen3moe pack with every expert read: `one` takes the resident step, `layered` the layer path
// (an importance matrix being gathered keeps it there).
struct resident_and_layered {
    std::unique_ptr<loaded_model> one, layered;
    std::vector<float> sums;
    resident_and_layered() {
        const packed_model& p = packed("qwen3moe", qwen3moe_options());
        one = load(p, 0, 512, 1, 2);
        layered = load(p, 0, 512, 1, 2);
        sums.resize(size_t(layered->m.hparams.n_layer) * layered->m.hparams.n_expert *
                    size_t(layered->m.hparams.n_embd + layered->m.hparams.n_ff_exp));
        layered->runner->imatrix = &sums;
        read_every_expert(*one);
        read_every_expert(*layered);
    }
    // Evaluates `prompt` in slot 0 of both; the token the resident runner's logits choose next.
    int32_t read_prompt(const std::vector<int32_t>& prompt) {
        const int32_t next = argmax(one->runner->eval({request(0, prompt)}).data(), one->m.hparams.n_vocab);
        layered->runner->eval({request(0, prompt)});
        return next;
    }
};

// The resident step makes no predictions in its graph, yet counts the recall of the next-layer prediction (from the
// residuals its graph leaves behind) as the layer path does, and splits its time into attention and routing, experts
// and head. Its first decode step is one whose predictions are made: the counters equal the layer path's exactly.
TEST(RunnerCounters, ResidentStepsCountRecallAndTheTimeOfTheirParts) {
    resident_and_layered pair;
    auto& one = pair.one;
    auto& layered = pair.layered;
    int32_t next = pair.read_prompt(random_tokens(12, 60));
    model_runner& r = *one->runner;
    ASSERT_EQ(r.resident_steps, 0u);
    const double attention = r.t_attention, experts = r.t_experts, head = r.t_head;

    const std::vector<float> a = r.eval({request(0, {next})});
    ASSERT_TRUE(a == layered->runner->eval({request(0, {next})}));
    EXPECT_EQ(r.resident_steps, 1u);
    EXPECT_EQ(r.predicted, layered->runner->predicted);
    EXPECT_EQ(r.predicted_hits, layered->runner->predicted_hits);
    EXPECT_GT(r.predicted_hits, 0u);
    EXPECT_GT(r.t_attention, attention);
    EXPECT_GT(r.t_experts, experts);
    EXPECT_GT(r.t_head, head);

    // A repeated token routes alike in every step: the recall stays what the layer path finds.
    for (int i = 0; i < 40; ++i) {
        r.eval({request(0, {next})});
        layered->runner->eval({request(0, {next})});
    }
    EXPECT_EQ(r.resident_steps, 41u);
    const double recall = double(r.predicted_hits) / double(r.predicted);
    const double layered_recall = double(layered->runner->predicted_hits) / double(layered->runner->predicted);
    EXPECT_GT(recall, 0.0);
    EXPECT_NEAR(recall, layered_recall, 0.1);
}

// A prompt short enough for the resident step is a resident step itself: the first decode step after it still makes
// its predictions (as the layer path's), so that a short run has a recall to show; then every 16th step does.
TEST(RunnerCounters, TheFirstDecodeStepAfterAResidentPromptCountsTheRecall) {
    resident_and_layered pair;
    auto& one = pair.one;
    auto& layered = pair.layered;
    const int32_t next = pair.read_prompt(random_tokens(5, 61));
    model_runner& r = *one->runner;
    ASSERT_EQ(r.resident_steps, 1u) << "the prompt was not a resident step";
    ASSERT_EQ(r.predicted, 0u);

    r.eval({request(0, {next})});
    layered->runner->eval({request(0, {next})});
    EXPECT_EQ(r.resident_steps, 2u);
    EXPECT_GT(r.predicted, 0u);
    EXPECT_EQ(r.predicted, layered->runner->predicted);
    EXPECT_EQ(r.predicted_hits, layered->runner->predicted_hits);

    const uint64_t one_step = r.predicted;
    for (int i = 0; i < 15; ++i) r.eval({request(0, {next})});
    EXPECT_EQ(r.predicted, one_step) << "a step between the sampled ones made predictions";
    r.eval({request(0, {next})});
    EXPECT_EQ(r.predicted, 2 * one_step) << "the 16th step after the first made none";
}

// While a one-token step waits for the reads of its first layer, the reads of the experts predicted for the next
// two layers are already queued behind them.
TEST(RunnerCounters, AStepQueuesTheNextTwoLayersReadsBeforeWaitingForItsOwn) {
    const packed_model& p = packed("qwen3moe", qwen3moe_options());
    auto l = load(p, 16, 512, 1, 0);
    const int k = l->m.hparams.n_expert_used, X = l->m.hparams.n_expert;
    gate().reset();
    gate().close();
    std::thread step([&] { l->runner->eval({request(0, random_tokens(1, 5))}); });
    gate().wait_held(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (l->cache->stats().prefetch_issued < uint64_t(2 * k) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<int> waiting(3, 0);  // queued or being read, per layer
    for (const expert_slot& s : l->cache->slots_snapshot())
        if (s.state == slot_state::queued || s.state == slot_state::loading) waiting[s.key / X]++;
    gate().open();
    step.join();
    gate().reset();
    EXPECT_EQ(waiting, (std::vector<int>{k, k, k}));
}

// A prompt chunk routes to nearly every expert: while it waits for the reads of its first layer, every expert of the
// next two layers is already queued behind them, with no prediction.
TEST(RunnerCounters, APromptChunkQueuesEveryExpertOfTheNextTwoLayers) {
    const packed_model& p = packed("qwen3moe", qwen3moe_options());
    const int X = qwen3moe_options().n_expert;
    auto l = load(p, 3 * X, 512, 1, 0);
    gate().reset();
    gate().close();
    std::thread step([&] { l->runner->eval({request(0, random_tokens(40, 6))}); });
    gate().wait_held(1);
    std::vector<int> waiting;  // queued or being read, per layer
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        waiting.assign(3, 0);
        for (const expert_slot& s : l->cache->slots_snapshot())
            if (s.state == slot_state::queued || s.state == slot_state::loading) waiting[s.key / X]++;
    } while (waiting[2] < X && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true));
    gate().open();
    step.join();
    gate().reset();
    EXPECT_GT(waiting[0], 0);
    EXPECT_EQ(waiting[1], X);
    EXPECT_EQ(waiting[2], X);
    EXPECT_EQ(l->runner->predicted, 0u);
}

TEST(RunnerCounters, LossyKnobsDropExpertsAndCountThem) {
    const packed_model& p = packed("qwen3moe", qwen3moe_options());
    auto exact = load(p, 0, 256, 1);
    auto lossy = load(p, 0, 256, 1);
    const int k = exact->m.hparams.n_expert_used, n_layer = exact->m.hparams.n_layer;
    const std::vector<int32_t> prompt = random_tokens(12, 5);
    lossy->runner->lossy.skip_below = 0.3f;
    const std::vector<float> want = exact->runner->eval({request(0, prompt)});
    const std::vector<float> got = lossy->runner->eval_sequence(prompt);
    EXPECT_EQ(lossy->runner->routed, uint64_t(12 * k * n_layer));
    EXPECT_GT(lossy->runner->skipped, 0u);
    EXPECT_LT(lossy->runner->skipped, uint64_t(12 * (k - 1) * n_layer) + 1);
    EXPECT_FALSE(got == want);
    const auto s_exact = exact->cache->stats(), s_lossy = lossy->cache->stats();
    EXPECT_LT(s_lossy.hits + s_lossy.misses + s_lossy.inflight, s_exact.hits + s_exact.misses + s_exact.inflight);
    EXPECT_EQ(exact->runner->routed, 0u);
}

TEST(RunnerCounters, ImportanceSumsHoldTheSquaredInputsOfEveryRoutedToken) {
    const packed_model& p = packed("gpt-oss", gpt_oss_options());
    auto l = load(p, 0, 256, 1);
    const model_hparams& hp = l->m.hparams;
    const size_t width = size_t(hp.n_embd + hp.n_ff_exp);
    std::vector<float> sums(size_t(hp.n_layer) * hp.n_expert * width, 0.0f);
    l->runner->imatrix = &sums;
    const int R = 5;
    l->runner->eval({request(0, random_tokens(R, 9), true)});

    // After the step, ffn_input and routes hold the last layer's values.
    const int last = hp.n_layer - 1;
    const model_runner& r = *l->runner;
    std::vector<int> uses(hp.n_expert, 0);
    for (int t = 0; t < R; ++t) {
        for (int j = 0; j < hp.n_expert_used; ++j) ++uses[r.routes[t * hp.n_expert_used + j]];
    }
    for (int e = 0; e < hp.n_expert; ++e) {
        const float* row = sums.data() + (size_t(last) * hp.n_expert + e) * width;
        for (int c = 0; c < hp.n_embd; ++c) {
            double want = 0.0;
            for (int t = 0; t < R; ++t) {
                bool routed = false;
                for (int j = 0; j < hp.n_expert_used; ++j) routed |= r.routes[t * hp.n_expert_used + j] == e;
                if (routed) want += double(r.ffn_input[t * hp.n_embd + c]) * r.ffn_input[t * hp.n_embd + c];
            }
            ASSERT_NEAR(row[c], want, 1e-5 * std::max(1.0, want)) << "expert " << e << " channel " << c;
        }
        double act = 0.0;
        for (int c = 0; c < hp.n_ff_exp; ++c) act += row[hp.n_embd + c];
        EXPECT_EQ(act > 0.0, uses[e] > 0) << "expert " << e;
    }
}

TEST(RunnerErrors, MissingLayerTensorsNameTheTensorWhenTheLayerRuns) {
    struct {
        const char* name;
        fixture_model_options options;
        std::vector<std::string> defects;
        const char* error;
    } cases[] = {
        {"no-ffn-norm", qwen3moe_options(), {"missing_tensor:blk.1.ffn_norm.weight"},
         "missing tensor blk.1.post_attention_norm.weight"},
        {"no-expert-bias", gpt_oss_options(), {"missing_tensor:blk.2.ffn_up_exps.bias"},
         "missing tensor blk.2.ffn_up_exps.bias"},
        {"no-router", gpt_oss_options(), {"missing_tensor:blk.0.ffn_gate_inp.weight"},
         "missing tensor blk.0.ffn_gate_inp.weight"},
        // Q and K norms are optional.
        {"no-qk-norm", qwen3moe_options(), {"missing_tensor:blk.0.attn_q_norm.weight", "missing_tensor:blk.0.attn_k_norm.weight"},
         ""},
    };
    for (auto& c : cases) {
        c.options.defects = c.defects;
        auto l = load(packed(c.name, c.options), 0, 256, 1);
        EXPECT_EQ(error_of([&] { l->runner->eval({request(0, random_tokens(3, 1))}); }), c.error) << c.name;
        EXPECT_EQ(l->runner->n_past[0], c.error[0] ? 0 : 3) << c.name;
    }
}

// Every layer's sums, not only the last one's: a layer whose last expert graph also runs the next layer's attention
// must still square its own inputs. A cache of 16 slots splits the layers into other groups and graphs than a cache
// holding everything, so the two agree only if every graph sums the right rows (up to the order of the additions).
// With every expert resident the "gpt-oss" experts are repacked and the busy ones get products of their own, whose
// activations must be summed for the right expert too.
TEST_P(RunnerArchs, ImportanceSumsDoNotDependOnHowTheLayerIsSplit) {
    const packed_model& p = packed(GetParam().name, GetParam().options());
    auto all = load(p, 0, 256, 1);
    auto small = load(p, 16, 256, 1);
    const model_hparams& hp = all->m.hparams;
    const size_t n = size_t(hp.n_layer) * hp.n_expert * (hp.n_embd + hp.n_ff_exp);
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    all->runner->imatrix = &a;
    small->runner->imatrix = &b;
    const std::vector<int32_t> prompt = random_tokens(120, 17);
    all->runner->eval({request(0, prompt)});
    small->runner->eval({request(0, prompt)});
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], b[i], 1e-4 * std::max(1.0f, std::fabs(a[i]))) << "index " << i;
}

// Low-bit copies are described by their own layer table. Here that "low-bit" file holds the same bytes as
// experts.bin in another blob layout (a leading page and a wider stride), so reading a slot through the wrong
// table gives different numbers, while the right one gives exactly the full-precision logits.
TEST(RunnerLowbit, LowbitSlotsAreReadThroughTheirOwnTableAndOnlyWhenEveryRequestAcceptsThem) {
    const packed_model& p = packed("qwen3moe", qwen3moe_options());
    auto want_model = load(p, 0, 256, 2);
    const std::vector<int32_t> a = random_tokens(6, 41), b = random_tokens(1, 42);
    const std::vector<float> want = want_model->runner->eval({request(0, a), request(1, b)});

    auto make = [&](std::vector<pack_layer>& lo) {
        auto l = std::make_unique<loaded_model>();
        l->m = open_pack(p.pack);
        std::ifstream full(l->m.experts_path, std::ios::binary);
        const std::string lo_path = work_dir() + "/experts.shifted.bin";
        std::ofstream out(lo_path, std::ios::binary | std::ios::trunc);
        uint64_t offset = 0;
        lo.clear();
        for (const pack_layer& fl : l->m.expert_layers) {
            pack_layer ll = fl;
            ll.offset = offset;
            ll.gate.offset = 4096 + fl.gate.offset;
            ll.up.offset = 4096 + fl.up.offset;
            ll.down.offset = 4096 + fl.down.offset;
            ll.stride = fl.stride + 4096;
            std::vector<char> blob(fl.stride);
            for (int e = 0; e < l->m.hparams.n_expert; ++e) {
                full.seekg(fl.offset + uint64_t(e) * fl.stride);
                full.read(blob.data(), blob.size());
                out.write(std::string(4096, '\0').data(), 4096);
                out.write(blob.data(), blob.size());
            }
            offset += ll.stride * l->m.hparams.n_expert;
            lo.push_back(ll);
        }
        out.close();
        l->m.lowbit_layers = lo;
        l->m.lowbit_path = lo_path;
        for (const pack_layer& ll : lo) l->m.expert_bytes = std::max(l->m.expert_bytes, ll.stride);
        const uint64_t all = uint64_t(l->m.hparams.n_layer) * l->m.hparams.n_expert * l->m.expert_bytes;
        l->cache = std::make_unique<expert_cache>(l->m, all, 2, 0.0f, all);  // no hot set: every copy may be low-bit
        l->cache->set_lowbit(true);
        l->runner = std::make_unique<model_runner>(l->m, *l->cache, 2, 256, 0, 2);
        return l;
    };
    std::vector<pack_layer> lo;
    {
        // One request refuses low-bit copies: the whole batch reads full ones.
        auto l = make(lo);
        sequence_request ra = request(0, a), rb = request(1, b);
        ra.lossy.lowbit = true;
        EXPECT_TRUE(l->runner->eval({ra, rb}) == want);
        EXPECT_EQ(l->cache->stats().lowbit_reads, 0u);
    }
    {
        auto l = make(lo);
        sequence_request ra = request(0, a), rb = request(1, b);
        ra.lossy.lowbit = rb.lossy.lowbit = true;
        EXPECT_TRUE(l->runner->eval({ra, rb}) == want);
        EXPECT_GT(l->cache->stats().lowbit_reads, 0u);
    }
}

}  // namespace
