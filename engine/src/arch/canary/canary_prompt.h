// The prompts that steer a Canary decoder: the languages, task and
// punctuation a run asks for, the language tokens, the advertised
// translation pairs, the two prompt formats ("canary": five tokens;
// "canary2": context tokens and an optional transcript prefix) and the
// tokenisation of a prefix with its language's pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary_hparams.h"
#include "auralis.h"
#include "text/tokenizer.h"

namespace auralis::canary {

// What a run asks of the decoder.
struct RunChoice {
    std::string source = "en";
    std::string target = "en";  // the source unless translating
    bool translate = false;
    bool pnc = true;
};

// Source = language (else "en"); translating when task is translate; target
// = target_language when translating and given, else the source;
// punctuation unless pnc is off. Null params: the defaults.
RunChoice run_choice(const auralis_run_params* params);

// The token id of a language code; -1 for null or a code without a token.
int32_t lang_token_id(const CanaryHparams& hp, const char* code);

// Whether the model lists source>target (an empty list allows every pair).
bool pair_advertised(const CanaryHparams& hp, const char* source, const char* target);

// startoftranscript, source, transcribe or translate, target, pnc or nopnc;
// empty when a needed id is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHparams& hp, int32_t source, int32_t target, bool translate,
                                         bool pnc);

// [U+2581 with single_sp], startofcontext, startoftranscript,
// <|emo:undefined|>, source, target, pnc or nopnc, noitn, notimestamp,
// nodiarize, then the prefix; empty when a needed id is missing.
std::vector<int32_t> build_prompt_canary2(const Tokenizer& vocabulary, const CanaryHparams& hp, int32_t source,
                                          int32_t target, bool pnc, const std::vector<int32_t>& prefix);

// The prefix's tokens in its language's id range (the whole vocabulary with
// single_sp); none for a null or empty prefix. 1 for a control token in the
// text (its message), 10 after "canary run: no tokenizer for prefix language
// ..." when the language has no range.
auralis_status prefix_tokens(const Tokenizer& vocabulary, const CanaryHparams& hp, const char* prefix,
                             const std::string& language, std::vector<int32_t>& out);

}  // namespace auralis::canary
