// The model and session objects of the attention encoder-decoder family and
// the load steps its architectures share: the decoder's tensor catalogue
// under the architecture's names, and the weight transforms made once the
// weights are placed (batch norms folded, the query bias fused into the
// position biases, half-precision pointwise kernels widened on a CPU).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>
#include <vector>

#include "blocks/decoder_attention/enc_dec_kv_cache.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/encdec/encdec_records.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/tensor_binding.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

struct EncDecModel : auralis_model {
    EncDecModel() = default;
    ~EncDecModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    const EncDecTraits* traits = nullptr;
    Tokenizer vocabulary;
    EncDecHparams hp;
    EncDecWeights weights;
    ggml_context* weight_ctx = nullptr;  // every tensor of the file, without data
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* bn_ctx = nullptr;  // folded batch norms, on the CPU backend
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* qbias_ctx = nullptr;  // fused position biases, on the primary
    ggml_backend_buffer_t qbias_buffer = nullptr;
    ggml_context* promoted_ctx = nullptr;  // F32 copies of F16 pointwise kernels
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
};

struct EncDecSession : auralis_session {
    ~EncDecSession() noexcept(false) override;
    void on_run_end() override;

    ggml_tensor* encoder_output = nullptr;  // lives in the compute context of the encoder graph
    EncDecKvCache cache;                    // kept from run to run while its shape serves
    std::vector<float> mel;                 // n_mels rows of n_frames values
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> encoder_host;  // T_enc columns of H values
    bool enc_flash = true;
    bool dec_flash = true;
};

// The names of the decoder's tensors in an architecture's files.
struct DecoderTensorNames {
    const char* layer_prefix;  // "dec.blocks."
    const char* norm_self;     // "norm_self"
    const char* norm_cross;
    const char* norm_ff;
    const char* self_attn;  // "self_attn"
    const char* cross_attn;
    const char* out;    // the output projection within an attention: "out"
    const char* ff_in;  // "ff.dense_in"
    const char* ff_out;
};

// Binds hp.dec_n_layers decoder layers (after checking the file holds that
// many, named by `layers_key`): per layer the 26 tensors in record order,
// weight before bias, every one required. Matrices take any matrix type,
// norms and biases F32; H = hp.dec_hidden, I = hp.dec_inner.
bool bind_decoder_layers(Binder& bind, const EncDecHparams& hp, const DecoderTensorNames& names, const char* layers_key,
                         std::vector<DecoderBlockWeights>& layers);

// The token embedding [H, rows] (any row count when rows is 0): any matrix
// type (the rows are gathered and the head may multiply by it). False after
// "<tag>: missing tensor ..." or a line naming the expected shape.
bool bind_token_embedding(ggml_context* ctx, int64_t hidden, int64_t rows, const char* tag, ggml_tensor*& slot);

// Refuses a tokenizer with more tokens than the embedding has rows: a token
// id beyond them would be gathered out of range.
bool vocabulary_fits_embedding(const Tokenizer& vocabulary, const ggml_tensor* embedding, const char* tag);

// Replaces every block's position biases u and v by u + b_q and v + b_q in
// new F32 tensors on the primary backend and drops its query bias: the
// relative-position attention reads the queries only as q + u and q + v.
// 0 without blocks or query biases; 7 when the tensors cannot be made; 4 when
// a bias cannot be read back.
auralis_status fuse_query_bias(EncDecModel& model);

// The shared tail of a load, once the hyper-parameters and the weight
// catalogue are known: the primary and backend name, the weights placed and
// read, the batch norms folded, the query bias fused, the pointwise kernels
// promoted. `gguf` is the file's tensor context.
auralis_status place_and_transform(EncDecModel& model, const ModelFile& file, gguf_context* gguf,
                                   const auralis_model_params& params);

// The session for a model of `ops`: 1 for a foreign model; the thread count,
// cache type and context cap from the parameters; encoder and decoder flash
// attention on unless AURALIS_NO_FLASH (AURALIS_FORCE_FLASH wins).
auralis_status encdec_init_context(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                                   auralis_session** out);

}  // namespace auralis
