// The ggml operations the architectures build on, each computed alone on
// one backend and compared with a plain loop in double precision on the same
// inputs. An operation the backend does not offer is reported as such; the
// caller decides whether that is a failure. Header-only: the CPU and the
// Vulkan test programs share it.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace op_probe {

// What run() reports for one case. When supported is false nothing was computed and max_error is
// still 0.0, so a caller must look at supported first: comparing the error with the tolerance
// alone would count the case as passed.
struct Result {
    std::string op;
    bool supported = false;
    double max_error = 0.0;  // largest |computed - expected|, when supported
    double tolerance = 0.0;
};

// The inputs of one case: host values, kept as the backend will see them
// (rounded to F16 where the tensor is F16), uploaded after allocation.
class Inputs {
public:
    // The context is borrowed and must outlive this object. It holds tensor descriptions without
    // memory, which is why the bytes wait in uploads_ until the tensors have a buffer.
    explicit Inputs(ggml_context* ctx) : ctx_(ctx) {}

    // A tensor of uniform values in [-1, 1]; `values` receives them.
    ggml_tensor* random(ggml_type type, std::vector<int64_t> ne, std::vector<double>& values) {
        ggml_tensor* t = make(type, ne);
        // Values are drawn in call order from one generator, so swapping two calls in a case
        // changes the data of both tensors.
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> host(size_t(ggml_nelements(t)));
        for (float& v : host) v = dist(rng_);
        return fill(t, host, values);
    }
    // `host` must hold exactly as many values as `ne` describes: the F32 path copies the tensor's
    // full size from it, and the F16 path writes one half for each host value.
    ggml_tensor* given(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& host,
                       std::vector<double>& values) {
        return fill(make(type, ne), host, values);
    }
    // For indices and positions. I64 takes 8 bytes an element; another type is written as 4-byte
    // integers, so it has to be I32 and the values must fit. `host` must not be longer than the
    // tensor.
    ggml_tensor* integers(ggml_type type, std::vector<int64_t> ne, const std::vector<int64_t>& host) {
        ggml_tensor* t = make(type, ne);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        for (size_t i = 0; i < host.size(); ++i) {
            if (type == GGML_TYPE_I64) {
                std::memcpy(&bytes[i * 8], &host[i], 8);
            } else {
                const auto v = int32_t(host[i]);
                std::memcpy(&bytes[i * 4], &v, 4);
            }
        }
        uploads_.push_back({t, std::move(bytes)});
        return t;
    }
    // To be called after the tensors have been given a backend buffer and before the graph is
    // computed.
    void upload() const {
        for (const Upload& u : uploads_) ggml_backend_tensor_set(u.tensor, u.bytes.data(), 0, u.bytes.size());
    }

private:
    struct Upload {
        ggml_tensor* tensor;
        std::vector<uint8_t> bytes;
    };
    // The number of entries in `ne` is the number of dimensions, at most ggml's four; ggml sets
    // the rest to 1.
    ggml_tensor* make(ggml_type type, const std::vector<int64_t>& ne) {
        return ggml_new_tensor(ctx_, type, int(ne.size()), ne.data());
    }
    ggml_tensor* fill(ggml_tensor* t, const std::vector<float>& host, std::vector<double>& values) {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        values.assign(host.size(), 0.0);
        // The reference gets the value read back from the half, not the original float. 0.1, for
        // instance, becomes about 0.09998 on both sides, so the measured error is that of the
        // operation and not of the rounding. Minus infinity survives the conversion, which the
        // attention mask needs.
        if (t->type == GGML_TYPE_F16) {
            auto* halves = reinterpret_cast<ggml_fp16_t*>(bytes.data());
            for (size_t i = 0; i < host.size(); ++i) {
                halves[i] = ggml_fp32_to_fp16(host[i]);
                values[i] = ggml_fp16_to_fp32(halves[i]);
            }
        } else {
            // A plain byte copy of floats, so a type other than F16 has to be F32 here.
            std::memcpy(bytes.data(), host.data(), bytes.size());
            for (size_t i = 0; i < host.size(); ++i) values[i] = host[i];
        }
        uploads_.push_back({t, std::move(bytes)});
        return t;
    }

    ggml_context* ctx_;
    // A fixed seed, and run() makes a new Inputs for each case, so a case gets the same data
    // whichever cases ran before it.
    std::mt19937 rng_{20240611};
    std::vector<Upload> uploads_;
};

