// Reads the named constant tensors of an ONNX model file: a minimal walk of
// its protobuf encoding (model, graph, node, attribute and tensor messages
// only) that collects every float tensor a Constant node holds, grouped by
// the graph or subgraph the node belongs to. Test-only: it serves the
// real-weights checks, which convert a published network into the engine's
// own formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace silero_onnx {

struct ConstantTensor {
  std::string name;
  std::vector<int64_t> dims;  // outermost first, as ONNX lists them
  std::vector<float> values;
};

// One graph's constants; subgraphs of If and Loop nodes are graphs of their
// own.
struct ConstantGroup {
  std::vector<ConstantTensor> tensors;
  const ConstantTensor* find(const std::string& name) const;
};

// Throws std::runtime_error for a file that does not parse.
std::vector<ConstantGroup> read_constant_groups(const std::string& path);

}  // namespace silero_onnx
