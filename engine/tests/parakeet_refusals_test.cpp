// Every key of the Parakeet fixture removed and given another type, and one
// tensor of each mutation kind, through the refusal runner: the status, the
// line that names what is wrong, no model left behind, the file closed and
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

// What removing a key does, and whether the refusals name the key in a line
// (the file-level and tokenizer keys are refused without one).
struct KeyRule {
    auralis_status removed;
    bool named;
};

const std::map<std::string, KeyRule>& key_rules() {
    static const std::map<std::string, KeyRule> rules = {
        {"general.architecture", {kRefused, false}},
        {"stt.parakeet.head_kind", {kOk, true}},  // tdt by default
        {"stt.parakeet.encoder.n_layers", {kRefused, true}},
        {"stt.parakeet.encoder.d_model", {kRefused, true}},
        {"stt.parakeet.encoder.n_heads", {kRefused, true}},
        {"stt.parakeet.encoder.d_ff", {kRefused, true}},
        {"stt.parakeet.encoder.conv_kernel", {kRefused, true}},
        {"stt.parakeet.encoder.subsampling_factor", {kRefused, true}},
        {"stt.parakeet.encoder.subsampling_channels", {kRefused, true}},
        {"stt.parakeet.encoder.pos_emb_max_len", {kRefused, true}},
        {"stt.parakeet.encoder.use_bias", {kOk, true}},  // the bias tensors are then left unread
        {"stt.parakeet.predictor.hidden", {kRefused, true}},
        {"stt.parakeet.predictor.n_layers", {kRefused, true}},
        {"stt.parakeet.predictor.vocab", {kRefused, true}},
        {"stt.parakeet.joint.hidden", {kRefused, true}},
        {"stt.parakeet.joint.num_extra_outputs", {kRefused, true}},
        {"stt.parakeet.joint.activation", {kRefused, true}},
        {"stt.parakeet.tdt.durations", {kRefused, true}},
        {"stt.frontend.type", {kRefused, true}},
        {"stt.frontend.num_mels", {kRefused, true}},
        {"stt.frontend.sample_rate", {kRefused, true}},
        {"stt.frontend.n_fft", {kRefused, true}},
        {"stt.frontend.win_length", {kRefused, true}},
        {"stt.frontend.hop_length", {kRefused, true}},
        {"stt.frontend.window", {kRefused, true}},
        {"stt.frontend.normalize", {kRefused, true}},
        {"stt.frontend.dither", {kRefused, true}},
        {"stt.frontend.pre_emphasis", {kRefused, true}},
        {"stt.frontend.f_min", {kRefused, true}},
        {"stt.frontend.f_max", {kRefused, true}},
        {"tokenizer.ggml.model", {kRefused, false}},
        {"tokenizer.ggml.tokens", {kRefused, false}},
        {"tokenizer.ggml.token_type", {kOk, false}},
        {"tokenizer.ggml.unknown_token_id", {kOk, false}},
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
        const std::string named = rule->second.named ? "\"" + key + "\"" : "";
        rows.push_back(fixture::key_removed(key, rule->second.removed,
                                            rule->second.removed == kOk ? "" : named));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kRefused, named));
    }
    for (const auto& [key, rule] : key_rules()) {
        EXPECT_NE(base.value(key), nullptr) << "a rule for a key the fixture lacks: " << key;
    }
    const std::string depthwise = "enc.blocks.0.conv.depthwise.weight";
    rows.push_back(fixture::tensor_removed(depthwise, kRefused, "missing tensor \"" + depthwise + "\""));
    rows.push_back(fixture::tensor_retyped(depthwise, GGML_TYPE_BF16, kRefused,
                                           "tensor \"" + depthwise + "\" type mismatch"));
    rows.push_back(fixture::tensor_reshaped(depthwise, {3, 1, 32}, kRefused,
                                            "tensor \"" + depthwise + "\" shape mismatch"));

    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

}  // namespace
