#include "family/encdec/encdec_run.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/encoder_inputs.h"
#include "blocks/decoding/generation_budget.h"
#include "blocks/decoding/greedy.h"
#include "family/encdec/encdec_cache.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/greedy_loop.h"
#include "runtime/clip_refusals.h"
#include "runtime/compute_pass.h"
#include "runtime/repetition_guard.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

constexpr size_t kEncoderContextBytes = 8388608;
constexpr size_t kPassContextBytes = 4194304;
constexpr size_t kRunStepContextBytes = 8388608;
constexpr int32_t kMinBudget = 512;
constexpr int32_t kFirstStepWindow = 1024;
constexpr float kMaskedOut = -1e9f;

void dump_if(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (tensor != nullptr) dump_tensor(name, tensor, stage);
}

void dump_encoder(const EncDecEncoderGraph& g, const EncDecModel& model) {
    if (!dump_enabled()) return;
    const EncoderGraph& e = g.encoder;
    char name[64];
    dump_if("enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode");
    if (!e.block_outputs.empty()) dump_if("enc.block.0.out", e.block_outputs.front(), "encoder.block0.out");
    if (g.mid_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_block);
        dump_tensor(name, g.mid_block_out, "encoder.block_mid.out");
    }
    if (e.block_outputs.size() > 1) {
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", e.block_outputs.size() - 1);
        dump_tensor(name, e.block_outputs.back(), "encoder.block_last.out");
    }
    const EncDecTraits& t = *model.traits;
    if (g.output != e.enc_final) {
        dump_if(t.encoder_native_name != nullptr ? t.encoder_native_name : "enc.final", e.enc_final, "encoder.final");
        dump_if(t.encoder_output_name, g.output, "encoder.enc_dec_proj");
    } else {
        dump_if("enc.final", e.enc_final, "encoder.final");
    }
}

