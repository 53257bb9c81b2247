#include "arch/parakeet/parakeet_run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/encoder_inputs.h"
#include "arch/parakeet/result_assembly.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/devices.h"
#include "runtime/records.h"

namespace auralis {

namespace {

constexpr size_t kComputeContextBytes = 4194304;
constexpr int32_t kSchedulerGraphSize = 8192;

void upload(ggml_tensor* tensor, const std::vector<float>& values) {
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

void dump_if(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (tensor != nullptr) dump_tensor(name, tensor, stage);
}

auralis_status compute_mel(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                           int32_t n_samples, int32_t& n_mels, int32_t& n_frames) {
    const int64_t start = ggml_time_us();
    const auralis_status status =
        model.frontend->compute(samples, size_t(n_samples), session.mel, n_mels, n_frames, 0, 0);
    if (status != AURALIS_STATUS_OK) {
        engine_log(kLogError, "parakeet run: MelFrontend::compute failed (status %d)", int(status));
        return status;
    }
    session.frontend_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

auralis_status fresh_compute_context(ParakeetSession& session) {
    if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
    ggml_init_params params{kComputeContextBytes, nullptr, true};
    session.compute_ctx = ggml_init(params);
    session.last_encoder_output = nullptr;
    if (session.compute_ctx == nullptr) {
        engine_log(kLogError, "parakeet run: ggml_init for compute_ctx failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status allocate_graph(ParakeetSession& session, const ParakeetModel& model, ggml_cgraph* graph) {
    if (session.sched == nullptr) {
        std::vector<ggml_backend_t> backends = model.devices.backends;
        session.sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), kSchedulerGraphSize,
                                               false, true);
        if (session.sched == nullptr) {
            engine_log(kLogError, "parakeet run: ggml_backend_sched_new failed");
            return AURALIS_STATUS_BACKEND_ERROR;
        }
    }
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, "parakeet", 0, -1)) {
        engine_log(kLogError, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status upload_prompt(const EncoderGraph& g, const ParakeetHparams& hp, const char* language) {
    if (g.prompt_one_hot == nullptr) return AURALIS_STATUS_OK;
    const int32_t id = prompt_id_of(hp, language);
    if (id < 0) {
        const bool given = language != nullptr;
        engine_log(kLogError, "parakeet run: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                   given ? language : "<null>", given ? "\"" : "");
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (id >= hp.num_prompts) {
        engine_log(kLogError, "parakeet run: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t frames = g.prompt_one_hot->ne[1] * g.prompt_one_hot->ne[2];
    std::vector<float> one_hot(size_t(hp.num_prompts * frames), 0.0f);
    for (int64_t t = 0; t < frames; ++t) one_hot[size_t(t * hp.num_prompts + id)] = 1.0f;
    upload(g.prompt_one_hot, one_hot);
    return AURALIS_STATUS_OK;
}

void upload_attention_inputs(ParakeetSession& session, const EncoderGraph& g, const ParakeetHparams& hp, int64_t t,
                             int64_t valid) {
    if (g.pos_emb_in != nullptr) {
        const int64_t n = g.pos_emb_in->ne[1];
        fill_position_table(session.pos_table, session.inv_freq, hp.d_model, n, position_centre(g, hp, n));
        upload(g.pos_emb_in, session.pos_table);
        const int64_t dims[2] = {n, hp.d_model};
        dump_host_f32("enc.pos_emb", session.pos_table.data(), int64_t(session.pos_table.size()), dims, 2,
                      "encoder.pos_emb");
    }
    if (g.chunked_mask_in == nullptr) return;
    std::vector<float> mask;
    const int64_t l = hp.att_context_left, r = hp.att_context_right;
    if (g.chunk_size >= 1) {
        if (hp.att_context_style == kAttChunkedLimited) {
            fill_chunk_limited_mask(mask, valid, t, r + 1, r < 0 ? 0 : l / (r + 1));
        } else {
            fill_local_window_mask(mask, valid, t, g.chunk_size, l, r);
        }
    } else {
        fill_square_chunk_mask(mask, t, l, r);
    }
    upload(g.chunked_mask_in, mask);
    const int64_t dims[2] = {int64_t(mask.size()) / g.chunked_mask_in->ne[0], g.chunked_mask_in->ne[0]};
    dump_host_f32("enc.attn.chunked_mask", mask.data(), int64_t(mask.size()), dims, 2, "encoder.attn.chunked_mask");
}

void dump_encoder_stages(const EncoderGraph& g) {
    if (!dump_enabled()) return;
    dump_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    const char* names[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                            "enc.block.0.out"};
    const char* stages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv", "encoder.block0.ff2",
                             "encoder.block0.out"};
    for (size_t i = 0; i < 5; ++i) dump_if(names[i], g.block0_stages[i], stages[i]);
    char name[64];
    if (g.mid_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_block);
        dump_tensor(name, g.mid_block_out, "encoder.block.mid.out");
    }
    if (g.last_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_block);
        dump_tensor(name, g.last_block_out, "encoder.block.last.out");
    }
    if (g.attn_pad_mask == nullptr && g.conv_pad_mask == nullptr) dump_if("enc.final", g.enc_final, "encoder.final");
    dump_if("enc.prompted", g.enc_prompted, "encoder.prompted");
}

// Clips longer than this take the long-form road on models with a VAD head:
// the sample rate times max_segment_seconds, the seconds widened to double
// through their 6-digit text.
int64_t long_form_threshold(const ParakeetHparams& hp) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", double(hp.max_segment_seconds));
    return std::llround(double(hp.sample_rate) * std::strtod(text, nullptr));
}

}  // namespace

auralis_status parakeet_run(auralis_session* session, const float* samples, int32_t n_samples,
                            const auralis_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto* model = static_cast<const ParakeetModel*>(session->model);
    if (model->devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    reset_result(session);
    if (model->hparams.has_vad_head && n_samples > long_form_threshold(model->hparams)) {
        engine_log(kLogError,
                   "parakeet run: clips longer than %g s take the long-form road, which this build does not have; "
                   "split the audio into shorter clips",
                   double(model->hparams.max_segment_seconds));
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    const auralis_run_params defaults = default_run_params();
    return parakeet_run_utterance(*static_cast<ParakeetSession*>(session), *model, samples, n_samples,
                                  params != nullptr ? *params : defaults);
}

auralis_status parakeet_run_utterance(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                      int32_t n_samples, const auralis_run_params& params) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.frontend == nullptr) {
        engine_log(kLogError, "parakeet run: model has no MelFrontend (load skipped?)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHparams& hp = model.hparams;
    int32_t n_mels = 0, n_frames = 0;
    if (auto s = compute_mel(session, model, samples, n_samples, n_mels, n_frames); s) return s;
    if (auto s = fresh_compute_context(session); s) return s;

    EncoderGraph g = build_fastconformer_encoder(session.compute_ctx, model.weights, hp, n_frames,
                                                 attention_element_type(session.kv_type), model.backend_name.c_str(),
                                                 1, hp.length_masking);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(session, model, g.graph); s) return s;

    upload(g.mel_in, session.mel);
    dump_if("enc.mel.in", g.mel_in, "encoder.mel");
    const int64_t t = g.output->ne[1];
    const bool padded = g.attn_pad_mask != nullptr || g.conv_pad_mask != nullptr;
    int64_t valid = t;
    if (padded) {
        const std::vector<int64_t> stages =
            stage_lengths(n_samples, hp.hop_length, hp.att_context_style == kAttChunkedLimited);
        valid = std::min(t, stages[3]);
        upload_padding_masks(g, valid, stages, n_frames);
    }
    if (auto s = upload_prompt(g, hp, params.language); s) return s;
    upload_attention_inputs(session, g, hp, t, valid);

    const int64_t encode_start = ggml_time_us();
    default_thread_count(session.sched, session.n_threads);
    const ggml_status computed = ggml_backend_sched_graph_compute(session.sched, g.graph);
    if (computed != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", int(computed));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    session.encode_us = ggml_time_us() - encode_start;
    session.decode_us = 0;
    dump_encoder_stages(g);

    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(t);
    if (d < 1 || frames < 1) {
        engine_log(kLogError, "parakeet run: encoder output has degenerate shape [%d, %d]", d, frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    session.last_encoder_output = g.output;
    session.encoder_output.resize(size_t(d) * size_t(frames));
    ggml_backend_tensor_get(g.output, session.encoder_output.data(), 0, session.encoder_output.size() * sizeof(float));

    const int32_t t_dec = padded ? static_cast<int32_t>(valid) : frames;
    if (padded) {
        const int64_t dims[2] = {t_dec, d};
        dump_host_f32("enc.final", session.encoder_output.data(), int64_t(t_dec) * d, dims, 2, "encoder.final");
    }
    return parakeet_decode_utterance(session, model, params, session.encoder_output.data(), t_dec, d,
                                     hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

auralis_status parakeet_decode_utterance(ParakeetSession& session, const ParakeetModel& model,
                                         const auralis_run_params& params, const float* frames, int32_t t, int32_t d,
                                         const char* dump_name) {
    if (dump_enabled()) {
        const bool named = dump_name != nullptr && dump_name[0] != '\0';
        const int64_t dims[2] = {t, d};
        dump_host_f32(named ? dump_name : "dec.enc_out", frames, int64_t(t) * d, dims, 2,
                      named ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    session.decoded.clear();
    const int64_t start = ggml_time_us();
    const ParakeetDecoder& decoder = model.decoder;
    auralis_status status = AURALIS_STATUS_OK;
    switch (decoder.head_kind) {
        case kHeadTdt: status = tdt_greedy_decode(decoder, frames, t, d, session.n_threads, session.decoded); break;
        case kHeadRnnt: status = rnnt_greedy_parakeet(decoder, frames, t, d, session.n_threads, session.decoded); break;
        default: status = ctc_greedy_parakeet(decoder, frames, t, d, session.n_threads, session.decoded); break;
    }
    if (status != AURALIS_STATUS_OK) return status;
    session.decode_us = ggml_time_us() - start;
    return parakeet_result_assembly(session, model.vocabulary, session.decoded, parakeet_ms_per_frame(model.hparams),
                                    params);
}

}  // namespace auralis
