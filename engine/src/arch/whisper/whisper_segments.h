// How the tokens of one decoded window become timestamped segments: a pair
// of timestamp tokens closes a segment, the token runs of the segments
// become the previous text of later windows, and an unfinished segment at
// the window's end is decoded again by the next window, which then starts
// at the last closing timestamp. A timestamp token names a time in 20 ms
// steps (two mel frames) from the window's start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "text/tokenizer.h"

namespace auralis::whisper {

// The last id of ordinary text; ids above it are special or timestamps.
inline constexpr int32_t kLastTextToken = 50256;

struct WindowTokens {
    int64_t start_ms = 0;  // of the window, from the clip's start
    int32_t window_frames = 0;
    bool want_ts = false;
    int32_t timestamp_begin = 0;
    int32_t n_vocab = 0;
};

struct WindowSegments {
    std::vector<auralis_segment> segments;
    std::vector<std::vector<int32_t>> token_lists;
    int32_t consumed_frames = 0;
    // The tokens the window keeps: all of them, unless the window stops at
    // its last closing timestamp and leaves the rest to the next window.
    size_t kept_tokens = 0;
};

WindowSegments whisper_window_segments(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                       const WindowTokens& window);

// The text of tokens[from, to): ordinary text ids only, decoded and trimmed.
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t timestamp_begin,
                         int32_t n_vocab, const Tokenizer& tokenizer);

// Without leading and trailing space, tab, line feed and carriage return.
std::string trim_whitespace(const std::string& text);

// Whether the id is ordinary text of a window: 0 … 50256 and below the
// first timestamp.
inline bool is_text_token(int32_t id, int32_t timestamp_begin) {
    return uint32_t(id) <= uint32_t(kLastTextToken) && id < timestamp_begin;
}

}  // namespace auralis::whisper
