// The matrix products of one conformer layer of the 0.6B Parakeet encoder on
// a 10 s clip (126 encoder frames), as bench/parakeet_bench counts them for
// its baseline: two feed-forward modules, five attention projections and the
// two pointwise convolutions. The encoder has 24 such layers.
export const FRAMES = 126;
export const LAYERS = 24;
export const PRODUCTS = [
  { name: 'ff1_up', in: 1024, out: 4096 },
  { name: 'ff1_down', in: 4096, out: 1024 },
  { name: 'ff2_up', in: 1024, out: 4096 },
  { name: 'ff2_down', in: 4096, out: 1024 },
  { name: 'q', in: 1024, out: 1024 },
  { name: 'k', in: 1024, out: 1024 },
  { name: 'v', in: 1024, out: 1024 },
  { name: 'out', in: 1024, out: 1024 },
  { name: 'pos', in: 1024, out: 1024 },
  { name: 'pointwise1', in: 1024, out: 2048 },
  { name: 'pointwise2', in: 1024, out: 1024 },
];

// Floating-point operations of one layer's products.
export const LAYER_FLOPS = PRODUCTS.reduce((sum, p) => sum + 2 * p.in * p.out * FRAMES, 0);

// The widths the products read: one graph input [FRAMES, width] each.
export const INPUT_WIDTHS = [...new Set(PRODUCTS.map((p) => p.in))];
