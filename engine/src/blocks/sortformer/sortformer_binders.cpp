// Binding the Sortformer tensors by name, with the names and messages of the
// Sortformer files: the encoder tensors first (looked up in file order, the
// block biases last), then the projection, transformer and head tensors.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/conformer/load_conversions.h"
#include "blocks/graph.h"
#include "blocks/sortformer/sortformer_net.h"
#include "runtime/tensor_binding.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

// Selects the list of accepted tensor types; the extents are checked separately.
enum class Kind { kVector, kMatrix, kKernel };

// Returns a reference to one of the shared type lists, so nothing is copied per tensor.
const std::vector<ggml_type>& types_of(Kind kind) {
    if (kind == Kind::kVector) return kVectorTypes;
    return kind == Kind::kKernel ? kKernelTypes : kMatrixTypes;
}

// One encoder tensor to bind: where it goes and what it must look like.
struct Slot {
    // The part of the tensor's name after the prefix given to bind_slots.
    const char* suffix;
    // Points into the caller's weight record, which must stay in place until bind_slots has run.
    ggml_tensor** field;
    Kind kind;
    // Innermost extent first, as in ggml; trailing extents of 1 may be left out.
    std::vector<int64_t> extents;
};

// `limit` counts the terminating zero, so a limit of 192 keeps at most 191 characters and snprintf
// cuts off the rest.
std::string full_name(const char* prefix, const char* name, size_t limit) {
    std::vector<char> buffer(limit);
    std::snprintf(buffer.data(), limit, "%s%s", prefix, name);
    return buffer.data();
}

// Gives the wanted extents for the error line, so {3, 3, 1, 256} becomes "[3, 3, 1, 256]".
std::string wanted_text(const std::vector<int64_t>& extents) {
    std::string text = "[";
    for (size_t i = 0; i < extents.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(extents[i]);
    return text + "]";
}

// Compares all four ggml extents, taking those not listed as 1. A want of {512} accepts [512, 1,
// 1, 1] and refuses [512, 2, 1, 1].
bool well_formed(const ggml_tensor* t, Kind kind, const std::vector<int64_t>& extents) {
    const std::vector<ggml_type>& types = types_of(kind);
    if (std::find(types.begin(), types.end(), t->type) == types.end()) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (t->ne[i] != (i < extents.size() ? extents[i] : 1)) return false;
    }
    return true;
}

