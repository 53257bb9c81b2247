// Every key of the Parakeet fixture removed and given another type, and one
// tensor of each mutation kind, through the refusal runner: the status, a
// line that names the key or tensor, no model left behind, the file closed and
// unmapped (also after a load that succeeded and was freed).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "parakeet_fixture.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;

constexpr auralis_status kOk = AURALIS_STATUS_OK;
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// What removing a key does. Every refusal logs a line that names the key.
const std::map<std::string, auralis_status>& key_rules() {
    static const std::map<std::string, auralis_status> rules = {
        {"general.architecture", kRefused},
        {"stt.parakeet.head_kind", kOk},  // tdt by default
        {"stt.parakeet.encoder.n_layers", kRefused},
        {"stt.parakeet.encoder.d_model", kRefused},
        {"stt.parakeet.encoder.n_heads", kRefused},
        {"stt.parakeet.encoder.d_ff", kRefused},
        {"stt.parakeet.encoder.conv_kernel", kRefused},
        {"stt.parakeet.encoder.subsampling_factor", kRefused},
        {"stt.parakeet.encoder.subsampling_channels", kRefused},
        {"stt.parakeet.encoder.pos_emb_max_len", kRefused},
        {"stt.parakeet.encoder.use_bias", kOk},  // the bias tensors are then left unread
        {"stt.parakeet.predictor.hidden", kRefused},
        {"stt.parakeet.predictor.n_layers", kRefused},
        {"stt.parakeet.predictor.vocab", kRefused},
        {"stt.parakeet.joint.hidden", kRefused},
        {"stt.parakeet.joint.num_extra_outputs", kRefused},
        {"stt.parakeet.joint.activation", kRefused},
        {"stt.parakeet.tdt.durations", kRefused},
        {"stt.frontend.type", kRefused},
        {"stt.frontend.num_mels", kRefused},
        {"stt.frontend.sample_rate", kRefused},
        {"stt.frontend.n_fft", kRefused},
        {"stt.frontend.win_length", kRefused},
        {"stt.frontend.hop_length", kRefused},
        {"stt.frontend.window", kRefused},
        {"stt.frontend.normalize", kRefused},
        {"stt.frontend.dither", kRefused},
        {"stt.frontend.pre_emphasis", kRefused},
        {"stt.frontend.f_min", kRefused},
        {"stt.frontend.f_max", kRefused},
        {"tokenizer.ggml.model", kRefused},
        {"tokenizer.ggml.tokens", kRefused},
        {"tokenizer.ggml.token_type", kOk},
        {"tokenizer.ggml.unknown_token_id", kOk},
    };
    return rules;
}

fixture::ModelSpec base_spec() {
    parakeet_fixture::Options o;
    o.layers = 1;
    return parakeet_fixture::make_parakeet_file(o);
}

TEST(ParakeetRefusals, EveryKeyRemovedOrRetyped) {
    const fixture::ModelSpec base = base_spec();
    std::vector<Refusal> rows{{"the base file", nullptr, kOk, ""}};
    for (const auto& [key, value] : base.keys) {
        const auto rule = key_rules().find(key);
        ASSERT_NE(rule, key_rules().end()) << "the fixture has a key without a rule here: " << key;
        rows.push_back(fixture::key_removed(key, rule->second, rule->second == kOk ? "" : key));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kRefused, key));
    }
    for (const auto& [key, rule] : key_rules()) {
        EXPECT_NE(base.value(key), nullptr) << "a rule for a key the fixture lacks: " << key;
    }
    const std::string depthwise = "enc.blocks.0.conv.depthwise.weight";
    rows.push_back(fixture::tensor_removed(depthwise, kRefused, "missing tensor \"" + depthwise + "\""));
    rows.push_back(
        fixture::tensor_retyped(depthwise, GGML_TYPE_BF16, kRefused, "tensor \"" + depthwise + "\" type mismatch"));
    rows.push_back(
        fixture::tensor_reshaped(depthwise, {3, 1, 32}, kRefused, "tensor \"" + depthwise + "\" shape mismatch"));

    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

}  // namespace
