// The conformer layer, the windowed attention and the subsampling on ggml's
// Vulkan backend (the CPU behind it for what the device cannot run), in the
// convolution forms the encoders choose for a Vulkan backend, against the
// double-precision reference. No device is a failure.
#include <ggml-vulkan.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/pre_encode.h"
#include "blocks/conformer/rel_pos_attention.h"
#include "conformer_layer_fixture.h"

namespace {

// The device may multiply in half precision.
constexpr double kDeviceTolerance = 5e-3;

// One Vulkan backend per computation: on the software device, a fused
// attention graph computed after an unfused one on the same backend corrupts
// memory inside the driver, which is not what these tests examine.
class VulkanBackend {
public:
    // Without a device backend_ stays null, and the test then stops at ASSERT_DEVICE with a
    // message instead of asking ggml for device 0 when there is none.
    VulkanBackend() {
        if (ggml_backend_vk_get_device_count() > 0) backend_ = ggml_backend_vk_init(0);
    }
    ~VulkanBackend() {
        if (backend_ != nullptr) ggml_backend_free(backend_);
    }
    // The destructor frees the backend, so a copy would free the same handle a second time.
    VulkanBackend(const VulkanBackend&) = delete;
    VulkanBackend& operator=(const VulkanBackend&) = delete;
    ggml_backend_t get() const { return backend_; }

private:
    ggml_backend_t backend_ = nullptr;
};

// ASSERT_NE returns from the function around it when it fails, so this macro belongs in a test
// body or another function that returns void. The caller's semicolon ends the streamed message.
#define ASSERT_DEVICE(device)          \
    ASSERT_NE((device).get(), nullptr) \
        << "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0"

// The flags are derived from the backend's name, so the graph takes the convolution forms chosen
// for that device. Fields not set here keep the defaults of ConformerBlockContext, and the tests
// change flash and the chunk fields afterwards.
auralis::ConformerBlockContext context_for(const LayerGeometry& g, ggml_backend_t device) {
    auralis::ConformerBlockContext c;
    c.d_model = int32_t(g.d_model);
    c.n_heads = int32_t(g.heads);
    c.conv_kernel = int32_t(g.kernel);
    c.kv_type = auralis::kKvTypeAutomatic;
    c.flags = auralis::conformer_conv_flags(ggml_backend_name(device), false, false, false);
    return c;
}

// The backend's own convolution forms, and the matrix form a batch takes,
// which keeps the convolution module channels-first.
TEST(ConformerVulkan, LayerMatchesReference) {
    for (bool flash : {false, true}) {
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            for (bool matrix_form : {false, true}) {
                SCOPED_TRACE(testing::Message() << (flash ? "flash " : "unfused ") << ggml_type_name(type)
                                                << (matrix_form ? " matrix form" : ""));
                // The runner is declared after the device and so destroyed before it. Swapping the
                // two lines would free the backend while the runner still holds its handle.
                VulkanBackend device;
                ASSERT_DEVICE(device);
                GraphRunner runner(2, device.get());
                const LayerGeometry g;
                LayerOptions options;
                options.matrix_type = type;
                options.kernel_type = type;
                LayerFixture layer(runner, g, options);
                // half is the padding given to the reference convolution on both sides. An odd
                // kernel of 9, for example, gives 4 and 4, which keeps the output as long as the
                // input.
                const int64_t d = g.d_model, t = 9, half = (g.kernel - 1) / 2;
                const std::vector<float> xs = random_values(size_t(d * t), 21);
                // The 9 frames can lie from -8 to 8 apart, hence 2 * 9 - 1 = 17 rows, with t - 1 =
                // 8 as the largest distance.
                const std::vector<float> pos = distance_table(d, t - 1, 2 * t - 1, 3);
                auralis::ConformerBlockContext c = context_for(g, device.get());
                // The passes with matrix_form false stand for the backend's own choice only as
                // long as that choice is 0. If the default for Vulkan changes, this check says so
                // before the next line overwrites it.
                EXPECT_EQ(c.flags.direct_pointwise, 0);
                c.flags.direct_pointwise = matrix_form;
                c.flash = flash;
                ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, 1}, xs);
                ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, 2 * t - 1}, pos);
                ggml_tensor* out = auralis::conformer_block(runner.ctx(), x, pe, layer.weights(), c);
                ASSERT_NE(out, nullptr);
                const std::vector<float> got = runner.run_one(out);
                // The CPU takes over what the device cannot run, so correct numbers alone would
                // not show that Vulkan computed anything.
                EXPECT_GT(runner.device_nodes(), 0);
                const ref::Values expected = layer.layer(
                    to_values(xs),
                    [&](const ref::Values& a) {
                        // The same values serve as both sequence arguments because this is
                        // self-attention, and the empty form leaves out chunks and window mask.
                        return ref::rel_pos_attention(layer.attention(), d, g.heads, a, a, to_values(pos), {});
                    },
                    [&](const ref::Values& n) { return ref::conv_module(layer.conv(), n, d, g.kernel, half, half); });
                EXPECT_LT(max_abs_diff(got, expected), kDeviceTolerance);
            }
        }
    }
}

