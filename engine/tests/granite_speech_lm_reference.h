// The plain reference of a loaded Granite decoder: its weights read back as
// doubles, gate and up joined as the packed matrix reads them, Granite's
// four multipliers and the file's own head (the embedding when tied).
//
// Header-only: every test program is a single source file.
#pragma once

#include "arch/granite_speech/granite_speech_model.h"
#include "audio_llm_reference.h"

namespace granite_speech_fixture {

inline lmref::Decoder reference_decoder(const auralis::granite::GraniteModel& model) {
    const auralis::granite::DecoderHparams& d = model.hparams.decoder;
    lmref::Decoder r;
    r.geometry = {d.hidden_size,  d.n_heads,    d.n_kv_heads,           d.head_dim,           d.intermediate_size,
                  d.rms_norm_eps, d.rope_theta, d.attention_multiplier, d.residual_multiplier};
    for (const auralis::granite::GraniteDecoderBlockWeights& b : model.weights.decoder_blocks) {
        ref::Values gate_up = lmref::values(b.ffn_gate_weight);
        const ref::Values up = lmref::values(b.ffn_up_weight);
        gate_up.insert(gate_up.end(), up.begin(), up.end());
        r.blocks.push_back({lmref::values(b.norm_attn_weight),
                            lmref::values(b.norm_ffn_weight),
                            lmref::values(b.attn_q_weight),
                            lmref::values(b.attn_k_weight),
                            lmref::values(b.attn_v_weight),
                            lmref::values(b.attn_o_weight),
                            {},
                            {},
                            gate_up,
                            lmref::values(b.ffn_down_weight),
                            {}});
    }
    r.embedding = lmref::values(model.weights.token_embd);
    r.output_norm = lmref::values(model.weights.output_norm);
    r.head = lmref::values(model.weights.output);
    r.embedding_scale = d.embedding_multiplier;
    r.logits_scale = 1.0 / d.logits_scaling;
    return r;
}

}  // namespace granite_speech_fixture
