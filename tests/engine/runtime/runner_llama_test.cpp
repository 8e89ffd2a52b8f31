// The runner's numbers against libllama's on the original GGUF: logits of every position of a 300-token prompt
// and a greedy continuation of 64 tokens, for both architectures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/llama_ref.h"
#include "ggml.h"
#include "runner_fixture.h"

using namespace runner_test;

namespace {

struct arch_case {
    const char* name;
    fixture_model_options (*options)();
};

class RunnerVsLlama : public ::testing::TestWithParam<arch_case> {};

// Largest |ours - reference| of a row, as a fraction of the reference row's range.
double relative_error(const float* ours, const float* ref, int n) {
    float lo = ref[0], hi = ref[0];
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        lo = std::min(lo, ref[i]);
        hi = std::max(hi, ref[i]);
        worst = std::max(worst, std::fabs(double(ours[i]) - double(ref[i])));
    }
    return worst / std::max(1e-6, double(hi - lo));
}

// Evaluates the prompt with every position's logits and continues greedily for n_gen tokens, on both sides.
void expect_same_as_llama(const char* name, const packed_model& p, int n_prompt, int n_gen) {
    const std::vector<int32_t> prompt = random_tokens(n_prompt, 7);

    llama_ref_init_backend();
    llama_ref_options ro;
    ro.model_path = p.gguf;
    ro.n_ctx = 512;
    ro.flash_attn = "on";
    llama_ref ref(ro);
    const llama_ref_result want = ref.run(prompt, n_gen, 1, true);
    ro.repacked = true;
    llama_ref ref_repacked(ro);
    const llama_ref_result want_repacked = ref_repacked.run(prompt, n_gen, 1, true);
    const int V = ref.n_vocab();
    ASSERT_EQ(want.gen.size(), size_t(n_gen));

    // The plain layout is compared with libllama in plain CPU buffers and must agree bit for bit in practice: both
    // sides run the same ggml kernels on the same shapes (the experts through mul_mat_id, activations quantised
    // alike, F16 KV cells). What may legitimately differ elsewhere is the order of float sums (thread count,
    // libllama's ring of sliding-window cells, the one-token router products of an all-logits step), about 1e-6 of
    // a row's range. A real fault moves logits far more: the sliding-window edge off by one cell gives a median
    // error of 7% of the range, RoPE in normal instead of NeoX mode 10%, and F32 instead of F16 activations for F16
    // experts up to 0.4%. 1e-4 of the range lies well between the two.
    // The repacked layout (the default) runs ggml's interleaved kernels, which round differently on q4_K: it is
    // compared with libllama in its repacked buffers. Where both repack the same tensors the two agree bit for bit
    // (repacked q4_K attention and head); where the two choose differently (the mixed q4_K and q8_0 experts of the
    // tied model) they differ by up to 2.1e-3 of the range, while libllama's own plain and repacked runs differ by up
    // to 6.4e-3. So the repacked run gets 5e-3: faults of the size above still fail it, and it must continue
    // greedily the same way.
    for (bool repack : {false, true}) {
        SCOPED_TRACE(repack ? "repacked experts" : "plain experts");
        auto l = load(p, 0, 512, 1);
        l->runner->repack_experts = repack;
        ASSERT_EQ(l->m.hparams.n_vocab, V);
        const std::vector<float> got = l->runner->eval({request(0, prompt, true)});
        ASSERT_EQ(got.size(), size_t(n_prompt) * V);
        const llama_ref_result& oracle = repack ? want_repacked : want;
        const double tolerance = repack ? 5e-3 : 1e-4;
        double worst = 0.0;
        for (int i = 0; i < n_prompt; ++i) {
            const double e = relative_error(got.data() + size_t(i) * V, oracle.logits.data() + size_t(i) * V, V);
            worst = std::max(worst, e);
            ASSERT_LT(e, tolerance) << "position " << i;
        }
        std::printf("[%s, %s] worst logit error over %d positions: %.2e of the range\n", name,
                    repack ? "repacked" : "plain", n_prompt, worst);

        std::vector<int32_t> gen;
        int32_t next = argmax(got.data() + size_t(n_prompt - 1) * V, V);
        for (int i = 0; i < n_gen; ++i) {
            gen.push_back(next);
            if (i + 1 < n_gen) next = argmax(l->runner->eval_sequence({next}).data(), V);
        }
        EXPECT_EQ(gen, oracle.gen);
    }
}

TEST_P(RunnerVsLlama, EveryPromptPositionAndTheGreedyContinuationAgree) {
    const arch_case& c = GetParam();
    const packed_model& p = packed(c.name, c.options());
    if (std::string(c.name) == "gpt-oss") {
        auto l = load(p, 0, 256, 1);
        ASSERT_LT(l->m.hparams.sliding_window, 300);
        ASSERT_GT(l->m.hparams.sliding_window, 0);
    }
    expect_same_as_llama(c.name, p, 300, 64);
}

// A model without output.weight takes its head from the token embedding (then held in memory), and q4_K
// experts (rows of 256) go through their own kernels.
TEST(RunnerVsLlamaShapes, TiedHeadAndQ4KExperts) {
    fixture_model_options o = qwen3moe_options();
    o.seed = 13;
    o.n_embd = 256;
    o.n_ff_exp = 256;
    o.tie_output = true;
    o.layer_expert_type = {{0, "q4_K"}, {1, "q4_K,q4_K,q8_0"}, {2, "q8_0"}};
    expect_same_as_llama("tied q4_K", packed("qwen3moe-tied-q4k", o), 64, 16);
}

// Attention and head weights of a type that ggml has repacked kernels for (q4_K) are repacked in place at the first
// step, as libllama places them in its CPU_REPACK buffers; with repacking off they stay plain (and agree bit for bit).
TEST(RunnerVsLlamaShapes, RepackableAttentionAndHead) {
    fixture_model_options o = qwen3moe_options();
    o.seed = 14;
    o.n_embd = 256;
    o.n_ff_exp = 256;
    o.head_dim = 64;
    o.attn_type = "q4_K";
    o.output_type = "q4_K";
    const packed_model& p = packed("qwen3moe-q4k-attention", o);
    expect_same_as_llama("q4_K attention", p, 64, 16);
    for (bool repack : {false, true}) {
        auto l = load(p, 0, 256, 1);
        l->runner->repack_experts = repack;
        l->runner->eval_sequence({1, 2, 3});
        for (const char* name : {"blk.0.attn_q.weight", "blk.2.attn_output.weight", "output.weight"}) {
            EXPECT_EQ(ggml_get_tensor(l->m.ctx, name)->extra != nullptr, repack) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archs, RunnerVsLlama,
                         ::testing::Values(arch_case{"qwen3moe", qwen3moe_options},
                                           arch_case{"gpt-oss", gpt_oss_options}),
                         [](const auto& info) { return std::string(info.param.name == std::string("gpt-oss") ? "gpt_oss" : info.param.name); });

}  // namespace
