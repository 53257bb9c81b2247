// Writes the two peer graphs of one encoder layer's products (see
// encoder_products.mjs) on random weights: FP32 MatMul nodes, and int8
// weights with per-column scales through DynamicQuantizeMatMul (activations
// quantised at run time). Each width has one input [FRAMES, width]; every
// product is a graph output.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { FRAMES, PRODUCTS, INPUT_WIDTHS } from './encoder_products.mjs';
import { FLOAT, INT8, model, node, tensor, value } from './onnx_writer.mjs';

const SCALE = 0.05;

function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

const inputName = (width) => `x${width}`;
const inputs = INPUT_WIDTHS.map((w) => value(inputName(w), FLOAT, [FRAMES, w]));
const outputs = PRODUCTS.map((p) => value(p.name, FLOAT, [FRAMES, p.out]));

function fp32Graph() {
  const next = random(1);
  const initializers = PRODUCTS.map((p) => {
    const w = new Float32Array(p.in * p.out);
    for (let i = 0; i < w.length; ++i) w[i] = (next() * 2 - 1) * SCALE;
    return tensor(`${p.name}_w`, FLOAT, [p.in, p.out], Buffer.from(w.buffer));
  });
  const nodes = PRODUCTS.map((p) => node('MatMul', [inputName(p.in), `${p.name}_w`], [p.name], p.name));
  return model({ nodes, initializers, inputs, outputs, opsets: [['', 17]] });
}

function int8Graph() {
  const next = random(1);
  const initializers = [];
  const nodes = [];
  for (const p of PRODUCTS) {
    const w = new Int8Array(p.in * p.out);
    for (let i = 0; i < w.length; ++i) w[i] = Math.round((next() * 2 - 1) * 127);
    const scales = new Float32Array(p.out).fill(SCALE / 127);
    initializers.push(tensor(`${p.name}_w`, INT8, [p.in, p.out], Buffer.from(w.buffer)));
    initializers.push(tensor(`${p.name}_scale`, FLOAT, [p.out], Buffer.from(scales.buffer)));
    initializers.push(tensor(`${p.name}_zero`, INT8, [p.out], Buffer.alloc(p.out)));
    nodes.push(
      node(
        'DynamicQuantizeMatMul',
        [inputName(p.in), `${p.name}_w`, `${p.name}_scale`, `${p.name}_zero`],
        [p.name],
        p.name,
        'com.microsoft',
      ),
    );
  }
  return model({ nodes, initializers, inputs, outputs, opsets: [['', 17], ['com.microsoft', 1]] });
}

export function writeGraphs(folder) {
  mkdirSync(folder, { recursive: true });
  const paths = { fp32: `${folder}/layer-products-fp32.onnx`, int8: `${folder}/layer-products-int8.onnx` };
  writeFileSync(paths.fp32, fp32Graph());
  writeFileSync(paths.int8, int8Graph());
  return paths;
}

if (process.argv[1] && process.argv[1].endsWith('write_graphs.mjs')) {
  const folder = process.argv[2] ?? dirname(process.argv[1]);
  console.log(writeGraphs(folder));
}
