/*
 * Binds weights by name and expected shape into the caller's pointers. The calls are chained with
 * &&, so the first refusal skips the rest and the later tensors are not looked up.
 */
#include "family/encdec/decoder_tensor_binding.h"

#include "family/encdec/encdec_model.h"

namespace auralis {

bool bind_decoder_embedding(Binder& bind, int64_t hidden, int64_t rows, int64_t positions, EncDecWeights& w) {
    return bind_token_embedding(bind.context(), hidden, rows, bind.tag(), w.token_embedding) &&
           bind(w.position_table, "dec.embed.pos_enc", kVectorTypes, {hidden, positions}) &&
           bind_norm_pair(bind, "dec.embed.norm", hidden, w.embed_norm_weight, w.embed_norm_bias);
}

// ggml puts the input width first: a map from 512 to 2048 values expects a weight of {512, 2048}
// and a bias of {2048}, one value per output.
bool bind_linear_pair(Binder& bind, const std::string& name, int64_t in, int64_t out, ggml_tensor*& weight,
                      ggml_tensor*& bias) {
    return bind(weight, (name + ".weight").c_str(), kMatrixTypes, {in, out}) &&
           bind(bias, (name + ".bias").c_str(), kVectorTypes, {out});
}

bool bind_norm_pair(Binder& bind, const std::string& name, int64_t width, ggml_tensor*& weight, ggml_tensor*& bias) {
    return bind(weight, (name + ".weight").c_str(), kVectorTypes, {width}) &&
           bind(bias, (name + ".bias").c_str(), kVectorTypes, {width});
}

}  // namespace auralis
