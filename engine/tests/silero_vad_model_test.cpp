// Loading a Silero VAD GGUF file: the refusals of its keys, sizes and
// tensors, the variant and device defaults, and the derived weights the
// inference runs on (the padded basis and each layer as one dense matrix).
#include "arch/silero_vad/silero_vad_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "refusal_runner.h"
#include "runtime/role_ops.h"
#include "silero_vad_fixture.h"

namespace {

using fixture::key_removed;
using fixture::key_retyped;
using fixture::Refusal;
using silero_fixture::kTiny;

constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

std::string invalid(const std::string& reason) { return "silero_vad: invalid hparams: " + reason; }

Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

const std::string kChannels = "stt.silero_vad.encoder_channels";
const std::string kStrides = "stt.silero_vad.encoder_strides";
const std::string kArrayLine = "missing or not an int32 array of";

TEST(SileroVadModel, RefusesBadKeysAndSizes) {
    std::vector<Refusal> rows;
    for (const char* key :
         {"stt.frontend.sample_rate", "stt.frontend.n_fft", "stt.frontend.hop_length", "stt.vad.frame_samples",
          "stt.silero_vad.context_samples", "stt.silero_vad.reflect_pad", "stt.silero_vad.lstm_hidden"}) {
        rows.push_back(key_removed(key, kRefused, key));
        rows.push_back(key_retyped(key, std::string("7"), kRefused, key));
    }
    for (const std::string& key : {kChannels, kStrides}) {
        rows.push_back(key_removed(key, kRefused, kArrayLine));
        rows.push_back(key_retyped(key, std::vector<uint32_t>{9, 8, 8, 8}, kRefused, kArrayLine));
    }
    const std::string n_fft_rule = invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    const std::string frame_rule = invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    rows.insert(rows.end(),
                {
                    set_key("three strides", kStrides, std::vector<int32_t>{1, 2, 2}, kArrayLine),
                    set_key("five strides", kStrides, std::vector<int32_t>{1, 2, 2, 1, 1}, kArrayLine),
                    set_key("four channels", kChannels, std::vector<int32_t>{9, 8, 8, 8}, kArrayLine),
                    set_key("8 kHz", "stt.frontend.sample_rate", uint32_t(8000),
                            invalid("stt.frontend.sample_rate must be 16000")),
                    set_key("odd n_fft", "stt.frontend.n_fft", uint32_t(15), n_fft_rule),
                    set_key("n_fft 4098", "stt.frontend.n_fft", uint32_t(4098), n_fft_rule),
                    set_key("n_fft 2^31", "stt.frontend.n_fft", uint32_t(0x80000000u),
                            "silero_vad: stt.frontend.n_fft is 2147483648; a size must be within [0, 16777216]"),
                    set_key("hop 0", "stt.frontend.hop_length", uint32_t(0), n_fft_rule),
                    set_key("hop above n_fft", "stt.frontend.hop_length", uint32_t(17), n_fft_rule),
                    // Refused before the context rule is looked at.
                    set_key("frame 16001", "stt.vad.frame_samples", uint32_t(16001), frame_rule),
                    set_key("context above frame", "stt.silero_vad.context_samples", uint32_t(33), frame_rule),
                    set_key("reflect = context + frame", "stt.silero_vad.reflect_pad", uint32_t(36),
                            invalid("reflect_pad must be in [0, context + frame)")),
                    set_key("padded frame short", "stt.vad.frame_samples", uint32_t(6),
                            invalid("padded frame shorter than n_fft")),
                    set_key("lstm 12", "stt.silero_vad.lstm_hidden", uint32_t(12),
                            invalid("lstm_hidden must be a positive multiple of 8")),
                    set_key("channels[0] not n_bins", kChannels, std::vector<int32_t>{8, 8, 8, 8, 8},
                            invalid("encoder_channels[0] must equal n_fft / 2 + 1")),
                    set_key("channel 0", kChannels, std::vector<int32_t>{9, 8, 0, 8, 8},
                            invalid("encoder channels and strides must be positive")),
                    set_key("negative stride", kStrides, std::vector<int32_t>{1, -2, 2, 1},
                            "silero_vad: stt.silero_vad.encoder_strides[1] is -2; a count must be within [0, 65536]"),
                    set_key("strides 1, 1, 2, 1", kStrides, std::vector<int32_t>{1, 1, 2, 1},
                            invalid("the encoder must end on a single time step")),
                });
    EXPECT_EQ(fixture::run_refusals(silero_fixture::tiny_spec(), rows), std::vector<std::string>{});
}

TEST(SileroVadModel, RefusesTensorsThatDoNotFit) {
    std::vector<Refusal> rows;
    for (const auto& t : silero_fixture::random_weights(kTiny).tensors) {
        rows.push_back(fixture::tensor_removed(t.name, kRefused, "missing tensor \"" + t.name + "\""));
    }
    rows.push_back(fixture::tensor_retyped("enc.0.conv.weight", GGML_TYPE_F16, kRefused, "type mismatch"));
    rows.push_back(fixture::tensor_reshaped("head.bias", {2}, kRefused, "\"head.bias\" shape mismatch"));
    rows.push_back(fixture::tensor_reshaped("lstm.weight_hh", {8, 32, 2}, kRefused,
                                            "\"lstm.weight_hh\" has unexpected non-1 ne[2]=2"));
    rows.push_back(fixture::tensor_reshaped("enc.2.conv.weight", {3, 8, 9}, kRefused, "\"enc.2.conv.weight\" shape"));
    EXPECT_EQ(fixture::run_refusals(silero_fixture::tiny_spec(), rows), std::vector<std::string>{});
}

class SileroVadLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("silero_vad_model"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    auralis_model* load(const fixture::ModelSpec& description, const auralis_model_params* params = nullptr) {
        const std::string path = folder_ + "/vad.gguf";
        description.write(path);
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), params, &model), AURALIS_STATUS_OK);
        return model;
    }

    std::string folder_;
};