// What a case builds: the node to compute and the tensor to read afterwards
// (the same node, or the tensor an in-place node wrote into).
struct Built {
    ggml_tensor* node = nullptr;
    ggml_tensor* read = nullptr;
};

// One operation to probe. `build` makes its input tensors through `in` and its operation in
// graph_ctx, and fills `expected` in the memory order of the tensor to read. No tensor has memory
// at that point, so `build` can describe the work but not look at results.
struct Case {
    const char* op;
    // An absolute bound on the largest error of an element. 0.0 demands exact equality, as for
    // operations that merely move values or return indices.
    double tolerance;
    std::function<Built(ggml_context* graph_ctx, Inputs& in, std::vector<double>& expected)> build;
};

// Flat index in ggml's order, where the first dimension runs fastest. With ne {4, 3, 2, 1},
// element (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21. Dimensions missing from `ne` count as 1, and
// indices are not checked against their range.
inline size_t at(const std::vector<int64_t>& ne, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    const int64_t n1 = ne.size() > 1 ? ne[1] : 1, n2 = ne.size() > 2 ? ne[2] : 1;
    return size_t(i0 + ne[0] * (i1 + n1 * (i2 + n2 * i3)));
}

// For an operation whose own result is the tensor to compare.
inline Built same(ggml_tensor* node) { return {node, node}; }

// A 2-D convolution as a plain loop, with the same stride and padding on
// both axes and no dilation: kernel [KW, KH, IC, OC] over input
// [W, H, IC, N], or kernel [KW, KH, 1, C] per channel when depthwise.
inline std::vector<double> conv2d_reference(const std::vector<double>& k, const std::vector<int64_t>& kne,
                                            const std::vector<double>& x, const std::vector<int64_t>& ine,
                                            int64_t stride, int64_t pad, bool depthwise) {
    // The integer division rounds down. A width of 7 with kernel 3, stride 2 and padding 1 gives
    // (7 + 2 - 3) / 2 + 1 = 4; a width of 6 gives 5 / 2 + 1 = 3.
    const int64_t wo = (ine[0] + 2 * pad - kne[0]) / stride + 1, ho = (ine[1] + 2 * pad - kne[1]) / stride + 1;
    const int64_t channels_out = kne[3], batch = ine[3];
    const std::vector<int64_t> one{wo, ho, channels_out, batch};
    std::vector<double> out(size_t(wo * ho * channels_out * batch), 0.0);
    for (int64_t n = 0; n < batch; ++n)
        for (int64_t oc = 0; oc < channels_out; ++oc)
            for (int64_t oy = 0; oy < ho; ++oy)
                for (int64_t ox = 0; ox < wo; ++ox) {
                    double sum = 0.0;
                    // Depthwise, output channel oc reads input channel oc alone, and the kernel's
                    // third index stays 0 because that dimension has size 1. Otherwise the sum
                    // runs over the input channels.
                    for (int64_t ic = depthwise ? oc : 0; ic < (depthwise ? oc + 1 : ine[2]); ++ic)
                        for (int64_t ky = 0; ky < kne[1]; ++ky)
                            for (int64_t kx = 0; kx < kne[0]; ++kx) {
                                // The kernel is not flipped: kx and x grow together, as is usual
                                // for convolutions in neural networks. With padding 1 the first
                                // kernel column of output 0 falls on x = -1.
                                const int64_t y = oy * stride + ky - pad, xx = ox * stride + kx - pad;
                                // Padding counts as zero, so a position outside the input adds
                                // nothing to the sum.
                                if (y < 0 || y >= ine[1] || xx < 0 || xx >= ine[0]) continue;
                                sum += k[at(kne, kx, ky, depthwise ? 0 : ic, oc)] * x[at(ine, xx, y, ic, n)];
                            }
                    out[at(one, ox, oy, oc, n)] = sum;
                }
    return out;
}

