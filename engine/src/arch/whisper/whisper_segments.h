// The segments of one Whisper window: its tokens cut at timestamp tokens
// (a timestamp marks a time in 20 ms steps from the window start, two mel
// frames each; a pair of timestamps closes a segment) into timed result
// segments, the token runs later windows may take as previous text, and how
// far the window really got, which decides where the next one starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "text/tokenizer.h"

namespace auralis::whisper {

struct WindowSegments {
    std::vector<auralis_segment> segments;  // text, start and end in ms from the clip start
    std::vector<std::vector<int32_t>> token_lists;
    int32_t consumed_frames = 0;  // how far the next window moves, in mel frames
    size_t consumed_tokens = 0;   // the tokens before the next window's start
};

// The ids of tokens[from, to) in 0 .. 50256 that are not timestamps
// (timestamp_begin .. n_vocab - 1), decoded and trimmed.
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t timestamp_begin,
                         int32_t n_vocab, const Tokenizer& tokenizer);

// Cuts the window's tokens. Without a closed pair the whole window is one
// segment (up to its last timestamp, else its end) and it advances fully;
// with closed pairs each slice between them is one, and unless the window
// ends on a single timestamp the tokens after the last closing pair are
// left for the next window, which starts at that timestamp (a closing
// <|0.00|> moves it by the whole window, and the window keeps them).
WindowSegments whisper_window_segments(const std::vector<int32_t>& tokens, const Tokenizer& tokenizer,
                                       int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                       int32_t timestamp_begin, int32_t n_vocab);

}  // namespace auralis::whisper