// Looks every slot up in order, then checks each one found: the graphs hand
// these tensors to ggml, which ends the process on a shape it cannot take.
auralis_status bind_slots(ggml_context* ctx, const char* prefix, const std::vector<Slot>& slots, size_t limit) {
    // This pass only looks names up, so a missing tensor is reported ahead of a misshapen one,
    // even if the misshapen one stands earlier in the list.
    for (const Slot& slot : slots) {
        const std::string name = full_name(prefix, slot.suffix, limit);
        *slot.field = ggml_get_tensor(ctx, name.c_str());
        if (*slot.field == nullptr) {
            engine_log(kLogError, "sortformer: missing conformer tensor %s", name.c_str());
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Every field is non-null from here on, which well_formed relies on when it reads the type and
    // extents.
    for (const Slot& slot : slots) {
        if (well_formed(*slot.field, slot.kind, slot.extents)) continue;
        const std::string name = full_name(prefix, slot.suffix, limit);
        engine_log(kLogError, "sortformer: tensor %s has type %s and extents %s, want %s", name.c_str(),
                   ggml_type_name((*slot.field)->type), extents_text(*slot.field).c_str(),
                   wanted_text(slot.extents).c_str());
        *slot.field = nullptr;
        // Fields bound before the failure keep their tensors, so the record is complete only after
        // an OK status.
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// Lists the subsampling front's tensors. Kernels read [width, height, input channels per group,
// output channels]: conv0, conv2 and conv5 have one input channel per filter, while the 1x1
// kernels conv3 and conv6 mix all c channels.
std::vector<Slot> pre_encode_slots(const FastConformerConfig& e, PreEncodeWeights& p) {
    // The output projection takes the channels and the remaining mel rows flattened together: 10
    // rows of 256 channels make `flat` 2560.
    const int64_t c = e.subsampling_channels, d = e.d_model, flat = subsampled_mels(e) * c;
    return {
        {"enc.pre_encode.conv.0.weight", &p.conv0_weight, Kind::kKernel, {3, 3, 1, c}},
        {"enc.pre_encode.conv.0.bias", &p.conv0_bias, Kind::kVector, {c}},
        {"enc.pre_encode.conv.2.weight", &p.conv2_weight, Kind::kKernel, {3, 3, 1, c}},
        {"enc.pre_encode.conv.2.bias", &p.conv2_bias, Kind::kVector, {c}},
        {"enc.pre_encode.conv.3.weight", &p.conv3_weight, Kind::kKernel, {1, 1, c, c}},
        {"enc.pre_encode.conv.3.bias", &p.conv3_bias, Kind::kVector, {c}},
        {"enc.pre_encode.conv.5.weight", &p.conv5_weight, Kind::kKernel, {3, 3, 1, c}},
        {"enc.pre_encode.conv.5.bias", &p.conv5_bias, Kind::kVector, {c}},
        {"enc.pre_encode.conv.6.weight", &p.conv6_weight, Kind::kKernel, {1, 1, c, c}},
        {"enc.pre_encode.conv.6.bias", &p.conv6_bias, Kind::kVector, {c}},
        {"enc.pre_encode.out.weight", &p.out_weight, Kind::kMatrix, {flat, d}},
        {"enc.pre_encode.out.bias", &p.out_bias, Kind::kVector, {d}},
    };
}

// Lists one conformer block's tensors in lookup order, which decides the name reported when
// several are missing. The batch norm tensors go to their own record `bn`, since they are folded
// in a separate step.
std::vector<Slot> block_slots(const FastConformerConfig& e, ConformerLayerWeights& b, BatchNormTensors& bn) {
    // `dh` is the width of one attention head. With d 512 and h 8 it is 64, and the two position
    // biases are wanted as [64, 8]; d has to be a multiple of h for them to hold d values in
    // total.
    const int64_t d = e.d_model, f = e.d_ff, k = e.conv_kernel, h = e.n_heads, dh = d / h;
    const Kind v = Kind::kVector, m = Kind::kMatrix, kk = Kind::kKernel;
    return {
        {"norm_ff1.weight", &b.norm_ff1_weight, v, {d}},
        {"norm_ff1.bias", &b.norm_ff1_bias, v, {d}},
        {"ff1.linear1.weight", &b.ff1_linear1_weight, m, {d, f}},
        {"ff1.linear2.weight", &b.ff1_linear2_weight, m, {f, d}},
        {"norm_attn.weight", &b.norm_attn_weight, v, {d}},
        {"norm_attn.bias", &b.norm_attn_bias, v, {d}},
        {"attn.linear_q.weight", &b.linear_q_weight, m, {d, d}},
        {"attn.linear_k.weight", &b.linear_k_weight, m, {d, d}},
        {"attn.linear_v.weight", &b.linear_v_weight, m, {d, d}},
        {"attn.linear_out.weight", &b.linear_out_weight, m, {d, d}},
        {"attn.linear_pos.weight", &b.linear_pos_weight, m, {d, d}},
        {"attn.pos_bias_u", &b.pos_bias_u, v, {dh, h}},
        {"attn.pos_bias_v", &b.pos_bias_v, v, {dh, h}},
        {"norm_conv.weight", &b.norm_conv_weight, v, {d}},
        {"norm_conv.bias", &b.norm_conv_bias, v, {d}},
        {"conv.pointwise1.weight", &b.pointwise1_weight, kk, {1, d, 2 * d}},
        {"conv.depthwise.weight", &b.depthwise_weight, kk, {k, 1, d}},
        {"conv.pointwise2.weight", &b.pointwise2_weight, kk, {1, d, d}},
        {"conv.bn.weight", &bn.weight, v, {d}},
        {"conv.bn.bias", &bn.bias, v, {d}},
        {"conv.bn.running_mean", &bn.running_mean, v, {d}},
        {"conv.bn.running_var", &bn.running_var, v, {d}},
        {"norm_ff2.weight", &b.norm_ff2_weight, v, {d}},
        {"norm_ff2.bias", &b.norm_ff2_bias, v, {d}},
        {"ff2.linear1.weight", &b.ff2_linear1_weight, m, {d, f}},
        {"ff2.linear2.weight", &b.ff2_linear2_weight, m, {f, d}},
        {"norm_out.weight", &b.norm_out_weight, v, {d}},
        {"norm_out.bias", &b.norm_out_bias, v, {d}},
        {"ff1.linear1.bias", &b.ff1_linear1_bias, v, {f}},
        {"ff1.linear2.bias", &b.ff1_linear2_bias, v, {d}},
        {"attn.linear_q.bias", &b.linear_q_bias, v, {d}},
        {"attn.linear_k.bias", &b.linear_k_bias, v, {d}},
        {"attn.linear_v.bias", &b.linear_v_bias, v, {d}},
        {"attn.linear_out.bias", &b.linear_out_bias, v, {d}},
        {"conv.pointwise1.bias", &b.pointwise1_bias, v, {2 * d}},
        {"conv.depthwise.bias", &b.depthwise_bias, v, {d}},
        {"conv.pointwise2.bias", &b.pointwise2_bias, v, {d}},
        {"ff2.linear1.bias", &b.ff2_linear1_bias, v, {f}},
        {"ff2.linear2.bias", &b.ff2_linear2_bias, v, {d}},
    };
}

// Binds head tensors one at a time with the checks of the head: ne0 and ne1
// against the wanted sizes (a one-dimensional want compares ne0 only).
class HeadBinder {
public:
    // Keeps the prefix pointer without copying the text, so the string must outlive the binder.
    HeadBinder(ggml_context* ctx, const char* prefix) : ctx_(ctx), prefix_(prefix) {}

    // Looks up and checks one tensor before the next is touched, unlike bind_slots, which finds
    // its whole list first. On a mismatch the slot goes back to null. The bool result lets callers
    // chain calls with && and stop at the first failure.
    bool operator()(ggml_tensor*& slot, const char* name, int64_t ne0, int64_t ne1 = -1) {
        const std::string full = full_name(prefix_, name, 160);
        slot = ggml_get_tensor(ctx_, full.c_str());
        if (slot == nullptr) {
            engine_log(kLogError, "sortformer: missing tensor %s", full.c_str());
            return false;
        }
        // The default ne1 of -1 marks a vector. It selects the accepted types as well as the shape
        // test, and it shows up as -1 in the error line's wanted shape.
        const bool matrix = ne1 >= 0;
        // A vector must still have ne[1] equal to 1, so a matrix whose first extent happens to
        // match is refused.
        const bool fits = slot->ne[0] == ne0 && (!matrix || slot->ne[1] == ne1) && (matrix || slot->ne[1] == 1) &&
                          slot->ne[2] == 1 && slot->ne[3] == 1;
        const std::vector<ggml_type>& types = matrix ? kMatrixTypes : kVectorTypes;
        if (!fits || std::find(types.begin(), types.end(), slot->type) == types.end()) {
            engine_log(kLogError, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                       full.c_str(), static_cast<long long>(slot->ne[0]), static_cast<long long>(slot->ne[1]),
                       static_cast<long long>(ne0), static_cast<long long>(ne1));
            slot = nullptr;
            return false;
        }
        return true;
    }

    // Puts the block index into the name and leaves the lookup and checks to operator(): index 2
    // with "attn.q.weight" asks for "tf.blocks.2.attn.q.weight" after the prefix.
    bool block(ggml_tensor*& slot, int i, const char* name, int64_t ne0, int64_t ne1 = -1) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "tf.blocks.%d.%s", i, name);
        return (*this)(slot, buffer, ne0, ne1);
    }

private:
    ggml_context* ctx_;
    const char* prefix_;
};

// Weights are [input width, output width], as ggml multiplies them: ff.in goes from h to f and
// ff.out back from f to h. A bias has its weight's output width, so ff.in.bias is the one vector
// here of length f.
bool bind_tf_block(HeadBinder& bind, int i, SortformerTfBlockWeights& b, int64_t h, int64_t f) {
    return bind.block(b.norm_1_w, i, "norm_1.weight", h) && bind.block(b.norm_1_b, i, "norm_1.bias", h) &&
           bind.block(b.q_w, i, "attn.q.weight", h, h) && bind.block(b.q_b, i, "attn.q.bias", h) &&
           bind.block(b.k_w, i, "attn.k.weight", h, h) && bind.block(b.k_b, i, "attn.k.bias", h) &&
           bind.block(b.v_w, i, "attn.v.weight", h, h) && bind.block(b.v_b, i, "attn.v.bias", h) &&
           bind.block(b.out_w, i, "attn.out.weight", h, h) && bind.block(b.out_b, i, "attn.out.bias", h) &&
           bind.block(b.norm_2_w, i, "norm_2.weight", h) && bind.block(b.norm_2_b, i, "norm_2.bias", h) &&
           bind.block(b.ff_in_w, i, "ff.in.weight", h, f) && bind.block(b.ff_in_b, i, "ff.in.bias", f) &&
           bind.block(b.ff_out_w, i, "ff.out.weight", f, h) && bind.block(b.ff_out_b, i, "ff.out.bias", h);
}

// A layer list is sized no larger than the file can fill: past the blocks
// present, the first one missing is refused by name anyway.
size_t bounded_layers(ggml_context* ctx, const std::string& prefix, const char* suffix, int32_t count) {
    const int64_t present = count_numbered_tensors(ctx, prefix.c_str(), suffix);
    // With 18 blocks present, a count of 1000 gives 19 entries, and binding the nineteenth fails
    // with its name. A count of 10 gives 10, and a negative count gives none.
    return static_cast<size_t>(std::min<int64_t>(std::max(count, 0), present + 1));
}

}  // namespace

// Fills the encoder record: the subsampling front first, then the blocks in index order. A null
// prefix means the tensor names are used as they stand. The config must already hold the sizes,
// because every wanted shape is derived from it.
auralis_status sortformer_conformer_weights(ggml_context* ctx, const FastConformerConfig& e, FastConformerWeights* w,
                                            const char* prefix) {
    if (ctx == nullptr || w == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const char* p = prefix != nullptr ? prefix : "";
    // The test on `s` takes any non-zero status as a failure, so it depends on the OK status being
    // zero.
    if (auto s = bind_slots(ctx, p, pre_encode_slots(e, w->pre_encode), 192); s) return s;
    const size_t layers = bounded_layers(ctx, std::string(p) + "enc.blocks.", ".norm_ff1.weight", e.n_layers);
    // Both lists are sized before the loop because the slots hold addresses of their elements;
    // growing a list while slots are in use would leave those pointers dangling.
    w->blocks.assign(layers, ConformerLayerWeights{});
    // Entry i belongs to block i, so the two lists must keep the same length and order.
    w->batch_norms.assign(layers, BatchNormTensors{});
    for (size_t i = 0; i < layers; ++i) {
        char block_prefix[160];
        std::snprintf(block_prefix, sizeof block_prefix, "%senc.blocks.%zu.", p, i);
        // The slot list is rebuilt for each block and used at once, with a prefix such as
        // "enc.blocks.0." in front of its suffixes.
        if (auto s = bind_slots(ctx, block_prefix, block_slots(e, w->blocks[i], w->batch_norms[i]), 192); s) return s;
    }
    return AURALIS_STATUS_OK;
}

// Binds what follows the encoder: the projection from the encoder's width e to the transformer's
// width h, the transformer blocks, then the output layers. HeadBinder has already logged the
// tensor at fault when this returns a load error.
auralis_status sortformer_head_weights(ggml_context* ctx, const SortformerHparams& hp, SortformerHeadWeights* head,
                                       const char* prefix) {
    if (ctx == nullptr || head == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const char* p = prefix != nullptr ? prefix : "";
    const int64_t e = hp.d_model, h = hp.tf_d_model, f = hp.tf_d_ff, s = hp.max_speakers;
    HeadBinder bind(ctx, p);
    if (!bind(head->encoder_proj_w, "diar.encoder_proj.weight", e, h) ||
        !bind(head->encoder_proj_b, "diar.encoder_proj.bias", h)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Replaces any earlier list, so binding again into the same record starts from null block
    // fields.
    head->blocks.assign(bounded_layers(ctx, std::string(p) + "tf.blocks.", ".norm_1.weight", hp.tf_n_layers),
                        SortformerTfBlockWeights{});
    for (size_t i = 0; i < head->blocks.size(); ++i) {
        if (!bind_tf_block(bind, static_cast<int>(i), head->blocks[i], h, f)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Both speaker heads put out s values, but spk_head reads rows twice as wide: with h 192 and s
    // 4 it wants [384, 4], where single_spk_head wants [192, 4].
    const bool ok = bind(head->fc1_w, "diar.fc1.weight", h, h) && bind(head->fc1_b, "diar.fc1.bias", h) &&
                    bind(head->single_spk_head_w, "diar.single_spk_head.weight", h, s) &&
                    bind(head->single_spk_head_b, "diar.single_spk_head.bias", s) &&
                    bind(head->spk_head_w, "diar.spk_head.weight", 2 * h, s) &&
                    bind(head->spk_head_b, "diar.spk_head.bias", s);
    return ok ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// Run it after sortformer_conformer_weights, which fills the blocks and the batch norm records it
// works on.
auralis_status sortformer_fold_batch_norm(FastConformerWeights* encoder, const FastConformerConfig& config,
                                          ggml_backend_t backend, ggml_context** ctx, ggml_backend_buffer_t* buffer) {
    // Without blocks there is nothing to fold; the call succeeds and leaves `ctx` and `buffer`
    // untouched, so callers should initialise both.
    if (encoder == nullptr || encoder->blocks.empty()) return AURALIS_STATUS_OK;
    return fold_batch_norms(backend, config, *encoder, ctx, buffer);
}

// Fills a whole net from one open model file. Each step needs the one before it: the
// hyperparameters give the encoder config, and both give the shapes the tensors are checked
// against. The same prefix goes to the encoder and the head, while the hyperparameters are read
// without it. After a failure the net may be partly filled.
auralis_status sortformer_bind_embedded(const gguf_context* gguf, ggml_context* tensors, const char* prefix,
                                        SortformerNet* net) {
    if (gguf == nullptr || tensors == nullptr || net == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = sortformer_hparams(gguf, &net->hparams); s) return s;
    // Has to run before the encoder weights are bound, since their block count and shapes come
    // from this config.
    sortformer_encoder_hparams(net->hparams, &net->encoder_hparams);
    if (auto s = sortformer_conformer_weights(tensors, net->encoder_hparams, &net->encoder, prefix); s) return s;
    return sortformer_head_weights(tensors, net->hparams, &net->head, prefix);
}

// Folds with the config stored in the net, so sortformer_bind_embedded must have succeeded first.
// A null net is an invalid argument here, while a net without encoder blocks returns OK.
auralis_status sortformer_fold_batch_norm_embedded(SortformerNet* net, ggml_backend_t backend, ggml_context** ctx,
                                                   ggml_backend_buffer_t* buffer) {
    if (net == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    return sortformer_fold_batch_norm(&net->encoder, net->encoder_hparams, backend, ctx, buffer);
}

}  // namespace auralis
