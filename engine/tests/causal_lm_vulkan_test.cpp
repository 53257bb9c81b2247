// The batched decoder blocks on ggml's Vulkan backend (the CPU behind it for
// what the device cannot run): a padded batch of prompts, then one step of
// every sequence, with weights and an F16 cache in device memory, against
// the same graphs on the CPU. No device is a failure.
#include <ggml-vulkan.h>
#include <gtest/gtest.h>

#include <string>

#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "causal_lm_fixture.h"

namespace {

// Both sides keep an F16 cache; with Q8_0 weights the CPU also quantises the
// activations, the device does not.
constexpr double kF16Tolerance = 2e-3;
constexpr double kQ8Tolerance = 1e-2;

// Query width is 4 * 64 = 256, twice the hidden size, while key and value width is 2 * 64 = 128,
// so mixing up these widths changes shapes. Widths of 128 and 256 are whole multiples of the
// 32-value Q8_0 block, which quantised rows need.
const lmref::Geometry kGeometry{128, 4, 2, 64, 128};
// kAttended must exceed the longest entry of kLengths and stay within kContext: after a prompt of
// 5 the step writes row 5, so rows 0 to 5 make 6 attended slots out of 8.
constexpr int32_t kBatch = 3, kPrompt = 5, kContext = 8, kAttended = 6;
// Valid tokens per sequence, each at most kPrompt. The same numbers serve as the step's positions
// and cache rows, because a prompt of n tokens fills 0 to n - 1 and the next token belongs at n.
const std::vector<int32_t> kLengths = {5, 3, 4};

// Sole owner of one ggml backend, hence not copyable. With no Vulkan device get() stays null,
// which run_batch turns into an exception.
class Backend {
public:
    explicit Backend(bool vulkan) {
        if (!vulkan) {
            backend_ = ggml_backend_cpu_init();
        } else if (ggml_backend_vk_get_device_count() > 0) {
            backend_ = ggml_backend_vk_init(0);
        }
    }
    ~Backend() {
        if (backend_ != nullptr) ggml_backend_free(backend_);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    ggml_backend_t get() const { return backend_; }

private:
    ggml_backend_t backend_ = nullptr;
};

// prefill holds hidden values for every prompt slot, padding included (128 * 5 * 3 = 1920); step
// holds one column per sequence (128 * 3 = 384).
struct BatchOutputs {
    std::vector<float> prefill, step;
    int prefill_device_nodes = 0, step_device_nodes = 0;
};

// The prompts and the step of every sequence on one backend, weights and
// cache in its memory.
BatchOutputs run_batch(ggml_type matrix_type, bool vulkan) {
    // Declared before the weights so that it is destroyed after them; they live in this backend's
    // memory.
    Backend backend(vulkan);
    if (backend.get() == nullptr) throw std::runtime_error("no Vulkan device");
    LmFixtureOptions o;
    o.matrix_type = matrix_type;
    o.head_norms = true;
    LmWeights w(backend.get(), kGeometry, o);
    auralis::LmKvCache cache;
    if (!auralis::kv_init_batched(cache, backend.get(), kContext, int32_t(kGeometry.n_head_kv),
                                  int32_t(kGeometry.head_dim), 1, kBatch, 1)) {
        throw std::runtime_error("cache");
    }
    ggml_backend_t device = vulkan ? backend.get() : nullptr;
    const int64_t h = kGeometry.hidden;
    BatchOutputs out;
    {
        GraphRunner runner(2, device);
        IntInputs ints;
        std::vector<int64_t> rows;
        for (int32_t b = 0; b < kBatch; ++b) {
            // Rows restart at 0 for each sequence and cover the padding too. Sequence 1 has 3
            // valid tokens, so its padding lands in rows 3 and 4; the step then targets row 3, and
            // its mask keeps row 4 hidden.
            const std::vector<int64_t> r = count_from<int64_t>(0, kPrompt);
            rows.insert(rows.end(), r.begin(), r.end());
        }
        ggml_tensor* x =
            runner.input(GGML_TYPE_F32, {h, kPrompt, kBatch}, random_values(size_t(h * kPrompt * kBatch), 31));
        // One causal mask serves all sequences without knowing their lengths: padding follows the
        // valid tokens, so no valid token can attend to it.
        ggml_tensor* mask = runner.input(GGML_TYPE_F16, {kPrompt, kPrompt}, causal_mask(kPrompt, kPrompt, 0));
        const auralis::LmBlockInputs in{.mask = mask,
                                        .positions = ints.i32(runner.ctx(), {kPrompt}, count_from<int32_t>(0, kPrompt)),
                                        .rows = ints.i64(runner.ctx(), {kPrompt, kBatch}, rows),
                                        .T = kPrompt,
                                        .B = kBatch};
        ggml_tensor* y = auralis::block_prefill_batched(runner.ctx(), runner.graph(), x, w.weights(), w.hparams(),
                                                        cache, 0, in, true);
        if (y == nullptr) throw std::runtime_error("batched prefill refused");
        out.prefill = runner.run_one(y, [&] { ints.upload(); });
        out.prefill_device_nodes = runner.device_nodes();
    }
    {
        // The step gets a new graph, and the cache is what links it to the prompts, so the prefill
        // must have run before this point.
        GraphRunner runner(2, device);
        IntInputs ints;
        // Everything starts hidden, then slots 0 to the sequence's length inclusive are opened,
        // the last one being the step's own token. For length 3 the row reads 0, 0, 0, 0, -inf,
        // -inf.
        std::vector<float> mask(size_t(kAttended * kBatch), -INFINITY);
        for (int32_t b = 0; b < kBatch; ++b) {
            for (int32_t p = 0; p <= kLengths[size_t(b)]; ++p) mask[size_t(b * kAttended + p)] = 0.0f;
        }
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {h, kBatch}, random_values(size_t(h * kBatch), 32));
        ggml_tensor* m = runner.input(GGML_TYPE_F16, {kAttended, 1, 1, kBatch}, mask);
        const auralis::LmBlockInputs in{
            .mask = m,
            .positions = ints.i32(runner.ctx(), {kBatch}, kLengths),
            .rows = ints.i64(runner.ctx(), {1, kBatch}, std::vector<int64_t>(kLengths.begin(), kLengths.end())),
            .n_kv = kAttended,
            .B = kBatch};
        ggml_tensor* y =
            auralis::block_step_batched(runner.ctx(), runner.graph(), x, w.weights(), w.hparams(), cache, 0, in, true);
        if (y == nullptr) throw std::runtime_error("batched step refused");
        out.step = runner.run_one(y, [&] { ints.upload(); });
        out.step_device_nodes = runner.device_nodes();
    }
    // The cache was allocated on this backend, so it has to go before the Backend destructor runs.
    auralis::kv_cache_free(cache);
    return out;
}

// Drops the padding columns, whose outputs belong to no real token. Of the 15 columns, 5 + 3 + 4 =
// 12 remain, taken from the start of each sequence's run of kPrompt columns.
std::vector<float> valid_columns(const std::vector<float>& prefill) {
    std::vector<float> out;
    const int64_t h = kGeometry.hidden;
    for (int32_t b = 0; b < kBatch; ++b) {
        const auto first = prefill.begin() + int64_t(b) * kPrompt * h;
        out.insert(out.end(), first, first + kLengths[size_t(b)] * h);
    }
    return out;
}

TEST(CausalLmVulkan, BatchedPrefillAndStepMatchTheCpu) {
    ASSERT_GT(ggml_backend_vk_get_device_count(), 0)
        << "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        const double tolerance = type == GGML_TYPE_F16 ? kF16Tolerance : kQ8Tolerance;
        const BatchOutputs cpu = run_batch(type, false);
        const BatchOutputs device = run_batch(type, true);
        // The CPU stands behind the device, so a graph that fell back entirely would match the
        // reference without testing Vulkan; these counts rule that out.
        EXPECT_GT(device.prefill_device_nodes, 0);
        EXPECT_GT(device.step_device_nodes, 0);
        // relative_rms returns infinity for a size mismatch or a NaN, so either one fails the
        // comparison. The step needs no filtering because each of its columns is a real token.
        EXPECT_LT(lmref::relative_rms(valid_columns(device.prefill), valid_columns(cpu.prefill)), tolerance);
        EXPECT_LT(lmref::relative_rms(device.step, cpu.step), tolerance);
    }
}

}  // namespace
