/*
 * Fills a WhisperWeights record by asking a Binder for one named tensor after another, each with
 * the element types and extents the hyper-parameters call for. The helpers are single && chains,
 * so binding runs in the written order and stops at the first refusal. whisper_weights takes the
 * frontend and encoder, the encoder blocks, the decoder head and the decoder blocks in turn, and
 * makes a load error of a false. After an error the record is only partly filled, so a caller may
 * use it only on AURALIS_STATUS_OK.
 */
#include "arch/whisper/whisper_weights.h"

#include "runtime/tensor_binding.h"
#include "runtime/weights.h"

namespace auralis::whisper {

namespace {

// Extents are in ggml order, fastest-varying first, so a convolution kernel reads width, input
// channels, output channels: the first maps the mel bins to the model width, the second keeps that
// width. The filterbank's frequency extent uses integer division: an fe_n_fft of 400 gives 400 / 2
// + 1 = 201.
bool bind_frontend_and_encoder(Binder& bind, const WhisperHparams& h, WhisperWeights& w) {
    const int64_t d = h.enc_d_model, mels = h.enc_num_mel_bins;
    return bind(w.frontend_mel_filterbank, "frontend.mel_filterbank", kVectorTypes, {h.fe_n_fft / 2 + 1, mels}) &&
           bind(w.frontend_window, "frontend.window", kVectorTypes, {h.fe_n_fft}) &&
           bind(w.enc_conv0_w, "enc.conv.0.weight", kKernelTypes, {3, mels, d}) &&
           bind(w.enc_conv0_b, "enc.conv.0.bias", kVectorTypes, {d}) &&
           bind(w.enc_conv1_w, "enc.conv.1.weight", kKernelTypes, {3, d, d}) &&
           bind(w.enc_conv1_b, "enc.conv.1.bias", kVectorTypes, {d}) &&
           bind(w.enc_pos_emb, "enc.pos_emb.weight", kVectorTypes, {d, h.enc_max_source_positions}) &&
           bind(w.enc_final_norm_w, "enc.final_norm.weight", kVectorTypes, {d}) &&
           bind(w.enc_final_norm_b, "enc.final_norm.bias", kVectorTypes, {d});
}

// A matrix's first extent is its input width, so the two feed-forward weights mirror each other.
// With d = 384 and f = 1536, fc1 must be {384, 1536} with a bias of 1536, and fc2 {1536, 384} with
// a bias of 384. The suffixes have no leading dot, unlike those passed to count_numbered_tensors.
bool bind_encoder_block(Binder& bind, int i, const WhisperHparams& h, WhisperEncoderBlockWeights& b) {
    const int64_t d = h.enc_d_model, f = h.enc_ffn_dim;
    const char* p = "enc.blocks.";
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_attn_b, p, i, "norm_attn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_q_w, p, i, "attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_q_b, p, i, "attn.q.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_k_w, p, i, "attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_v_w, p, i, "attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_v_b, p, i, "attn.v.bias", kVectorTypes, {d}) &&
           bind.formatted(b.attn_out_w, p, i, "attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_out_b, p, i, "attn.out.bias", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.norm_ffn_b, p, i, "norm_ffn.bias", kVectorTypes, {d}) &&
           bind.formatted(b.ffn_fc1_w, p, i, "ffn.fc1.weight", kMatrixTypes, {d, f}) &&
           bind.formatted(b.ffn_fc1_b, p, i, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.ffn_fc2_w, p, i, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.ffn_fc2_b, p, i, "ffn.fc2.bias", kVectorTypes, {d});
}

// The token table is held to kMatrixTypes, while the position table, though also two-dimensional,
// is held to kVectorTypes like the norms.
bool bind_decoder_head(Binder& bind, const WhisperHparams& h, WhisperWeights& w) {
    const int64_t d = h.dec_d_model;
    return bind(w.dec_token_embd, "dec.token_embd.weight", kMatrixTypes, {d, h.dec_vocab_size}) &&
           bind(w.dec_pos_emb, "dec.pos_emb.weight", kVectorTypes, {d, h.dec_max_target_positions}) &&
           bind(w.dec_final_norm_w, "dec.final_norm.weight", kVectorTypes, {d}) &&
           bind(w.dec_final_norm_b, "dec.final_norm.bias", kVectorTypes, {d});
}

bool bind_decoder_block(Binder& bind, int i, const WhisperHparams& h, WhisperDecoderBlockWeights& b) {
    const int64_t d = h.dec_d_model, f = h.dec_ffn_dim;
    const char* p = "dec.blocks.";
    // Takes the field as a reference to its pointer, so the binder fills the block record itself
    // and not a copy of the handle.
    const auto vec = [&](ggml_tensor*& slot, const char* suffix) {
        return bind.formatted(slot, p, i, suffix, kVectorTypes, {d});
    };
    // Serves the cross-attention key and value too, so these must have the decoder's width on both
    // sides.
    const auto square = [&](ggml_tensor*& slot, const char* suffix) {
        return bind.formatted(slot, p, i, suffix, kMatrixTypes, {d, d});
    };
    return vec(b.norm_self_w, "norm_self.weight") && vec(b.norm_self_b, "norm_self.bias") &&
           square(b.self_q_w, "self_attn.q.weight") && vec(b.self_q_b, "self_attn.q.bias") &&
           square(b.self_k_w, "self_attn.k.weight") && square(b.self_v_w, "self_attn.v.weight") &&
           vec(b.self_v_b, "self_attn.v.bias") && square(b.self_out_w, "self_attn.out.weight") &&
           vec(b.self_out_b, "self_attn.out.bias") && vec(b.norm_cross_w, "norm_cross.weight") &&
           vec(b.norm_cross_b, "norm_cross.bias") && square(b.cross_q_w, "cross_attn.q.weight") &&
           vec(b.cross_q_b, "cross_attn.q.bias") && square(b.cross_k_w, "cross_attn.k.weight") &&
           square(b.cross_v_w, "cross_attn.v.weight") && vec(b.cross_v_b, "cross_attn.v.bias") &&
           square(b.cross_out_w, "cross_attn.out.weight") && vec(b.cross_out_b, "cross_attn.out.bias") &&
           vec(b.norm_ffn_w, "norm_ffn.weight") && vec(b.norm_ffn_b, "norm_ffn.bias") &&
           bind.formatted(b.ffn_fc1_w, p, i, "ffn.fc1.weight", kMatrixTypes, {d, f}) &&
           bind.formatted(b.ffn_fc1_b, p, i, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.ffn_fc2_w, p, i, "ffn.fc2.weight", kMatrixTypes, {f, d}) && vec(b.ffn_fc2_b, "ffn.fc2.bias");
}

}  // namespace

// A record from an earlier load can be passed again: both block lists are cleared before they are
// refilled. A layer count of zero leaves its list empty and still succeeds, and blocks in the file
// beyond the count stay unbound.
auralis_status whisper_weights(ggml_context* ctx, const WhisperHparams& hp, WhisperWeights* out) {
    if (ctx == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    WhisperWeights& w = *out;
    Binder bind(ctx, kLogPrefix);
    if (!bind_frontend_and_encoder(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // A layer count comes from the file: the lists grow with the blocks
    // found, and the first block that is not there ends the load.
    w.enc_blocks.clear();
    // Room is made by the names present in the context, not by hp.enc_n_layers, so a header
    // claiming a billion layers over four blocks causes no huge allocation: the fifth bind fails
    // instead.
    w.enc_blocks.reserve(size_t(count_numbered_tensors(ctx, "enc.blocks.", ".norm_attn.weight")));
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        // The reference from emplace_back is used only within this call, because the next
        // emplace_back may move the blocks.
        if (!bind_encoder_block(bind, i, hp, w.enc_blocks.emplace_back())) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind_decoder_head(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.clear();
    w.dec_blocks.reserve(size_t(count_numbered_tensors(ctx, "dec.blocks.", ".norm_self.weight")));
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        if (!bind_decoder_block(bind, i, hp, w.dec_blocks.emplace_back())) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
