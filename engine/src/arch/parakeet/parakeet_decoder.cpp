/*
 * Turns encoder frames into tokens for the three head kinds and prepares the weights this takes.
 * parakeet_decoder_init converts the bound weights to F32 and checks their sizes against the
 * hyper-parameters; the CTC matrix and the predictor's embedding stay in host vectors, while the
 * LSTM layers and the joint are uploaded to CPU backends. It must have succeeded before either
 * decode entry is called. The transducer entry builds its graphs over a clip's frames and hands
 * them to the TDT or RNN-T loop; the CTC entry computes one score row per frame in parallel and
 * collapses the rows. Both entries append to the caller's token list.
 */
#include "arch/parakeet/parakeet_decoder.h"

#include <ggml-alloc.h>

#include <algorithm>

#include "arch/parakeet/transducer_graphs.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/greedy.h"
#include "runtime/devices.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Microseconds since start_us as milliseconds: a difference of 2500 gives 2.5.
double elapsed_ms(int64_t start_us) { return double(ggml_time_us() - start_us) / 1000.0; }

constexpr const char* kDecoderLogPrefix = "parakeet decoder";

// The uploaded tensors on a private CPU backend of their own. `failure` is
// logged when that backend cannot be made.
bool build_on_cpu(TensorUpload& upload, DecoderTensors& out, const char* failure) {
    // The backend goes into `out` before the build is tried, so that the DecoderTensors destructor
    // also releases it when the build fails.
    out.backend = cpu_backend_init(kDecoderLogPrefix);
    if (out.backend == nullptr) {
        engine_log(kLogError, "%s", failure);
        return false;
    }
    return upload.build(out.backend, &out.ctx, &out.buffer);
}

// False both for a tensor that cannot be converted and for one with another element count, so a
// caller's "wrong size" message covers the two cases.
bool read_sized(const ggml_tensor* tensor, size_t expected, std::vector<float>& out) {
    return tensor_to_f32(tensor, out, kDecoderLogPrefix) && out.size() == expected;
}

// The blank is the last class: 1025 classes put it at 1024. The predictor and the joint keep their
// empty defaults, since this head uses neither.
auralis_status init_ctc(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& d) {
    d.ctc_classes = hp.ctc_classes;
    d.ctc_blank = hp.ctc_classes - 1;
    d.blank = d.ctc_blank;
    d.d_enc = hp.d_model;
    if (!tensor_to_f32(w.ctc_w, d.ctc_weight, kDecoderLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const size_t expected = size_t(d.ctc_classes) * size_t(d.d_enc);
    // ctc_greedy_parakeet walks this matrix and the bias with raw indices and no bounds check, so
    // their sizes have to be settled here.
    if (d.ctc_weight.size() != expected) {
        engine_log(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", d.ctc_weight.size(),
                   expected);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!tensor_to_f32(w.ctc_b, d.ctc_bias, kDecoderLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (d.ctc_bias.size() != size_t(d.ctc_classes)) {
        engine_log(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", d.ctc_bias.size(),
                   d.ctc_classes);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    d.durations.clear();
    d.max_symbols = 0;
    return AURALIS_STATUS_OK;
}

auralis_status init_predictor(const ParakeetHparams& hp, const ParakeetWeights& w, PredictorWeights& p) {
    p.hidden = hp.predictor_hidden;
    p.vocab = hp.predictor_vocab;
    const size_t h = size_t(p.hidden);
    if (!tensor_to_f32(w.pred_embed, p.embedding, kDecoderLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // One row of `hidden` values per vocabulary entry. The table stays on the host; the LSTM
    // weights below are what gets uploaded.
    if (p.embedding.size() != size_t(p.vocab) * h) {
        engine_log(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   p.embedding.size(), size_t(p.vocab) * h);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t layers = w.pred_layers.size();
    // The upload is handed the addresses of these vectors, so they are sized once and have to live
    // until build_on_cpu has returned.
    std::vector<std::vector<float>> wx(layers), wh(layers), bias(layers);
    for (size_t l = 0; l < layers; ++l) {
        // An LSTM stacks its four gate matrices in one tensor, hence 4 * H rows of H values: H =
        // 640 expects 1,638,400 values in each of wx and wh, and 2560 in the bias.
        if (!read_sized(w.pred_layers[l].wx, 4 * h * h, wx[l]) || !read_sized(w.pred_layers[l].wh, 4 * h * h, wh[l])) {
            engine_log(kLogError, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (!read_sized(w.pred_layers[l].bias, 4 * h, bias[l])) {
            engine_log(kLogError, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Sized before the loop below takes the addresses of its elements; growing the vector after
    // that would leave the upload with dangling pointers.
    p.layers.assign(layers, PredictorLayer{});
    TensorUpload upload(layers * 3, kDecoderLogPrefix);
    const int64_t hh = p.hidden;
    for (size_t l = 0; l < layers; ++l) {
        // ggml lists the fastest-varying dimension first, so {hh, 4 * hh} means 4H rows of H
        // values.
        upload.add(&p.layers[l].wx, {hh, 4 * hh}, &wx[l]);
        upload.add(&p.layers[l].wh, {hh, 4 * hh}, &wh[l]);
        upload.add(&p.layers[l].bias, {4 * hh}, &bias[l]);
    }
    if (!build_on_cpu(upload, p.tensors, "parakeet decoder: ggml CPU backend init failed (pred)")) {
        engine_log(kLogError, "parakeet decoder: predictor ggml weight build failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status init_joint(const ParakeetHparams& hp, const ParakeetWeights& w, JointWeights& j) {
    j.d_enc = hp.d_model;
    j.pred_hidden = hp.predictor_hidden;
    j.hidden = hp.joint_hidden;
    // The vocabulary count already includes the blank. A TDT head adds one output per duration:
    // 1025 symbols and 5 durations give 1030.
    j.outputs = hp.predictor_vocab + hp.joint_extra_outputs;
    j.activation = hp.joint_activation;
    std::vector<float> w_enc, b_enc, w_pred, b_pred, w_out, b_out;
    if (!tensor_to_f32(w.joint_enc_w, w_enc, kDecoderLogPrefix) ||
        !tensor_to_f32(w.joint_enc_b, b_enc, kDecoderLogPrefix) ||
        !tensor_to_f32(w.joint_pred_w, w_pred, kDecoderLogPrefix) ||
        !tensor_to_f32(w.joint_pred_b, b_pred, kDecoderLogPrefix) ||
        !tensor_to_f32(w.joint_out_b, b_out, kDecoderLogPrefix)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Tested here because the shape check reads the tensor's dimensions directly.
    if (w.joint_out_w == nullptr) {
        engine_log(kLogError, "parakeet decoder: joint out_w missing");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The output matrix is checked by shape and not just by element count, which refuses a
    // transposed matrix whose product of sizes would be the same.
    if (w.joint_out_w->ne[0] != j.hidden || w.joint_out_w->ne[1] != j.outputs) {
        engine_log(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   int(w.joint_out_w->ne[0]), int(w.joint_out_w->ne[1]), j.hidden, j.outputs);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!tensor_to_f32(w.joint_out_w, w_out, kDecoderLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Widened to 64 bits so that the products in the size checks cannot overflow int32.
    const int64_t d = j.d_enc, h = j.pred_hidden, jh = j.hidden, n = j.outputs;
    if (w_enc.size() != size_t(d * jh) || b_enc.size() != size_t(jh) || w_pred.size() != size_t(h * jh) ||
        b_pred.size() != size_t(jh) || b_out.size() != size_t(n)) {
        engine_log(kLogError, "parakeet decoder: joint weights do not match joint.hidden %d", j.hidden);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    TensorUpload upload(6, kDecoderLogPrefix);
    upload.add(&j.w_enc, {d, jh}, &w_enc);
    upload.add(&j.b_enc, {jh}, &b_enc);
    upload.add(&j.w_pred, {h, jh}, &w_pred);
    upload.add(&j.b_pred, {jh}, &b_pred);
    upload.add(&j.w_out, {jh, n}, &w_out);
    upload.add(&j.b_out, {n}, &b_out);
    if (!build_on_cpu(upload, j.tensors, "parakeet decoder: ggml CPU backend init failed")) {
        engine_log(kLogError, "parakeet decoder: joint ggml weight build failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

bool frames_ok(const float* frames, int32_t t_enc, int32_t d) { return frames != nullptr && t_enc > 0 && d > 0; }

}  // namespace

int32_t decode_threads(int32_t n_threads) { return n_threads < 1 ? cpu_thread_budget(8) : n_threads; }

// Reads the vocabulary from the predictor, so the result has a meaning for a decoder set up with a
// transducer head; init_ctc leaves that count at 0.
GreedySettings greedy_settings(const ParakeetDecoder& decoder) {
    GreedySettings s;
    s.vocab = decoder.predictor.vocab;
    s.blank = decoder.blank;
    s.max_symbols = decoder.max_symbols;
    s.durations = decoder.durations;
    s.global_budget = decoder.global_budget;
    return s;
}

// The buffer was allocated from the backend, so the backend has to go last. A decoder with a CTC
// head gets here with all three pointers still null.
DecoderTensors::~DecoderTensors() {
    guarded_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    guarded_backend_free(backend);
}

// A failed step returns at once and leaves the decoder partly filled, so the caller has to discard
// it on any status but 0. For the transducer heads the blank is the last predictor symbol, 1024
// for a vocabulary of 1025.
auralis_status parakeet_decoder_init(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& decoder) {
    decoder.head_kind = hp.head_kind;
    if (hp.head_kind == ParakeetHeadKind::ctc) return init_ctc(hp, w, decoder);
    decoder.d_enc = hp.d_model;
    if (auto s = init_predictor(hp, w, decoder.predictor); s) return s;
    if (auto s = init_joint(hp, w, decoder.joint); s) return s;
    decoder.durations = hp.durations;
    decoder.max_symbols = hp.max_symbols;
    decoder.global_budget = hp.global_symbol_budget;
    decoder.blank = hp.predictor_vocab - 1;
    return AURALIS_STATUS_OK;
}

auralis_status transducer_greedy_decode(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc, int32_t d,
                                        int32_t n_threads, std::vector<DecodedToken>& out) {
    if (!frames_ok(frames, t_enc, d)) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Every kind other than TDT takes the RNN-T loop below, so the caller must already have sent a
    // CTC head to ctc_greedy_parakeet.
    const bool tdt = decoder.head_kind == ParakeetHeadKind::tdt;
    const char* head = tdt ? "" : " (rnnt)";
    if (d != decoder.d_enc) {
        engine_log(kLogError, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", head, d, decoder.d_enc);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    TransducerGraphs graphs(decoder, frames, t_enc, decode_threads(n_threads));
    // The constructor has no return value, so its failure shows here and has to be checked before
    // a loop steps the graphs.
    if (!graphs.ready()) return AURALIS_STATUS_BACKEND_ERROR;
    GreedyStats stats;
    const GreedySettings settings = greedy_settings(decoder);
    const auralis_status status = tdt ? tdt_greedy_loop(graphs, t_enc, settings, out, &stats)
                                      : rnnt_greedy_loop(graphs, t_enc, settings, out, &stats);
    // The loop's status is held back until the timings are logged, so a failed decode leaves its
    // figures in the log too.
    if (tdt) {
        // The last figure is predictor and joint time per iteration: 30 ms over 60 iterations logs
        // 500 us. Clamping the count to 1 avoids a division by zero when the loop made no
        // iteration.
        engine_log(
            kLogDebug,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            stats.iterations, stats.tokens, t_enc, graphs.projection_ms, graphs.predictor_ms, graphs.joint_ms, 0.0,
            elapsed_ms(start), (graphs.predictor_ms + graphs.joint_ms) * 1000.0 / std::max(stats.iterations, 1));
    } else {
        engine_log(kLogDebug,
                   "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                   "conf=%.1f ms  total=%.1f ms",
                   stats.iterations, stats.tokens, t_enc, graphs.projection_ms, graphs.predictor_ms, graphs.joint_ms,
                   0.0, elapsed_ms(start));
    }
    return status;
}

auralis_status ctc_greedy_parakeet(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc, int32_t d,
                                   int32_t n_threads, std::vector<DecodedToken>& out) {
    if (!frames_ok(frames, t_enc, d)) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (d != decoder.d_enc) {
        engine_log(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d, decoder.d_enc);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    const int32_t classes = decoder.ctc_classes;
    // One row of `classes` scores per frame, with the frames one after another.
    std::vector<float> logits(size_t(t_enc) * size_t(classes));
    // Each call writes just the row of its own frame t and reads shared data that does not change,
    // so the threads need no lock.
    parallel_run(t_enc, decode_threads(n_threads), [&](int32_t t) {
        const float* x = frames + size_t(t) * size_t(d);
        float* row = logits.data() + size_t(t) * size_t(classes);
        for (int32_t i = 0; i < classes; ++i) {
            // Class i's weights are row i of the matrix, d values long; the score is their dot
            // product with the frame plus the class bias. No softmax is applied in this loop.
            const float* wrow = decoder.ctc_weight.data() + size_t(i) * size_t(d);
            float sum = 0.0f;
            for (int32_t e = 0; e < d; ++e) sum += x[e] * wrow[e];
            row[i] = sum + decoder.ctc_bias[size_t(i)];
        }
        return true;
    });
    const double projection_ms = elapsed_ms(start);
    // `out` may already hold tokens from the caller, so the count logged at the end is the
    // difference: 12 before and 20 after report 8 emitted.
    const size_t before = out.size();
    ctc_greedy_collapse(logits, t_enc, classes, decoder.ctc_blank, out);
    if (dump_enabled()) {
        // The first dump covers frame 0 alone, which exists because frames_ok refused a t_enc
        // below 1; the second covers all frames.
        const int64_t row[1] = {classes};
        const int64_t all[2] = {t_enc, classes};
        dump_host_f32("dec.ctc.logprobs.0", logits.data(), classes, row, 1, "decoder.ctc.logprobs.0");
        dump_host_f32("dec.ctc.logprobs", logits.data(), int64_t(logits.size()), all, 2, "decoder.ctc.logprobs");
    }
    engine_log(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", t_enc, projection_ms,
               int(out.size() - before));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
