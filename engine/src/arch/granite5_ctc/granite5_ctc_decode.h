// Greedy CTC decoding of the Granite 5 CTC logits of one clip into the
// session's result: per-frame winners, repeats merged unless a blank
// separates them, blanks dropped, each token with its softmax probability;
// one segment of the cleaned text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "auralis.h"
#include "runtime/result_assembly.h"

namespace auralis::granite5_ctc {

// The tokens of `frames` rows of `classes` logits; `scratch` receives the
// rows as log-probabilities. Nothing for no logits or no classes.
void granite5_ctc_ctc_greedy(const float* logits, int32_t frames, int32_t classes, int32_t blank,
                             std::vector<float>& scratch, std::vector<DecodedToken>& out);

// Leading white space dropped, every run of spaces, tabs, line feeds and
// carriage returns made one space, trailing spaces dropped.
std::string granite5_ctc_clean_text(const std::string& text);

// The result of one clip of `clip_ms` milliseconds: a token per emitted
// token (its own text, its probability, no times, no word), and when there
// is any, the decoded text as raw text, the cleaned text and one segment
// over the clip. The result is valid either way.
void granite5_ctc_assemble_result(auralis_session& session, const Tokenizer& tokenizer,
                                  const std::vector<DecodedToken>& tokens, int64_t clip_ms);

// Dumps the logits when dumping ("dec.ctc_logits", ".b<clip>" for clip >= 0),
// decodes them and assembles the result, timing both as the decode time.
// Always 0.
auralis_status granite5_ctc_decode(Granite5CtcSession& session, const Granite5CtcModel& model, const float* logits,
                                   int32_t frames, int32_t classes, int64_t clip_ms, int32_t clip);

}  // namespace auralis::granite5_ctc
