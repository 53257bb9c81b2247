// The few protocol-buffer messages of the ONNX format that a graph of matrix
// products needs, written by hand: a model with one graph of nodes,
// initialisers, inputs and outputs.
const WIRE_VARINT = 0;
const WIRE_BYTES = 2;

class Message {
  constructor() {
    this.parts = [];
  }
  varint(field, value) {
    this.key(field, WIRE_VARINT);
    this.raw(varintBytes(BigInt(value)));
    return this;
  }
  bytes(field, data) {
    this.key(field, WIRE_BYTES);
    this.raw(varintBytes(BigInt(data.length)));
    this.raw(data);
    return this;
  }
  string(field, text) {
    return this.bytes(field, Buffer.from(text, 'utf8'));
  }
  message(field, inner) {
    return this.bytes(field, inner.toBuffer());
  }
  key(field, wire) {
    this.raw(varintBytes(BigInt((field << 3) | wire)));
  }
  raw(data) {
    this.parts.push(Buffer.from(data));
  }
  toBuffer() {
    return Buffer.concat(this.parts);
  }
}

function varintBytes(value) {
  const out = [];
  let v = value;
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) byte |= 0x80;
    out.push(byte);
  } while (v > 0n);
  return out;
}

export const FLOAT = 1;
export const INT8 = 3;

// TensorProto: dims 1, data_type 2, name 8, raw_data 9.
export function tensor(name, type, dims, data) {
  const t = new Message();
  for (const d of dims) t.varint(1, d);
  return t.varint(2, type).string(8, name).bytes(9, data);
}

// ValueInfoProto name 1, type 2 > TypeProto tensor_type 1 > elem_type 1,
// shape 2 > dim 1 > dim_value 1.
export function value(name, type, dims) {
  const shape = new Message();
  for (const d of dims) shape.message(1, new Message().varint(1, d));
  const tensorType = new Message().varint(1, type).message(2, shape);
  return new Message().string(1, name).message(2, new Message().message(1, tensorType));
}

// NodeProto: input 1, output 2, name 3, op_type 4, domain 7.
export function node(op, inputs, outputs, name, domain = '') {
  const n = new Message();
  for (const i of inputs) n.string(1, i);
  for (const o of outputs) n.string(2, o);
  n.string(3, name).string(4, op);
  if (domain) n.string(7, domain);
  return n;
}

// ModelProto: ir_version 1, producer_name 2, graph 7, opset_import 8
// (domain 1, version 2). GraphProto: node 1, name 2, initializer 5,
// input 11, output 12.
export function model({ nodes, initializers, inputs, outputs, opsets }) {
  const g = new Message();
  for (const n of nodes) g.message(1, n);
  g.string(2, 'products');
  for (const t of initializers) g.message(5, t);
  for (const i of inputs) g.message(11, i);
  for (const o of outputs) g.message(12, o);
  const m = new Message().varint(1, 8).string(2, 'wordwhirl peer_onnx').message(7, g);
  for (const [domain, version] of opsets) {
    const o = new Message();
    if (domain) o.string(1, domain);
    m.message(8, o.varint(2, version));
  }
  return m.toBuffer();
}