// Builds the list of probes; nothing is computed until run() calls a case's `build`. Each expected
// result comes from a plain loop over the same host values, with shapes small enough to follow by
// hand.
inline std::vector<Case> cases() {
    std::vector<Case> all;

    all.push_back(
        {"ggml_set_rows (I64 rows into a view)", 0.0, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
             std::vector<double> base_v, src_v;
             ggml_tensor* base = in.random(GGML_TYPE_F32, {8, 6}, base_v);
             ggml_tensor* src = in.random(GGML_TYPE_F32, {8, 2}, src_v);
             // Source row 0 goes to view row 3 and source row 1 to view row 0. The descending
             // order tells a backend that honours the indices from one that writes the rows in
             // sequence.
             ggml_tensor* rows = in.integers(GGML_TYPE_I64, {2}, {3, 0});
             // The byte offset of one row makes view row r the base row r + 1, so the writes land
             // in base rows 4 and 1.
             ggml_tensor* view = ggml_view_2d(g, base, 8, 4, base->nb[1], base->nb[1]);  // rows 1 to 4
             e = base_v;
             for (int64_t c = 0; c < 8; ++c) {
                 e[size_t(4 * 8 + c)] = src_v[size_t(c)];      // view row 3
                 e[size_t(1 * 8 + c)] = src_v[size_t(8 + c)];  // view row 0
             }
             // Computes the in-place node but reads the whole base, so rows 0, 2, 3 and 5 are
             // checked to be untouched as well.
             return Built{ggml_set_rows(g, view, src, rows), base};
         }});

    all.push_back(
        {"ggml_conv_2d_dw_direct (stride 2, pad 1)", 1e-4, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
             std::vector<double> k, x;
             // Uneven width and height and a batch of two, so swapped axes or a mixed-up batch
             // would show. The output is [4, 3, 4, 2].
             ggml_tensor* kernel = in.random(GGML_TYPE_F32, {3, 3, 1, 4}, k);
             ggml_tensor* input = in.random(GGML_TYPE_F32, {7, 5, 4, 2}, x);
             e = conv2d_reference(k, {3, 3, 1, 4}, x, {7, 5, 4, 2}, 2, 1, true);
             return same(ggml_conv_2d_dw_direct(g, kernel, input, 2, 2, 1, 1, 1, 1));
         }});

    all.push_back(
        {"ggml_conv_2d_direct (stride 2, pad 1)", 1e-4, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
             std::vector<double> k, x;
             // Three input and four output channels, so the two cannot be confused. The input
             // width of 6 does not divide evenly by the stride, and the output is [3, 3, 4, 1].
             ggml_tensor* kernel = in.random(GGML_TYPE_F32, {3, 3, 3, 4}, k);
             ggml_tensor* input = in.random(GGML_TYPE_F32, {6, 5, 3, 1}, x);
             e = conv2d_reference(k, {3, 3, 3, 4}, x, {6, 5, 3, 1}, 2, 1, false);
             return same(ggml_conv_2d_direct(g, kernel, input, 2, 2, 1, 1, 1, 1));
         }});

    all.push_back({"ggml_pad_ext (both sides of all four dimensions)", 0.0,
                   [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       // The call below pads each dimension before and after by 1 and 2, 0 and 1,
                       // 1 and 0, 0 and 1, which turns 4, 3, 2, 1 into 7, 4, 3, 2.
                       const std::vector<int64_t> ane{4, 3, 2, 1}, one{7, 4, 3, 2};
                       std::vector<double> a;
                       ggml_tensor* input = in.random(GGML_TYPE_F32, ane, a);
                       e.assign(size_t(7 * 4 * 3 * 2), 0.0);
                       for (int64_t i3 = 0; i3 < 1; ++i3)
                           for (int64_t i2 = 0; i2 < 2; ++i2)
                               for (int64_t i1 = 0; i1 < 3; ++i1)
                                   for (int64_t i0 = 0; i0 < 4; ++i0)
                                       e[at(one, i0 + 1, i1, i2 + 1, i3)] = a[at(ane, i0, i1, i2, i3)];
                       return same(ggml_pad_ext(g, input, 1, 2, 0, 1, 1, 0, 0, 1));
                   }});

    all.push_back({"ggml_swiglu", 1e-5, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       std::vector<double> a;
                       ggml_tensor* input = in.random(GGML_TYPE_F32, {8, 3}, a);
                       for (size_t r = 0; r < 3; ++r)
                           for (size_t i = 0; i < 4; ++i) {
                               // Each row of 8 is split in two: the first four values pass through
                               // x / (1 + e^-x), and the last four multiply them. The result has
                               // rows of 4, pushed in memory order.
                               const double x = a[r * 8 + i], gate = a[r * 8 + 4 + i];
                               e.push_back(x / (1.0 + std::exp(-x)) * gate);
                           }
                       return same(ggml_swiglu(g, input));
                   }});

    all.push_back({"ggml_scale_bias", 1e-6, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       std::vector<double> a;
                       ggml_tensor* input = in.random(GGML_TYPE_F32, {10, 2}, a);
                       // The scale applies before the bias: 1 becomes 1.25 and -1 becomes -1.75.
                       for (double x : a) e.push_back(1.5 * x - 0.25);
                       return same(ggml_scale_bias(g, input, 1.5f, -0.25f));
                   }});

    all.push_back({"ggml_gelu_erf", 1e-4, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       std::vector<float> host;
                       // A fixed grid from -4 to 3.75 instead of random values, which would stay
                       // within [-1, 1] and miss the flat tails of the curve. The steps of 0.25
                       // are exact in a float.
                       for (int i = 0; i < 32; ++i) host.push_back(-4.0f + 0.25f * float(i));
                       std::vector<double> a;
                       ggml_tensor* input = in.given(GGML_TYPE_F32, {16, 2}, host, a);
                       // The exact form with the error function; the tanh approximation of GELU is
                       // a different curve.
                       for (double x : a) e.push_back(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))));
                       return same(ggml_gelu_erf(g, input));
                   }});

    all.push_back(
        {"ggml_group_norm (3 groups of 2 channels)", 1e-4, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
             const std::vector<int64_t> ne{4, 3, 6, 1};
             std::vector<double> a;
             ggml_tensor* input = in.random(GGML_TYPE_F32, ne, a);
             e.assign(a.size(), 0.0);
             // Two channels of 4 by 3 are 24 values. Channels are the third dimension and the
             // batch is 1, so each group is one contiguous run and the 72 values split into three.
             const size_t group = 4 * 3 * 2;
             for (size_t start = 0; start < a.size(); start += group) {
                 double mean = 0.0, var = 0.0;
                 for (size_t i = start; i < start + group; ++i) mean += a[i];
                 mean /= double(group);
                 for (size_t i = start; i < start + group; ++i) var += (a[i] - mean) * (a[i] - mean);
                 var /= double(group);
                 // The variance is divided by the full count of 24, not 23, and epsilon is added
                 // under the root.
                 for (size_t i = start; i < start + group; ++i) e[i] = (a[i] - mean) / std::sqrt(var + 1e-5);
             }
             return same(ggml_group_norm(g, input, 3, 1e-5f));
         }});

    all.push_back({"ggml_flash_attn_ext (F16 K, V and mask, 4 heads over 2)", 1e-2,
                   [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       // Four query heads share two key and value heads, and d, nq and nkv all
                       // differ, so a mixed-up dimension changes the result.
                       const int64_t d = 16, nq = 3, nkv = 5, heads = 4, kv_heads = 2;
                       std::vector<double> q, k, v, m;
                       ggml_tensor* tq = in.random(GGML_TYPE_F32, {d, nq, heads, 1}, q);
                       ggml_tensor* tk = in.random(GGML_TYPE_F16, {d, nkv, kv_heads, 1}, k);
                       ggml_tensor* tv = in.random(GGML_TYPE_F16, {d, nkv, kv_heads, 1}, v);
                       const float inf = std::numeric_limits<float>::infinity();
                       std::vector<float> mask(size_t(nkv * nq), 0.0f);
                       // The mask holds one row of nkv entries for each query, so entries 3 and 4
                       // belong to query 0 and entry 5 is key 0 of query 1. Query 2 sees all five
                       // keys.
                       mask[3] = mask[4] = -inf;  // query 0 sees keys 0 to 2
                       mask[nkv + 0] = -inf;      // query 1 sees keys 1 to 4
                       ggml_tensor* tm = in.given(GGML_TYPE_F16, {nkv, nq, 1, 1}, mask, m);
                       // 1 / sqrt(16), the usual attention scale for heads of 16 values.
                       const double scale = 0.25;
                       e.assign(size_t(d * heads * nq), 0.0);
                       for (int64_t h = 0; h < heads; ++h) {
                           // Heads 0 and 1 use key/value head 0, heads 2 and 3 use head 1.
                           const int64_t hk = h / (heads / kv_heads);
                           for (int64_t i = 0; i < nq; ++i) {
                               std::vector<double> s(static_cast<size_t>(nkv));
                               // The largest score is subtracted before the exponential to keep it
                               // from overflowing. This needs at least one visible key in each
                               // row: with every key masked, -inf minus -inf would be NaN.
                               double top = -inf;
                               for (int64_t j = 0; j < nkv; ++j) {
                                   double dot = 0.0;
                                   for (int64_t c = 0; c < d; ++c)
                                       dot += q[at({d, nq, heads}, c, i, h)] * k[at({d, nkv, kv_heads}, c, j, hk)];
                                   s[size_t(j)] = scale * dot + m[size_t(i * nkv + j)];
                                   top = std::max(top, s[size_t(j)]);
                               }
                               double sum = 0.0;
                               // Replaces each score by its weight while adding it up; a masked
                               // key gets exp(-inf) = 0. The division by the sum follows where the
                               // values are mixed.
                               for (double& x : s) sum += (x = std::exp(x - top));
                               for (int64_t c = 0; c < d; ++c) {
                                   double out = 0.0;
                                   for (int64_t j = 0; j < nkv; ++j)
                                       out += s[size_t(j)] / sum * v[at({d, nkv, kv_heads}, c, j, hk)];
                                   // The result is ordered [d, heads, nq], with heads before
                                   // queries, unlike the query tensor's [d, nq, heads].
                                   e[at({d, heads, nq}, c, h, i)] = out;
                               }
                           }
                       }
                       return same(ggml_flash_attn_ext(g, tq, tk, tv, tm, float(scale), 0.0f, 0.0f));
                   }});

    for (const int mode : {GGML_ROPE_TYPE_NORMAL, GGML_ROPE_TYPE_NEOX}) {
        // The case stores the bare pointer, which stays valid because both names are string
        // literals. The lambda takes `mode` by value because it runs after this loop has ended.
        const char* name = mode == GGML_ROPE_TYPE_NORMAL ? "ggml_rope_ext (mode 0, 4 of 8 dimensions)"
                                                         : "ggml_rope_ext (mode 2, 4 of 8 dimensions)";
        all.push_back(
            {name, 1e-4, [mode](ggml_context* g, Inputs& in, std::vector<double>& e) {
                 const int64_t hd = 8, heads = 2, n = 3, dims = 4;
                 const std::vector<int64_t> positions{0, 5, 11};
                 std::vector<double> a;
                 ggml_tensor* input = in.random(GGML_TYPE_F32, {hd, heads, n}, a);
                 ggml_tensor* pos = in.integers(GGML_TYPE_I32, {n}, positions);
                 // Four of the eight values in a head are rotated; the copy supplies the other
                 // four, which must come through unchanged.
                 e = a;
                 for (int64_t t = 0; t < n; ++t)
                     for (int64_t h = 0; h < heads; ++h)
                         for (int64_t i = 0; i < dims / 2; ++i) {
                             // The angle is the position times 10000^(-2i/4), so pair 0 turns at
                             // rate 1 and pair 1 at 0.01. Position 5 gives 5 and 0.05 radians;
                             // position 0 leaves its values as they were.
                             const double theta =
                                 double(positions[size_t(t)]) * std::pow(10000.0, -2.0 * double(i) / dims);
                             // The modes differ in which values form a pair: neighbours (0, 1) and
                             // (2, 3) in the normal mode, and (0, 2) and (1, 3) across the two
                             // halves of the rotated part in the NEOX mode.
                             const int64_t i0 = mode == GGML_ROPE_TYPE_NEOX ? i : 2 * i;
                             const int64_t i1 = mode == GGML_ROPE_TYPE_NEOX ? i + dims / 2 : 2 * i + 1;
                             const double x0 = a[at({hd, heads, n}, i0, h, t)], x1 = a[at({hd, heads, n}, i1, h, t)];
                             e[at({hd, heads, n}, i0, h, t)] = x0 * std::cos(theta) - x1 * std::sin(theta);
                             e[at({hd, heads, n}, i1, h, t)] = x0 * std::sin(theta) + x1 * std::cos(theta);
                         }
                 return same(ggml_rope_ext(g, input, pos, nullptr, int(dims), mode, 4096, 10000.0f, 1.0f, 0.0f, 1.0f,
                                           32.0f, 1.0f));
             }});
    }

    all.push_back({"ggml_argmax", 0.0, [](ggml_context* g, Inputs& in, std::vector<double>& e) {
                       std::vector<double> a;
                       ggml_tensor* input = in.random(GGML_TYPE_F32, {10, 4}, a);
                       for (size_t r = 0; r < 4; ++r) {
                           // One index within each row, not within the whole tensor. The node
                           // yields I32 values, which read_values() turns into doubles for the
                           // comparison.
                           const auto row = a.begin() + std::ptrdiff_t(r * 10);
                           e.push_back(double(std::max_element(row, row + 10) - row));
                       }
                       return same(ggml_argmax(g, input));
                   }});
    return all;
}