void dump_decoder_pass(const DecoderPassGraph& g, int32_t layers) {
    if (!dump_enabled()) return;
    for (const DecoderLayerParts& p : g.layer_parts) {
        char name[64], stage[64];
        const std::pair<const char*, const ggml_tensor*> parts[] = {
            {"self_attn", p.self_attn}, {"cross_attn", p.cross_attn}, {"ffn", p.ffn}};
        for (const auto& [part, tensor] : parts) {
            std::snprintf(name, sizeof(name), "dec.layer.%d.%s.out", p.layer, part);
            std::snprintf(stage, sizeof(stage), "decoder.layer%d.%s", p.layer, part);
            dump_if(name, tensor, stage);
        }
    }
    dump_if("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_if("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_if("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    for (int32_t l = 0; l < layers && l < kDumpedDecoderLayers; ++l) {
        char name[32], stage[32];
        std::snprintf(name, sizeof(name), "dec.block.%d.out", l);
        std::snprintf(stage, sizeof(stage), "decoder.block%d.out", l);
        dump_if(name, g.layer_out[size_t(l)], stage);
    }
    dump_if("dec.out_before_head", g.before_head, "decoder.out_before_head");
    dump_if("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_if("dec.logits", g.logits, "decoder.logits");
}

void set_i32(ggml_tensor* t, int32_t value) { ggml_backend_tensor_set(t, &value, 0, sizeof(value)); }

int32_t read_i32(const ggml_tensor* t) {
    int32_t value = 0;
    ggml_backend_tensor_get(t, &value, 0, sizeof(value));
    return value;
}

// Row i of the prompt's mask lets token i see tokens 0 .. i.
std::vector<float> causal_mask(int32_t n) {
    std::vector<float> mask(size_t(n) * size_t(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = i + 1; j < n; ++j) mask[size_t(i) * size_t(n) + size_t(j)] = kMaskedOut;
    }
    return mask;
}

auralis_status compute_cross_kv(EncDecSession& s, const EncDecModel& m, int32_t T_enc, const char* op) {
    if (auto st = fresh_context(s, kPassContextBytes, op, "cross_kv"); st) return st;
    const CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m, s.cache, T_enc, 1);
    if (g.graph == nullptr) {
        engine_log(kLogError, "%s: build_cross_kv_graph failed", op);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto st = allocate_encdec_graph(s, m, g.graph, op); st) return st;
    ggml_backend_tensor_set(g.encoder_out, s.encoder_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (auto st = compute_graph(&s, g.graph, op, "cross_kv compute", nullptr); st) return st;
    s.cache.cross_ready = true;
    return AURALIS_STATUS_OK;
}

// The prompt through the decoder; *first receives the token after it.
auralis_status prompt_pass(EncDecSession& s, const EncDecModel& m, const std::vector<int32_t>& prompt, int32_t T_enc,
                           const char* op, int32_t* first) {
    if (auto st = fresh_context(s, kPassContextBytes, op, "decoder prompt"); st) return st;
    const int32_t n = int32_t(prompt.size());
    const bool device_argmax = !dump_enabled();
    const DecoderPassGraph g =
        build_decoder_graph_kv(s.compute_ctx, m, s.cache, n, 0, T_enc, device_argmax, s.dec_flash);
    if (g.graph == nullptr || g.logits == nullptr) {
        engine_log(kLogError, "%s: build_decoder_graph_kv (prompt) failed", op);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto st = allocate_encdec_graph(s, m, g.graph, op); st) return st;
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, ggml_nbytes(g.token_ids));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
    if (g.causal_mask != nullptr) {
        const std::vector<float> mask = causal_mask(n);
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
    }
    if (auto st = compute_graph(&s, g.graph, op, "decoder prompt compute", nullptr); st) return st;
    dump_decoder_pass(g, m.hp.dec_n_layers);
    if (g.argmax != nullptr) {
        *first = read_i32(g.argmax);
        return AURALIS_STATUS_OK;
    }
    const int32_t v = int32_t(g.logits->ne[0]);
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    *first = v < 2 ? 0 : argmax_f32(logits.data() + size_t(n - 1) * size_t(v), v);
    return AURALIS_STATUS_OK;
}

// A one-token decoder pass per step; the scheduler first reserves the
// largest step so that its buffers need not grow.
GreedyStepFn per_step_path(EncDecSession& s, const EncDecModel& m, int32_t T_enc, int32_t cap, const char* op) {
    if (new_compute_ctx(&s, kPassContextBytes)) {
        const DecoderPassGraph g =
            build_decoder_graph_kv(s.compute_ctx, m, s.cache, 1, cap - 1, T_enc, true, s.dec_flash);
        if (g.graph != nullptr && session_scheduler(&s, m.devices.backends, kEncDecGraphNodes, op) == 0) {
            ggml_backend_sched_reserve(s.sched, g.graph);
        }
    }
    return [&s, &m, T_enc, op](int32_t token, int32_t n_past, int32_t& next) -> auralis_status {
        if (auto st = fresh_context(s, kPassContextBytes, op, "decoder step"); st) return st;
        const DecoderPassGraph g =
            build_decoder_graph_kv(s.compute_ctx, m, s.cache, 1, n_past, T_enc, true, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) {
            engine_log(kLogError, "%s: decoder step graph build failed", op);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (auto st = allocate_encdec_graph(s, m, g.graph, op); st) return st;
        set_i32(g.token_ids, token);
        set_i32(g.pos_ids, n_past);
        if (auto st = compute_graph(&s, g.graph, op, "decoder step compute", nullptr); st) return st;
        s.cache.n_past = s.cache.n_used = n_past + 1;
        next = read_i32(g.argmax);
        return AURALIS_STATUS_OK;
    };
}

struct ReusableStep {
    StepGraph graph;
    std::vector<ggml_fp16_t> mask;
};

// One step graph for the whole clip over a window of positions, its mask
// opened one position per step.
auralis_status reusable_step_path(EncDecSession& s, const EncDecModel& m, int32_t T_enc, int32_t window, int32_t n_past,
                                  const char* op, ReusableStep& step) {
    if (auto st = fresh_context(s, kRunStepContextBytes, op, "step"); st) return st;
    step.graph = build_step_graph(s.compute_ctx, m, s.cache, window, T_enc, s.dec_flash);
    if (step.graph.graph == nullptr || step.graph.argmax == nullptr) {
        engine_log(kLogError, "%s: build_step_graph failed", op);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto st = allocate_encdec_graph(s, m, step.graph.graph, op); st) return st;
    step.mask.assign(size_t(window), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t p = 0; p < n_past && p < window; ++p) step.mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
    return AURALIS_STATUS_OK;
}

GreedyStepFn reusable_step_fn(EncDecSession& s, ReusableStep& step, const char* op) {
    return [&s, &step, op](int32_t token, int32_t n_past, int32_t& next) -> auralis_status {
        const StepGraph& g = step.graph;
        const int64_t row = n_past;
        if (!cache_rows_valid(&row, 1, g.max_n_kv)) return AURALIS_STATUS_INVALID_ARGUMENT;
        step.mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        set_i32(g.token_id, token);
        set_i32(g.pos_id, n_past);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(g.mask, step.mask.data(), 0, ggml_nbytes(g.mask));
        if (auto st = compute_graph(&s, g.graph, op, "step compute", nullptr); st) return st;
        s.cache.n_past = s.cache.n_used = n_past + 1;
        next = read_i32(g.argmax);
        return AURALIS_STATUS_OK;
    };
}

}  // namespace

auralis_status fresh_context(EncDecSession& s, size_t bytes, const char* op, const char* what) {
    s.encoder_output = nullptr;
    if (new_compute_ctx(&s, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: ggml_init for %s failed — out of memory.", op, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status allocate_encdec_graph(EncDecSession& s, const EncDecModel& m, ggml_cgraph* graph, const char* op) {
    return allocate_graph(&s, m.devices.backends, kEncDecGraphNodes, graph, op, m.traits->name);
}

int32_t step_window(int64_t needed, int32_t cap) {
    int64_t window = kFirstStepWindow;
    while (window < needed && window < cap) window *= 2;
    return int32_t(std::min<int64_t>(window, cap));
}

bool gpu_primary(const EncDecModel& m) {
    const BackendKind kind = m.devices.primary_kind;
    return kind != BackendKind::kUnknown && kind != BackendKind::kCpu && kind != BackendKind::kAccel;
}

int32_t decode_budget(const EncDecModel& m, int32_t T_enc, int32_t cap, int32_t prompt_tokens) {
    int32_t budget = std::max(generation_budget(T_enc, m.context_budget.ms_per_frame), kMinBudget);
    budget = std::min(budget, cap - prompt_tokens);
    return std::max(budget, 0);
}

int32_t effective_context(const EncDecSession& session, const EncDecModel& model) {
    int32_t n_ctx = model.hp.dec_max_seq_len > 0 ? model.hp.dec_max_seq_len : 1024;
    if (session.n_ctx > 0 && session.n_ctx < n_ctx) n_ctx = session.n_ctx;
    return n_ctx;
}

bool context_holds(const EncDecSession& session, const EncDecModel& model, int32_t prompt_tokens, int32_t reserve) {
    return int64_t(effective_context(session, model)) >= int64_t(prompt_tokens) + reserve;
}

auralis_status check_context(const EncDecSession& session, const EncDecModel& model, int32_t prompt_tokens,
                             int32_t reserve) {
    if (context_holds(session, model, prompt_tokens, reserve)) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: a %d-token decoder prompt%s does not fit the %d-token decoder context; shorten the transcript "
               "prefix or raise auralis_session_params.n_ctx",
               model.traits->run_op, prompt_tokens, reserve > 0 ? " and its first token" : "",
               effective_context(session, model));
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status compute_features(EncDecSession& session, const EncDecModel& model, const float* samples,
                                int32_t n_samples, std::vector<float>& mel, int32_t* n_frames, int32_t threads) {
    const int64_t start = ggml_time_us();
    int32_t n_mels = 0;
    const auralis_status s = model.mel->compute(samples, size_t(n_samples), mel, n_mels, *n_frames, threads, 0);
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: MelFrontend::compute failed (%s)", model.traits->run_op, status_text(s));
        return s;
    }
    session.frontend_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

auralis_status check_clip_length(const EncDecModel& model, int32_t n_samples, const char* op, int32_t clip) {
    const FastConformerConfig& c = model.hp.encoder;
    const int32_t n_frames = n_samples > 0 ? int32_t(model.mel->output_frames(size_t(n_samples), 0)) : 0;
    if (c.pos_emb_max_len <= 0 || n_frames <= 0 || c.subsampling_factor <= 0) return AURALIS_STATUS_OK;
    const int32_t expected = subsampled_length(n_frames, c.subsampling_factor);
    if (expected <= c.pos_emb_max_len) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
               "auralis_capabilities.max_audio_ms.",
               op, refused_input(clip).c_str(), expected, c.pos_emb_max_len, double(model.caps.max_audio_ms) / 1000.0);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status encode_features(EncDecSession& s, const EncDecModel& m, int32_t n_frames, int32_t* T_enc) {
    const char* op = m.traits->run_op;
    if (auto st = fresh_context(s, kEncoderContextBytes, op, "compute_ctx"); st) return st;
    const EncDecEncoderGraph g = build_encdec_encoder(s.compute_ctx, m, n_frames, attention_element_type(s.kv_type));
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto st = allocate_encdec_graph(s, m, g.encoder.graph, op); st) return st;
    upload_values(g.encoder.mel_in, s.mel);
    dump_if("enc.mel.in", g.encoder.mel_in, "encoder.mel");
    const int64_t t = g.output->ne[1];
    upload_attention_inputs(g.encoder, m.hp.encoder, t, std::span(&t, 1), true, s.pos_table, s.inv_freq);
    if (auto st = compute_graph(&s, g.encoder.graph, op, "encoder graph compute", &s.encode_us); st) return st;
    dump_encoder(g, m);
    const int32_t width = int32_t(g.output->ne[0]), frames = int32_t(t);
    if (width <= 0 || frames <= 0) {
        engine_log(kLogError, "%s: encoder output has degenerate shape [%d, %d]", op, width, frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    s.encoder_output = g.output;
    s.encoder_host.resize(size_t(width) * size_t(frames));
    ggml_backend_tensor_get(g.output, s.encoder_host.data(), 0, s.encoder_host.size() * sizeof(float));
    *T_enc = frames;
    return AURALIS_STATUS_OK;
}

auralis_status prepare_cache(EncDecSession& s, const EncDecModel& m, int32_t T_enc, int32_t n_ctx, const char* op) {
    EncDecKvCache& cache = s.cache;
    if (cache.buffer != nullptr && cache.T_enc == T_enc && cache.n_ctx >= n_ctx) {
        cache.n_past = cache.n_used = 0;
        cache.cross_ready = false;
        return AURALIS_STATUS_OK;
    }
    enc_dec_kv_free(cache);
    if (encdec_kv_cache(cache, m.devices.primary, n_ctx, T_enc, m.hp.dec_hidden, m.hp.dec_n_layers, 1,
                        encdec_cache_type(s.kv_type), m.traits->name)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "%s: KV cache allocation failed — out of memory. Lower auralis_session_params.n_ctx or shorten the "
               "audio.",
               op);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

void finish_transcript(EncDecSession& s, const EncDecModel& m, int64_t decode_start_us, const std::vector<int32_t>& ids,
                       const TranscriptForm& form) {
    s.decode_us = ggml_time_us() - decode_start_us;
    if (ids.empty()) return;
    std::vector<int32_t> text_ids;
    for (const int32_t id : ids) {
        if (form.keep_special || !m.traits->text_drops_special || !m.vocabulary.is_special(id)) text_ids.push_back(id);
    }
    s.text = m.vocabulary.decode(text_ids.data(), int64_t(text_ids.size()));
    if (!s.text.empty() && s.text.front() == ' ') s.text.erase(0, 1);
    std::vector<int32_t> raw = form.raw_prefix;
    raw.insert(raw.end(), ids.begin(), ids.end());
    s.raw_text = m.vocabulary.decode(raw.data(), int64_t(raw.size()));
    auralis_segment segment;
    segment.text = s.text;
    s.segments.push_back(std::move(segment));
    s.timestamps = AURALIS_TIMESTAMPS_NONE;
    s.valid = true;
}

auralis_status encdec_run(EncDecSession& s, const EncDecModel& m, const float* samples, int32_t n_samples,
                          const std::vector<int32_t>& prompt, const TranscriptForm& form) {
    const char* op = m.traits->run_op;
    const int32_t n_prompt = int32_t(prompt.size());
    int32_t n_frames = 0, T_enc = 0;
    if (auto st = check_clip_length(m, n_samples, op); st) return st;
    if (auto st = compute_features(s, m, samples, n_samples, s.mel, &n_frames, 0); st) return st;
    if (auto st = encode_features(s, m, n_frames, &T_enc); st) return st;
    const int32_t cap = effective_context(s, m);
    if (auto st = prepare_cache(s, m, T_enc, cap, op); st) return st;

    const int64_t decode_start = ggml_time_us();
    if (auto st = compute_cross_kv(s, m, T_enc, op); st) return st;
    int32_t first = m.hp.eos_id;
    if (auto st = prompt_pass(s, m, prompt, T_enc, op, &first); st) return st;
    s.cache.n_past = s.cache.n_used = n_prompt;
    reset_result(&s);

    GreedyLimits limits{m.hp.eos_id, decode_budget(m, T_enc, cap, n_prompt), n_prompt, cap, op};
    std::vector<int32_t> ids;
    auralis_status status = AURALIS_STATUS_OK;
    ReusableStep reusable;
    GreedyStepFn step = [](int32_t, int32_t, int32_t&) { return AURALIS_STATUS_OK; };  // never asked
    const bool steps = first != m.hp.eos_id && limits.budget > 1;
    if (steps && gpu_primary(m)) {
        limits.cap = step_window(int64_t(n_prompt) + limits.budget, cap);
        status = reusable_step_path(s, m, T_enc, limits.cap, n_prompt, op, reusable);
        step = reusable_step_fn(s, reusable, op);
    } else if (steps) {
        step = per_step_path(s, m, T_enc, cap, op);
    }
    if (status == AURALIS_STATUS_OK) status = greedy_decode(s, first, limits, step, ids);
    if (status != AURALIS_STATUS_OK && ids.empty() && first != m.hp.eos_id) ids.push_back(first);
    finish_transcript(s, m, decode_start, ids, form);
    return status != AURALIS_STATUS_OK ? status : stop_status(s);
}

}  // namespace auralis
