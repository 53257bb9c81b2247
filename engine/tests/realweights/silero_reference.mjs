// The reference the real-weights check compares the engine's VAD with: the
// published network under onnxruntime, fed frame by frame the way the
// engine streams: [64 samples of context | 512-sample frame], the recurrent
// state carried from frame to frame, sample rate 16000.
//
//   node silero_reference.mjs <model.onnx> <pcm.f32> <probs.f32>
//
// The module folder comes from NODE_PATH (the cache folder's node_modules).
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [modelPath, pcmPath, outPath] = process.argv.slice(2);
const require = createRequire(path.join(process.env.NODE_PATH ?? '.', 'index.js'));
const ort = require('onnxruntime-node');

const kFrame = 512;
const kContext = 64;

const bytes = readFileSync(pcmPath);
const pcm = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
const frames = Math.floor(pcm.length / kFrame);

const session = await ort.InferenceSession.create(modelPath, { intraOpNumThreads: 1 });
const [inputName, stateName, rateName] = session.inputNames;
const [outputName, stateOutName] = session.outputNames;

let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
const rate = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
const window = new Float32Array(kContext + kFrame);
const probs = new Float32Array(frames);
for (let f = 0; f < frames; ++f) {
  window.copyWithin(0, kFrame, kFrame + kContext);
  window.set(pcm.subarray(f * kFrame, (f + 1) * kFrame), kContext);
  const feeds = {
    [inputName]: new ort.Tensor('float32', window.slice(), [1, kContext + kFrame]),
    [stateName]: state,
    [rateName]: rate,
  };
  const result = await session.run(feeds);
  probs[f] = result[outputName].data[0];
  state = result[stateOutName];
}
writeFileSync(outPath, Buffer.from(probs.buffer));
