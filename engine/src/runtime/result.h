// The result records of a run, kept in the session, and the per-clip
// snapshot the batch runners keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"

// One output token, in output order.
struct auralis_token {
    int32_t id = 0;
    std::string text;
    float confidence = 0.0f;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t segment = 0;  // index of its segment
    int32_t word = 0;     // index of its word
};

struct auralis_word {
    std::string text;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct auralis_segment {
    std::string text;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;  // 1-based; 0 = not attributed
};

// One stretch of one speaker.
struct auralis_speaker_turn {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;      // 1-based
    float confidence = 0.0f;  // NaN when the architecture gives none
};

// One clip's result of a batch. A default-constructed record is the empty
// record of a failed clip: set only its status.
struct auralis_batch_result {
    std::vector<auralis_token> tokens;
    std::vector<auralis_word> words;
    std::vector<auralis_segment> segments;
    std::vector<auralis_speaker_turn> speaker_turns;
    std::string text;
    std::string raw_text;
    std::string language;
    int32_t timestamps = AURALIS_TIMESTAMPS_NONE;
    bool valid = false;
    int32_t status = AURALIS_STATUS_OK;
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};