TEST_F(SileroVadLoaded, VariantRoleAndCpuPlacement) {
    fixture::ModelSpec description = silero_fixture::tiny_spec();
    auralis_model_params automatic;
    auralis_model_params_init(&automatic);
    automatic.backend = AURALIS_BACKEND_AUTO;
    for (const auralis_model_params* params :
         {static_cast<const auralis_model_params*>(nullptr), static_cast<const auralis_model_params*>(&automatic)}) {
        auralis_model* model = load(description, params);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->variant, "silero-vad-v6.2");
        EXPECT_EQ(model->roles, uint32_t(AURALIS_ROLE_VAD));
        EXPECT_EQ(model->backend_name, "CPU");
        EXPECT_EQ(model->ops->vad_ops->frame_samples(model), 32);
        // Speech recognition is not what this model serves.
        auralis_session* session = nullptr;
        EXPECT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_ROLE_NOT_SERVED);
        auralis_model_free(model);
    }
    description.set("stt.variant", std::string("silero-vad-v5"));
    auralis_model* model = load(description);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->variant, "silero-vad-v5");
    auralis_model_free(model);
}

std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> out;
    auralis::silero_vad::tensor_to_host(out, t);
    return out;
}

// Each derived layer matrix applied to a frame's (step, channel) values is
// the kernel-3 strided convolution with one zero step at each end, and the
// padding bins between the basis halves contribute nothing.
TEST_F(SileroVadLoaded, DerivedLayersArePlainConvolutions) {
    const silero_fixture::Weights weights = silero_fixture::random_weights(kTiny, 5);
    auralis_model* loaded = load(silero_fixture::gguf_spec(kTiny, weights));
    ASSERT_NE(loaded, nullptr);
    const auto& model = *static_cast<const auralis::silero_vad::Model*>(loaded);
    const auto& h = model.hparams;
    ASSERT_EQ(h.n_bins_padded, 16);
    const std::vector<int32_t> steps(h.steps, h.steps + 5);
    EXPECT_EQ(steps, (std::vector<int32_t>{4, 4, 2, 1, 1}));

    const std::vector<float> basis = host(model.weights.stft_basis_padded), file_basis = weights["frontend.stft_basis"];
    for (int32_t row = 0; row < 2 * h.n_bins_padded; ++row) {
        const bool real = row < h.n_bins, imaginary = row >= h.n_bins_padded && row < h.n_bins_padded + h.n_bins;
        const int32_t source = real ? row : row - h.n_bins_padded + h.n_bins;
        for (int32_t n = 0; n < h.n_fft; ++n) {
            const float want = real || imaginary ? file_basis[size_t(source * h.n_fft + n)] : 0.0f;
            ASSERT_EQ(basis[size_t(row * h.n_fft + n)], want) << "row " << row;
        }
    }
    for (int d = 0; d < 4; ++d) {
        const std::vector<float> matrix = host(model.weights.enc_matrix[d]);
        const std::vector<float> kernel = weights["enc." + std::to_string(d) + ".conv.weight"];
        const int64_t c_in = h.encoder_channels[d], c_out = h.encoder_channels[d + 1];
        const int64_t c_pad = d == 0 ? h.n_bins_padded : c_in, t_in = h.steps[d], t_out = h.steps[d + 1];
        const int64_t columns = t_in * c_pad;
        const std::vector<float> x = fixture::fill_values(fixture::Fill::random(40 + d), size_t(columns));
        for (int64_t t = 0; t < t_out; ++t) {
            for (int64_t o = 0; o < c_out; ++o) {
                double product = 0, conv = 0, padding = 0;
                for (int64_t col = 0; col < columns; ++col) {
                    const double m = matrix[size_t((t * c_out + o) * columns + col)];
                    product += m * x[size_t(col)];
                    if (col % c_pad >= c_in) padding += std::fabs(m);
                }
                for (int64_t k = 0; k < 3; ++k) {
                    const int64_t u = t * h.encoder_strides[d] - 1 + k;
                    if (u < 0 || u >= t_in) continue;
                    for (int64_t i = 0; i < c_in; ++i) {
                        conv += double(kernel[size_t(k + 3 * i + 3 * c_in * o)]) * x[size_t(u * c_pad + i)];
                    }
                }
                EXPECT_NEAR(product, conv, 1e-5) << "layer " << d << " step " << t << " channel " << o;
                EXPECT_EQ(padding, 0.0) << "layer " << d;
            }
        }
    }
    const std::vector<float> bias = host(model.weights.lstm_bias);
    for (size_t g = 0; g < bias.size(); ++g) {
        EXPECT_FLOAT_EQ(bias[g], weights["lstm.bias_ih"][g] + weights["lstm.bias_hh"][g]);
    }
    // The recurrent matrix transposed for the host decoder.
    const std::vector<float>& w_hh = weights["lstm.weight_hh"];
    for (size_t j = 0; j < 8; ++j) {
        for (size_t g = 0; g < 32; ++g) ASSERT_EQ(model.host_w_hh[j * 32 + g], w_hh[j + 8 * g]);
    }
    EXPECT_EQ(model.head_bias, weights["head.bias"][0]);
    auralis_model_free(loaded);
}

}  // namespace