// Fetches the tensor from backend memory in one copy and widens it to double. It walks the bytes
// without looking at strides, so the tensor must be contiguous, and a type other than I32 or F16
// is read as F32.
inline std::vector<double> read_values(const ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<double> out(size_t(ggml_nelements(t)));
    for (size_t i = 0; i < out.size(); ++i) {
        if (t->type == GGML_TYPE_I32) {
            int32_t v;
            std::memcpy(&v, &bytes[i * 4], 4);
            out[i] = v;
        } else if (t->type == GGML_TYPE_F16) {
            ggml_fp16_t v;
            std::memcpy(&v, &bytes[i * 2], 2);
            out[i] = ggml_fp16_to_fp32(v);
        } else {
            float v;
            std::memcpy(&v, &bytes[i * 4], 4);
            out[i] = v;
        }
    }
    return out;
}

// Computes one case on the backend. Throws std::runtime_error when the
// backend offers the operation but cannot allocate or compute it.
inline Result run(ggml_backend_t backend, const Case& c) {
    Result result{c.op, false, 0.0, c.tolerance};
    // Both contexts are created without data memory and hold descriptions alone, here room for 16
    // input tensors. The next one has room for 64 more and the graph; a larger case needs larger
    // counts.
    ggml_context* data = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    ggml_context* graph_ctx = ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true});
    ggml_backend_buffer_t buffer = nullptr;
    ggml_gallocr_t allocator = nullptr;
    // Frees everything on each way out: the normal end, the early return for an unsupported
    // operation, and a throw. It captures by reference and so sees the buffer and allocator
    // assigned later; they start as null because an exit may come before they exist.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        if (allocator != nullptr) ggml_gallocr_free(allocator);
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        ggml_free(graph_ctx);
        ggml_free(data);
    }};
    Inputs inputs(data);
    std::vector<double> expected;
    // Built before support is known, because the backend is asked about finished nodes with their
    // types and shapes.
    const Built built = c.build(graph_ctx, inputs, expected);
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);
    ggml_build_forward_expand(graph, built.node);
    result.supported = true;
    // The graph may hold more than the probed node, and a single unsupported one rules the case
    // out. Views are passed over since they compute nothing.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op != GGML_OP_VIEW && !ggml_backend_supports_op(backend, node)) result.supported = false;
    }
    if (!result.supported) return result;
    // The inputs get a buffer of their own, apart from the graph's allocator, which then places
    // just the computed nodes. This also gives the base tensor of the in-place case memory that
    // lasts until it is read.
    buffer = ggml_backend_alloc_ctx_tensors(data, backend);
    allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (buffer == nullptr || !ggml_gallocr_alloc_graph(allocator, graph)) throw std::runtime_error("allocation failed");
    // Has to stand between allocation and compute: before it the tensors have no memory, and after
    // it the results would rest on unset inputs.
    inputs.upload();
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
    const std::vector<double> got = read_values(built.read);
    // Catches a result of another shape before the loop below indexes both vectors with one
    // counter.
    if (got.size() != expected.size()) throw std::runtime_error("result has the wrong size");
    for (size_t i = 0; i < got.size(); ++i) {
        // A NaN or an infinity counts as an infinite error. Passed on as it is, a NaN would
        // vanish, since std::max(max_error, NaN) returns max_error, and the case would look exact.
        const double error =
            std::isfinite(got[i]) ? std::fabs(got[i] - expected[i]) : std::numeric_limits<double>::infinity();
        result.max_error = std::max(result.max_error, error);
    }
    return result;
}

}  // namespace op_probe
