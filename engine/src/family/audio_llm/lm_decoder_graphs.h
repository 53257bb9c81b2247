// The decoder graphs of one audio-LLM clip over the shared blocks: the
// prefill of a whole prompt whose audio placeholders (one run of them) take
// the audio embeddings, and the one-token step with its argmax. Both end in
// the tied head: the token embedding times the output-normed last row. The
// builders only build: the caller allocates, uploads, computes and reads
// back.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/causal_lm/lm_records.h"

namespace auralis {

inline constexpr int kLmPrefillGraphNodes = 16384;
inline constexpr int kLmStepGraphNodes = 8192;

// What the graphs read of a loaded decoder.
struct LmDecoder {
    ggml_tensor* token_embd = nullptr;   // [hidden, vocab]: embedding, and the head unless `output` is set
    ggml_tensor* output_norm = nullptr;  // [hidden] F32
    std::vector<LmBlockWeights> blocks;
    LmHparams hparams;
    ggml_tensor* output = nullptr;  // [hidden, vocab], optional: a head of its own
    float embedding_scale = 1.0f;   // multiplies the input rows (audio rows too) before the first block
    float logits_scale = 1.0f;      // multiplies the head's logits
};

// The shape of one prefill and the names its log lines and tensors carry.
struct LmPrefillRequest {
    int32_t T = 0;        // prompt tokens
    int32_t T_audio = 0;  // placeholders, after `prefix` tokens and before `suffix` tokens
    int32_t prefix = 0;
    int32_t suffix = 0;
    int64_t audio_width = 0;  // values per audio row: the decoder's hidden size
    bool flash = true;
    bool last_only = false;      // the last layer keeps only the last position
    bool audio_required = true;  // refuse T_audio 0; else a prompt of tokens alone
    int32_t seq = 0;             // the sequence's slot in a batched cache
    int32_t n_seq = 1;
    const char* who = "";                 // leads the lines: "funasr_nano decoder"
    const char* audio_label = "T_audio";  // names the audio count in them
    const char* audio_name = "";          // the audio input: "dec.audio_in"
    const char* spliced_name = "";        // the embeddings with the audio in place
    const char* logits_name = "";         // the last position's logits
};

struct LmPrefillGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T]: "dec.input_ids"
    ggml_tensor* audio = nullptr;      // F32 [audio_width, T_audio], none without audio
    ggml_tensor* positions = nullptr;  // I32 [T]: "dec.positions"
    ggml_tensor* attn_mask = nullptr;  // F16 [T, T]: "dec.attn_mask"
    ggml_tensor* logits = nullptr;     // [vocab]: the last position's
    ggml_tensor* token_emb = nullptr;  // taps for the debug dumps, from "dec.token_emb"
    ggml_tensor* spliced = nullptr;
    ggml_tensor* block0 = nullptr;           // "dec.block.0.out"
    ggml_tensor* block_mid = nullptr;        // "dec.block.<n / 2>.out"
    ggml_tensor* block_last = nullptr;       // "dec.block.<n - 1>.out", block0 for one layer
    ggml_tensor* out_before_head = nullptr;  // "dec.out_before_head"
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t T_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

struct LmSingleStepGraph {
    ggml_tensor* input_id = nullptr;  // I32 [1]: "step.input_id"
    ggml_tensor* position = nullptr;  // I32 [1]: "step.position"
    ggml_tensor* kv_idx = nullptr;    // I64 [1]: "step.kv_idx", the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]: "step.mask"
    ggml_tensor* argmax = nullptr;    // I32 [1]: "step.argmax"
    ggml_tensor* logits = nullptr;    // [vocab]: "step.logits"
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// RMS norm times the output norm, then the head (the token embedding unless
// the decoder has its own) and the logits scale: rows [hidden, n] give the
// logits [vocab, n].
ggml_tensor* lm_tied_head(ggml_context* ctx, ggml_tensor* rows, const LmDecoder& decoder);

// A record without a graph or logits after one line led by request.who.
LmPrefillGraph lm_prefill_graph(ggml_context* ctx, const LmDecoder& decoder, const LmKvCache& kv,
                                const LmPrefillRequest& request);

// One step attending to n_kv cache rows; independent of the position, so
// one graph serves a whole decode. A record without a graph or argmax
// after one line led by "<who>".
LmSingleStepGraph lm_single_step_graph(ggml_context* ctx, const LmDecoder& decoder, const LmKvCache& kv, int32_t n_kv,
                                       bool flash, const char* who);

}  // namespace auralis
