/*
 * Runs a prompt of text and audio tokens through the decoder in chunks, leaving the key-value
 * cache filled and the logits of the last chunk in the caller's vector. Each chunk is split into
 * text before, audio and text after; a graph is then built for that split, allocated, given its
 * inputs and computed. The chunks must run in order, because each one continues at the cache row
 * where the one before it stopped.
 */
#include "arch/voxtral/voxtral_prefill.h"

#include <algorithm>

#include "arch/voxtral/voxtral_decoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "runtime/compute_pass.h"

namespace auralis::voxtral {

namespace {

constexpr size_t kChunkContextBytes = size_t{64} << 20;
constexpr const char* kPrefillPrefix = "voxtral prefill";

// Must follow allocate_graph, as ggml can only write to tensors that have a buffer. Either source
// may be absent from a chunk's graph, hence the null tests.
void upload_chunk(const ChunkGraph& g, const VoxtralSession& session, const VoxtralModel& model,
                  const std::vector<int32_t>& prompt, int32_t n_past, const AudioStretch& audio) {
    const int32_t T_chunk = g.T_chunk;
    if (g.input_ids != nullptr)
        ggml_backend_tensor_set(g.input_ids, prompt.data() + n_past, 0, ggml_nbytes(g.input_ids));
    if (g.enc_out != nullptr) {
        // A chunk may begin inside the audio. With audio from position 4 and a chunk from 512, the
        // first 508 embeddings were used by earlier chunks and are skipped.
        const int32_t first = std::max(n_past, audio.start);
        const size_t offset = size_t(first - audio.start) * size_t(model.hparams.dec_hidden_size);
        ggml_backend_tensor_set(g.enc_out, session.audio_embeddings.data() + offset, 0, ggml_nbytes(g.enc_out));
    }
    std::vector<int32_t> positions(static_cast<size_t>(T_chunk));
    std::vector<int64_t> rows(static_cast<size_t>(T_chunk));
    // Position and cache row are the same number because the prompt fills the cache from row 0;
    // only the integer widths of the two tensors differ.
    for (int32_t j = 0; j < T_chunk; ++j) positions[size_t(j)] = n_past + j, rows[size_t(j)] = n_past + j;
    std::vector<ggml_fp16_t> mask(size_t(g.max_n_kv) * size_t(T_chunk));
    build_prefill_mask(mask.data(), g.max_n_kv, T_chunk, n_past);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
}

}  // namespace

// Clamping to zero covers chunks wholly before or after the audio, and the suffix is the
// remainder, so the three parts add up to T_chunk. For n_past 512, T_chunk 512 and 750 audio
// tokens from position 4, the audio ends at 754: prefix 0, audio 242, suffix 270.
ChunkSegments chunk_segments(int32_t n_past, int32_t T_chunk, const AudioStretch& audio) {
    const int32_t n_kv = n_past + T_chunk;
    const int32_t first = std::max(n_past, audio.start);
    ChunkSegments s;
    s.n_audio = std::max(std::min(audio.start + audio.count, n_kv) - first, 0);
    s.n_prefix = std::max(std::min(audio.start, n_kv) - n_past, 0);
    s.n_suffix = T_chunk - s.n_audio - s.n_prefix;
    return s;
}

auralis_status prefill_chunked(VoxtralSession& session, const VoxtralModel& model, const std::vector<int32_t>& prompt,
                               const AudioStretch& audio, int32_t chunk, std::vector<float>& logits) {
    const int32_t T = int32_t(prompt.size());
    if (chunk < 1 || T < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Rounds up: 1000 tokens in chunks of 512 need 2, the last holding 488.
    const int32_t n_chunks = (T + chunk - 1) / chunk;
    engine_log(kLogDebug, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
    for (int32_t i = 0; i < n_chunks; ++i) {
        const int32_t n_past = chunk * i, T_chunk = std::min(T - n_past, chunk), n_kv = n_past + T_chunk;
        const bool last = i + 1 == n_chunks;
        const ChunkSegments seg = chunk_segments(n_past, T_chunk, audio);
        if (auto s = fresh_compute_context(&session, kPrefillPrefix, kChunkContextBytes); s) return s;
        const ChunkGraph g = chunk_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T_chunk, n_kv,
                                         seg.n_prefix, seg.n_audio, seg.n_suffix, session.flash_dec, last);
        // Logits are required of the last chunk only, as the earlier ones merely fill the cache.
        if (g.graph == nullptr || (last && g.logits == nullptr)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kPrefillPrefix,
                                    "prefill chunk");
            s) {
            return s;
        }
        upload_chunk(g, session, model, prompt, n_past, audio);
        if (auto s = compute_graph(&session, g.graph, kPrefillPrefix, "chunk compute", nullptr); s) return s;
        // Set only after the compute succeeded, so a failed chunk is never counted as cached. The
        // first chunk sets the counts outright, whatever an earlier run left.
        session.kv.n_used = session.kv.n_valid = n_kv;
        if (last) {
            if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.resize(size_t(model.hparams.vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral
