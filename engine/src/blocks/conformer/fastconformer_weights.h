// The tensor catalogue of a FastConformer encoder: the twelve subsampling
// tensors and, per conformer block, the block's tensors and the raw
// statistics of its convolution batch norm. The binders find each tensor by
// its name ("enc.pre_encode.*", "enc.blocks.<i>.*", after an optional name
// prefix) and check its type and exact extents against the geometry.
#pragma once

#include <ggml.h>

#include <string>
#include <vector>

#include "blocks/conformer/conformer_records.h"
#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/pre_encode.h"
#include "runtime/tensor_binding.h"

namespace auralis {

// The raw statistics of one block's convolution batch norm; the loader folds
// them into the block's batch_norm_scale and batch_norm_shift
// (fold_batch_norms). With a layer-norm convolution the block's
// conv_norm_weight and conv_norm_bias are bound instead and these stay null.
struct BatchNormTensors {
    ggml_tensor* weight = nullptr;  // gamma
    ggml_tensor* bias = nullptr;    // beta
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
};

// The encoder's weights; an architecture's weight record derives from it
// and adds its heads.
struct FastConformerWeights {
    PreEncodeWeights pre_encode;
    std::vector<ConformerLayerWeights> blocks;
    std::vector<BatchNormTensors> batch_norms;  // one per block
};

// The twelve subsampling tensors: kernels F32 or F16, the output projection
// any matrix type, biases F32. False at the first refusal (logged).
bool bind_pre_encode(Binder& bind, const FastConformerConfig& config, PreEncodeWeights& weights,
                     const std::string& name_prefix = "");

// Block i: its matrices, kernels and vectors; the convolution norm's weight
// and bias go to the batch-norm statistics (with their running mean and
// variance) or, for a layer-norm convolution, to the block's conv_norm
// fields; the biases only when the config says use_bias.
bool bind_block(Binder& bind, const FastConformerConfig& config, int block, ConformerLayerWeights& weights,
                BatchNormTensors& batch_norm, const std::string& name_prefix = "");

// The subsampling, then config.n_layers blocks once the file is seen to hold
// that many (`layers_key`, the key the count came from, names it when not).
bool bind_fastconformer(Binder& bind, const FastConformerConfig& config, FastConformerWeights& weights,
                        const char* layers_key, const std::string& name_prefix = "");

}  // namespace auralis
