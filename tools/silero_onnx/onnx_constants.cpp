/*
 * Reads the protobuf bytes of an ONNX model directly and collects its named float constants, one
 * group per graph. Message steps through the fields of one message, and nested messages are read
 * by starting another Message on a field's payload. read_graph and read_node call each other to
 * reach graphs held in node attributes. Malformed fields met by Message throw std::runtime_error.
 */
#include "onnx_constants.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace silero_onnx {

namespace {

constexpr int32_t kFloatType = 1;

// One field of a protobuf message: its number, wire type and payload.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  // Points into the bytes being parsed, without a copy, so a Field is valid only as long as that
  // buffer.
  const uint8_t* data = nullptr;  // length-delimited payload
  size_t size = 0;
};

class Message {
 public:
  Message(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool next(Field& f) {
    if (p_ >= end_) return false;
    // The low three bits are the wire type and the rest is the field number: 0x3A is 58 = 7 * 8 +
    // 2, so field 7, length-delimited.
    const uint64_t key = varint();
    f = Field{uint32_t(key >> 3), uint32_t(key & 7)};
    switch (f.wire) {
      case 0:
        f.varint = varint();
        break;
      case 1:
        skip(8);
        break;
      case 5:
        skip(4);
        break;
      case 2:
        f.size = size_t(varint());
        f.data = p_;
        skip(f.size);
        break;
      default:
        throw std::runtime_error("onnx: unsupported wire type");
    }
    return true;
  }

 private:
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 44 + 2 * 128 = 300. The loop allows ten bytes, enough for 64 bits.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) throw std::runtime_error("onnx: truncated varint");
      const uint8_t byte = *p_++;
      value |= uint64_t(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
    throw std::runtime_error("onnx: varint too long");
  }
  void skip(size_t n) {
    // Compares with what is left before moving, so p_ never passes end_.
    if (size_t(end_ - p_) < n) throw std::runtime_error("onnx: truncated field");
    p_ += n;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// TensorProto: dims 1, data_type 2, float_data 4, name 8, raw_data 9.
bool read_tensor(const uint8_t* data, size_t size, ConstantTensor& out) {
  Message m(data, size);
  Field f;
  int32_t type = 0;
  while (m.next(f)) {
    if (f.number == 1 && f.wire == 0) out.dims.push_back(int64_t(f.varint));
    if (f.number == 1 && f.wire == 2) {
      // Packed dims: re-read as a run of varints.
      const uint8_t* p = f.data;
      while (p < f.data + f.size) {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
          const uint8_t b = *p++;
          v |= uint64_t(b & 0x7F) << shift;
          if (b < 0x80) break;
        }
        out.dims.push_back(int64_t(v));
      }
    }
    if (f.number == 2) type = int32_t(f.varint);
    if (f.number == 8) out.name.assign(reinterpret_cast<const char*>(f.data), f.size);
    if ((f.number == 9 || f.number == 4) && f.wire == 2) {
      out.values.resize(f.size / 4);
      std::memcpy(out.values.data(), f.data, out.values.size() * 4);
    }
  }
  // Unnamed or non-float tensors are rejected only here, after `out` has been filled; callers drop
  // it when the result is false.
  return type == kFloatType && !out.name.empty();
}

void read_graph(const uint8_t* data, size_t size, std::vector<ConstantGroup>& groups);

// NodeProto: op_type 4, attribute 5. AttributeProto: t 5, g 6, graphs 11.
void read_node(const uint8_t* data, size_t size, ConstantGroup& group,
               std::vector<ConstantGroup>& groups) {
  Message m(data, size);
  Field f;
  std::string op;
  std::vector<Field> attributes;
  while (m.next(f)) {
    if (f.number == 4) op.assign(reinterpret_cast<const char*>(f.data), f.size);
    if (f.number == 5) attributes.push_back(f);
  }
  // Attributes wait until the whole node is read, because protobuf does not guarantee field order
  // and `op` must be known to judge a tensor.
  for (const Field& a : attributes) {
    Message am(a.data, a.size);
    Field af;
    while (am.next(af)) {
      if (af.number == 5 && op == "Constant") {
        ConstantTensor t;
        if (read_tensor(af.data, af.size, t)) group.tensors.push_back(std::move(t));
      }
      // A graph inside an attribute gets its own group; constants of the node itself go into the
      // enclosing graph's group.
      if (af.number == 6 || af.number == 11) read_graph(af.data, af.size, groups);
    }
  }
}

// GraphProto: node 1, initializer 5.
void read_graph(const uint8_t* data, size_t size, std::vector<ConstantGroup>& groups) {
  ConstantGroup group;
  Message m(data, size);
  Field f;
  while (m.next(f)) {
    if (f.number == 1) read_node(f.data, f.size, group, groups);
    if (f.number == 5) {
      ConstantTensor t;
      if (read_tensor(f.data, f.size, t)) group.tensors.push_back(std::move(t));
    }
  }
  // Added only after all nodes are read, so nested graphs come before the graph that holds them
  // and the main graph comes last.
  groups.push_back(std::move(group));
}

}  // namespace

// Returns the first match or null. The pointer refers into `tensors` and is lost when that vector
// changes or the group goes away.
const ConstantTensor* ConstantGroup::find(const std::string& name) const {
  for (const ConstantTensor& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<ConstantGroup> read_constant_groups(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("onnx: cannot open " + path);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::vector<ConstantGroup> groups;
  Message model(bytes.data(), bytes.size());
  Field f;
  while (model.next(f)) {
    // The tensors copy their names and values out of `bytes`, so the groups remain usable after
    // the buffer is gone.
    if (f.number == 7) read_graph(f.data, f.size, groups);  // ModelProto.graph
  }
  return groups;
}

}  // namespace silero_onnx
