// The encoder against its peer: ONNX Runtime's FP32 and int8 graphs of one
// 0.6B encoder layer's matrix products (write_graphs.mjs), scaled to the 24
// layers, beside ggml's bare products and our whole encoder as
// bench/parakeet_bench measures them, at 2 and 8 threads; three interleaved
// rounds, best of each. Prints our encoder's time over each peer's.
//   node bench/peer_onnx/run.mjs [build-folder]   (after npm ci --ignore-scripts)
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { FRAMES, INPUT_WIDTHS, LAYERS, LAYER_FLOPS } from './encoder_products.mjs';
import { writeGraphs } from './write_graphs.mjs';

const ROUNDS = 3;
const REPEATS = 5;
const THREADS = [2, 8];
const build = resolve(process.argv[2] ?? 'build');
// The cache folder as scripts/lib/paths.bash names it ($WORDWHIRL_CACHE when set).
const paths = fileURLToPath(new URL('../../scripts/lib/paths.bash', import.meta.url));
const cache = execFileSync('bash', ['-c', 'source "$0" && printf %s "$WORDWHIRL_CACHE"', paths], { encoding: 'utf8' });
const graphs = writeGraphs(`${cache}/bench/peer-onnx`);

const feeds = {};
for (const w of INPUT_WIDTHS) {
  const data = new Float32Array(FRAMES * w).map((_, i) => Math.sin(i * 0.37));
  feeds[`x${w}`] = new ort.Tensor('float32', data, [FRAMES, w]);
}

async function peerSeconds(path, threads) {
  const session = await ort.InferenceSession.create(path, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  await session.run(feeds);
  let best = Infinity;
  for (let i = 0; i < REPEATS; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  await session.release();
  return best * LAYERS;
}

// From parakeet_bench: the encoder's bare products and the encoder's time
// (the run times its encoder share) per thread count.
function oursSeconds() {
  const text = execFileSync(`${build}/bench/parakeet_bench`, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const figure = (name) => Number(new RegExp(`^${name}\\s+([0-9.]+)`, 'm').exec(text)?.[1] ?? NaN);
  const out = {};
  for (const t of THREADS) {
    out[t] = {
      products: figure(`encoder matrix products, ${t} threads \\(baseline\\)`),
      encoder: figure(`run, ${t} threads`) * (figure(`encoder share, ${t} threads`) / 100),
    };
  }
  return out;
}

const best = {};
const keep = (key, seconds) => (best[key] = Math.min(best[key] ?? Infinity, seconds));
for (let round = 1; round <= ROUNDS; ++round) {
  for (const t of THREADS) {
    console.error(`[peer] round ${round}: ONNX Runtime, ${t} threads`);
    keep(`fp32 ${t}`, await peerSeconds(graphs.fp32, t));
    keep(`int8 ${t}`, await peerSeconds(graphs.int8, t));
  }
  console.error(`[peer] round ${round}: parakeet_bench`);
  const ours = oursSeconds();
  for (const t of THREADS) {
    keep(`ggml ${t}`, ours[t].products);
    keep(`encoder ${t}`, ours[t].encoder);
  }
}

const flops = LAYER_FLOPS * LAYERS;
const line = (name, seconds, base) => {
  const rate = flops / seconds / 1e9;
  const ratio = base ? `  encoder/this ${(best[base] / seconds).toFixed(3)}` : '';
  console.log(`${name.padEnd(46)} ${seconds.toFixed(4).padStart(9)} s ${rate.toFixed(1).padStart(7)} GFLOP/s${ratio}`);
};
for (const t of THREADS) {
  line(`peer FP32 products, ${t} threads`, best[`fp32 ${t}`], `encoder ${t}`);
  line(`peer int8 products, ${t} threads`, best[`int8 ${t}`], `encoder ${t}`);
  line(`ggml bare products, ${t} threads`, best[`ggml ${t}`], `encoder ${t}`);
  line(`our whole encoder, ${t} threads`, best[`encoder ${t}`]);
  const met = best[`encoder ${t}`] <= best[`fp32 ${t}`];
  console.log(`target encoder <= peer FP32 products, ${t} threads: ${met ? 'met' : 'NOT met'}`);
}
