// What the Moonshine loaders share when they read and check their keys: a
// refusal line, the ranges of the decoder's positions and of the head
// padding, the front end's kind and rate, the check of the four special ids
// against the token embedding and the check of the rotary part of a head.
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "gguf.h"
#include "runtime/metadata_values.h"

namespace auralis {

// Logs the line at error level and returns 4.
__attribute__((format(printf, 1, 2))) auralis_status moonshine_refuse(const char* format, ...);

// stt.frontend.type and stt.frontend.sample_rate, both required; the sample
// rate rule checks the rate afterwards.
auralis_status moonshine_read_frontend(const gguf_context* meta, const char* tag, std::string& type,
                                       int32_t& sample_rate);

// bos, eos, pad and the decoder start must be rows of the token embedding:
// one past its end would stop the process inside the tensor library.
auralis_status moonshine_check_special_ids(const int32_t (&ids)[4], int32_t vocab_size, const char* tag,
                                           const char* vocab_key);

// The decoder's position cap sizes its self-attention cache before any
// tensor could check it; the head padding widens every attention head.
inline constexpr ValueRange kMoonshineDecoderPositions{1.0, 16384.0, "a decoder position cap"};
inline constexpr ValueRange kMoonshineHeadPadding{0.0, 1024.0, "a head padding"};

// The rotary part of a head of `head_dim` values must hold at least two
// dimensions: "<tag>: <key> is <factor>; it rotates <n> of the <head_dim>
// dimensions of a head, fewer than 2".
auralis_status moonshine_check_rotary(const char* tag, const char* key, float factor, int32_t head_dim);

}  // namespace auralis