TEST(ConformerVulkan, WindowedAttentionMatchesReference) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "unfused");
        VulkanBackend device;
        ASSERT_DEVICE(device);
        GraphRunner runner(2, device.get());
        const LayerGeometry g;
        LayerFixture layer(runner, g, LayerOptions{});
        // n rounds up: (37 + 7) / 8 = 5 chunks, the last one covering frames 32 to 39 although the
        // input ends at 36. A window of 20 holds 6 frames to the left, the 8 of the chunk and 6 to
        // the right.
        const int64_t d = g.d_model, t = 37, c = 8, w = 20, left_pad = 6, n = (t + c - 1) / c;
        std::vector<float> mask(size_t(w * c * n));
        for (int64_t s = 0; s < n; ++s) {
            for (int64_t i = 0; i < c; ++i) {
                for (int64_t k = 0; k < w; ++k) {
                    // Slot k of a window is a frame counted from the chunk's start less the left
                    // padding. Chunk 0 sees frames -6 to 13, so its first 6 slots are masked;
                    // chunk 4 sees 26 to 45, so slots from 11 on (frame 37) are masked. The rows
                    // of one chunk share the same pattern.
                    const int64_t frame = s * c - left_pad + k;
                    mask[size_t((s * c + i) * w + k)] = (frame < 0 || frame >= t) ? -INFINITY : 0.0f;
                }
            }
        }
        const std::vector<float> xs = random_values(size_t(d * t), 13);
        // A query at 0 to 7 and a window slot at 0 to 19 differ by -7 to 19, which makes 8 + 20 -
        // 1 = 27 rows. Random values will do, since both sides of the comparison get the same
        // ones.
        const std::vector<float> pos = random_values(size_t(d * (c + w - 1)), 17);
        auralis::ConformerBlockContext ctx = context_for(g, device.get());
        ctx.flash = flash;
        ctx.chunk_size = int32_t(c);
        ctx.chunk_window = int32_t(w);
        ctx.chunk_left = int32_t(left_pad);
        // ggml lists the fastest-running extent first, so {w, c, 1, n} matches the host index (s *
        // c + i) * w + k used to fill the mask.
        ctx.chunked_mask = runner.input(GGML_TYPE_F32, {w, c, 1, n}, mask);
        ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, t, 1}, xs);
        ggml_tensor* pe = runner.input(GGML_TYPE_F32, {d, c + w - 1}, pos);
        ggml_tensor* out = auralis::rel_pos_mhsa(runner.ctx(), x, pe, layer.weights(), ctx);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = runner.run_one(out);
        ref::AttentionForm form;
        form.chunk = c;
        form.window = w;
        form.left_pad = left_pad;
        // The reference reads the very mask the device was given, by reference, so the vector has
        // to outlive the call below.
        form.window_mask = [&](int64_t chunk, int64_t i, int64_t k) {
            return double(mask[size_t((chunk * c + i) * w + k)]);
        };
        const ref::Values expected =
            ref::rel_pos_attention(layer.attention(), d, g.heads, to_values(xs), to_values(xs), to_values(pos), form);
        EXPECT_LT(max_abs_diff(got, expected), kDeviceTolerance);
    }
}

TEST(ConformerVulkan, SubsamplingMatchesReference) {
    // Three halvings of the 20 mel bands, rounded up, leave 10, 5 and then 3, so the output
    // projection takes 3 values from each of the 4 channels, 12 in all.
    const int64_t frames = 37, mels = 20, channels = 4, d_model = 8, flat = channels * 3;
    VulkanBackend device;
    ASSERT_DEVICE(device);
    GraphRunner runner(2, device.get());
    ref::PreEncodeValues values;
    values.channels = channels;
    values.d_model = d_model;
    auralis::PreEncodeWeights w;
    uint32_t seed = 1;
    // Draws one set of values and stores it twice, as a graph input for the device and as doubles
    // for the reference, so the two cannot drift apart. The seed is raised before use, which gives
    // each weight values of its own, starting from seed 2.
    auto add = [&](ggml_tensor*& slot, ref::Values& host, std::initializer_list<int64_t> extents, float scale) {
        const std::vector<float> v = random_values(GraphRunner::count(extents), ++seed, scale);
        slot = runner.input(GGML_TYPE_F32, extents, v);
        host.assign(v.begin(), v.end());
    };
    add(w.conv0_weight, values.k0, {3, 3, 1, channels}, 0.5f);
    add(w.conv0_bias, values.b0, {channels}, 0.2f);
    // An input extent of 1 with one filter per channel makes this a depthwise convolution. The
    // channels are mixed by the 1x1 weights, which have the full channels by channels shape.
    add(w.conv2_weight, values.k2, {3, 3, 1, channels}, 0.5f);
    add(w.conv2_bias, values.b2, {channels}, 0.2f);
    add(w.conv3_weight, values.k3, {1, 1, channels, channels}, 0.5f);
    add(w.conv3_bias, values.b3, {channels}, 0.2f);
    add(w.conv5_weight, values.k5, {3, 3, 1, channels}, 0.5f);
    add(w.conv5_bias, values.b5, {channels}, 0.2f);
    add(w.conv6_weight, values.k6, {1, 1, channels, channels}, 0.5f);
    add(w.conv6_bias, values.b6, {channels}, 0.2f);
    add(w.out_weight, values.out_w, {flat, d_model}, 0.3f);
    add(w.out_bias, values.out_b, {d_model}, 0.2f);
    const std::vector<float> mel = random_values(size_t(frames * mels), 7);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {frames, mels, 1, 1}, mel);
    const auralis::ConformerConvFlags flags =
        auralis::conformer_conv_flags(ggml_backend_name(device.get()), false, false, true);
    ggml_tensor* out = auralis::pre_encode(runner.ctx(), w, x, flags, "enc.pre_encode", nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    const ref::Values expected = ref::pre_encode(values, to_values(mel), frames, mels, false, frames);
    EXPECT_LT(max_abs_diff(got, expected), kDeviceTolerance);
}

}  // namespace
