/*
 * Picks one graph out of a published network by the shape of its STFT basis, then looks up a fixed
 * list of tensors in it and renames them for the engine. Names and shapes are translated, while
 * the values are copied in their stored order. Both output files are built from that one weight
 * set, and every lookup is done before the first file is written.
 */
#include "silero_from_onnx.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "../../engine/tests/silero_vad_fixture.h"
#include "onnx_constants.h"

namespace silero_onnx {

namespace {

struct Name {
  const char* onnx;  // the legacy name without its "_model." lead
  const char* model;
};

// The STFT basis must stay last: convert finds it by position, not by name.
const Name kNames[] = {
    {"encoder.0.reparam_conv.weight", "enc.0.conv.weight"},
    {"encoder.0.reparam_conv.bias", "enc.0.conv.bias"},
    {"encoder.1.reparam_conv.weight", "enc.1.conv.weight"},
    {"encoder.1.reparam_conv.bias", "enc.1.conv.bias"},
    {"encoder.2.reparam_conv.weight", "enc.2.conv.weight"},
    {"encoder.2.reparam_conv.bias", "enc.2.conv.bias"},
    {"encoder.3.reparam_conv.weight", "enc.3.conv.weight"},
    {"encoder.3.reparam_conv.bias", "enc.3.conv.bias"},
    {"decoder.rnn.weight_ih", "lstm.weight_ih"},
    {"decoder.rnn.weight_hh", "lstm.weight_hh"},
    {"decoder.rnn.bias_ih", "lstm.bias_ih"},
    {"decoder.rnn.bias_hh", "lstm.bias_hh"},
    {"decoder.decoder.2.weight", "head.weight"},
    {"decoder.decoder.2.bias", "head.bias"},
    {"stft.forward_basis_buffer", "frontend.stft_basis"},
};

const ConstantGroup& sixteen_khz_branch(const std::vector<ConstantGroup>& groups) {
  for (const ConstantGroup& g : groups) {
    // The name alone is not enough, so a basis of another size is passed over. The returned
    // reference points into groups, which must outlive it.
    const ConstantTensor* basis = g.find("stft.forward_basis_buffer");
    if (basis != nullptr && basis->dims == std::vector<int64_t>{258, 1, 256}) return g;
  }
  throw std::runtime_error("onnx: no branch with a [258, 1, 256] STFT basis");
}

// The model's extents: the ONNX dims reversed (ggml order), without the
// unit dims of the head weight [1, 128, 1] and the basis [258, 1, 256]. The
// data order is unchanged.
std::vector<int64_t> model_extents(const ConstantTensor& t) {
  std::vector<int64_t> ne(t.dims.rbegin(), t.dims.rend());
  // Removing every 1 takes the basis from [256, 1, 258] to [256, 258] and the head weight to
  // [128]. A tensor with only unit dims would end up empty, so it gets a single extent of 1 back.
  ne.erase(std::remove(ne.begin(), ne.end(), 1), ne.end());
  if (ne.empty()) ne.push_back(1);
  return ne;
}

}  // namespace

void convert(const std::string& onnx_path, const Release& release, const std::string& gguf_path,
             const std::string& legacy_path) {
  const std::vector<ConstantGroup> groups = read_constant_groups(onnx_path);
  const ConstantGroup& branch = sixteen_khz_branch(groups);
  // The catalog order of the fixture: the basis first.
  silero_fixture::Weights weights;
  const Name& basis = kNames[std::size(kNames) - 1];
  auto add = [&](const Name& n) {
    const ConstantTensor* t = branch.find(n.onnx);
    if (t == nullptr) throw std::runtime_error(std::string("onnx: the branch lacks ") + n.onnx);
    weights.tensors.push_back({n.model, model_extents(*t), t->values});
  };
  add(basis);
  for (const Name& n : kNames) {
    // Compares addresses, not contents, to skip the entry already added; this works because basis
    // is a reference into kNames.
    if (&n != &basis) add(n);
  }
  fixture::ModelSpec description = silero_fixture::gguf_spec(silero_fixture::kShipped, weights);
  description.set("stt.variant", release.variant).write(gguf_path);
  silero_fixture::legacy_file(silero_fixture::legacy_records(weights),
                              {release.major, release.minor, release.patch})
      .write(legacy_path);
}

}  // namespace silero_onnx
