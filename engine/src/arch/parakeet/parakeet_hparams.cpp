/*
 * Reads a Parakeet file's metadata into ParakeetHparams and refuses what the engine does not
 * implement. parakeet_hparams runs the section readers in a fixed order, since later ones rely on
 * earlier values: the context menu on the default contexts, the style check on the chunk menus,
 * the attention override on the masking mode. Most sections hand a table of keys, target fields
 * and ranges to a shared reader and then check how the values fit together. The first failure ends
 * the load and leaves the structure partly filled. Two small helpers at the end answer questions
 * about the finished structure.
 */
#include "arch/parakeet/parakeet_hparams.h"

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

// Real models use durations of 0 to 4 frames; far larger ones only come from
// a damaged file.
constexpr ValueRange kTdtDuration{0.0, 1000.0, "a TDT duration"};
// Attention and convolution contexts in encoder frames; -1 is unlimited.
constexpr ValueRange kContext{-1.0, double(kMaxMetadataCount), "a context in frames"};
// Seconds of audio the VAD head and the segmenter count in.
constexpr ValueRange kSeconds{0.0, 86400.0, "a duration in seconds"};
constexpr ValueRange kProbability{0.0, 1.0, "a probability"};
// The upper bound is the largest finite 32-bit float, which puts infinity out of range.
constexpr ValueRange kDitherRange{0.0, 3.4028234663852886e38, "a dither"};

// The one status for a refused value; the callers log the reason before they return it.
auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

bool has_key(const gguf_context* ctx, const char* key) { return gguf_find_key(ctx, key) >= 0; }

// Each row points at a field of hp, so hp must outlive the table. A row without optional() is a
// required key. The two attention contexts are marked signed because -1, for unlimited, is a legal
// value and also their default.
std::vector<RangedKey> encoder_table(ParakeetHparams& hp) {
    const std::string e = "stt.parakeet.encoder.";
    return {
        {e + "n_layers", &hp.n_layers, kPositiveLayerCount},
        {e + "d_model", &hp.d_model, kSize},
        {e + "n_heads", &hp.n_heads, kPositiveCount},
        {e + "d_ff", &hp.d_ff, kSize},
        {e + "conv_kernel", &hp.conv_kernel, kSize},
        {e + "subsampling_factor", &hp.subsampling_factor, kFactor},
        {e + "subsampling_channels", &hp.subsampling_channels, kSize},
        {e + "pos_emb_max_len", &hp.pos_emb_max_len, kOptionalSize},
        {e + "use_bias", optional(&hp.use_bias, false)},
        {e + "xscaling", optional(&hp.xscaling, false)},
        {e + "att_context_left", optional(&hp.att_context_left, -1), kContext, Stored::kSigned},
        {e + "att_context_right", optional(&hp.att_context_right, -1), kContext, Stored::kSigned},
    };
}

// Runs after encoder_table, because both branches need the default contexts that it read. The list
// is flat: 70, 13, 70, 6 becomes the pairs (70, 13) and (70, 6).
auralis_status read_context_menu(const gguf_context* ctx, ParakeetHparams& hp) {
    const char* key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> values;
    const int32_t found = gguf_get_i32_array(ctx, key, values);
    if (found == kGgufWrongType) {
        engine_log(kLogError, "parakeet: %s has wrong type (expected int32 array)", key);
        return refuse();
    }
    hp.context_menu.clear();
    if (found == kGgufAbsent) {
        // Without a menu the default pair becomes its one entry, so a successful read leaves at
        // least one choice.
        hp.context_menu.emplace_back(hp.att_context_left, hp.att_context_right);
        return AURALIS_STATUS_OK;
    }
    // An empty list is refused together with an odd one, which also makes the access to entry 0
    // below valid.
    if (values.empty() || values.size() % 2 != 0) {
        engine_log(kLogError, "parakeet: %s has odd length %zu (expected pairs)", key, values.size());
        return refuse();
    }
    if (auto s = check_elements(kParakeetLogPrefix, key, values, kContext); s) return s;
    for (size_t i = 0; i < values.size(); i += 2) hp.context_menu.emplace_back(values[i], values[i + 1]);
    // The first choice has to equal the default pair. In the example above, att_context_left must
    // be 70 and att_context_right 13.
    if (hp.context_menu[0] != std::make_pair(hp.att_context_left, hp.att_context_right)) {
        engine_log(kLogError,
                   "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                   "inconsistent",
                   hp.context_menu[0].first, hp.context_menu[0].second, hp.att_context_left, hp.att_context_right);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// An absent menu becomes an empty list here without an error. Whether that is acceptable depends
// on the attention style, so this table has to be read before read_style_and_conv.
std::vector<RangedKey> chunk_menu_table(ParakeetHparams& hp) {
    const std::string e = "stt.parakeet.encoder.";
    return {
        {e + "att_chunk_left_choices", optional(&hp.chunk_left_menu, {}), kContext, Stored::kSigned},
        {e + "att_chunk_chunk_choices", optional(&hp.chunk_size_menu, {}), kContext, Stored::kSigned},
        {e + "att_chunk_right_choices", optional(&hp.chunk_right_menu, {}), kContext, Stored::kSigned},
    };
}

// The convolution contexts, the stream's pre-encode cache and the norm, read
// after the attention style.
std::vector<RangedKey> conv_table(ParakeetHparams& hp, std::string& norm) {
    const std::string e = "stt.parakeet.encoder.";
    return {
        {e + "conv_context_left", optional(&hp.conv_context_left, -1), kContext, Stored::kSigned},
        {e + "conv_context_right", optional(&hp.conv_context_right, -1), kContext, Stored::kSigned},
        {e + "conv_norm_type", optional(&norm, "batch_norm")},
        {e + "streaming.pre_encode_cache_size", optional(&hp.pre_encode_cache_size, 0), kCount, Stored::kSigned},
        {e + "streaming.drop_extra_pre_encoded", optional(&hp.drop_extra_pre_encoded, 0), kCount, Stored::kSigned},
        {e + "streaming.sampling_frames_first", optional(&hp.sampling_frames_first, 0), kCount, Stored::kSigned},
    };
}

// Settles the two text settings that select code paths, the attention style and the convolution
// norm. An absent key gives "regular" and "batch_norm"; an unknown word is refused, not replaced
// by the default.
auralis_status read_style_and_conv(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string style;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix,
                                  {{"stt.parakeet.encoder.att_context_style", optional(&style, "regular")}});
        s) {
        return s;
    }
    if (style == "regular") {
        hp.att_context_style = AttContextStyle::kRegular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = AttContextStyle::kChunkedLimited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = AttContextStyle::kChunkedLimitedWithRc;
        // This style takes its contexts from the three chunk menus, so a single empty one is
        // enough to refuse the file.
        if (hp.chunk_left_menu.empty() || hp.chunk_size_menu.empty() || hp.chunk_right_menu.empty()) {
            engine_log(kLogError,
                       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                       "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                       hp.chunk_left_menu.size(), hp.chunk_size_menu.size(), hp.chunk_right_menu.size());
            return refuse();
        }
    } else {
        engine_log(kLogError,
                   "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                   "chunked_limited_with_rc)",
                   style.c_str());
        return refuse();
    }
    // The table writes the norm's name into this local, so it has to be declared before the table
    // is built and read.
    std::string norm;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, conv_table(hp, norm)); s) return s;
    if (norm == "batch_norm") {
        hp.conv_norm_type = ConvNorm::kBatchNorm;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = ConvNorm::kLayerNorm;
    } else {
        engine_log(kLogError, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                   norm.c_str());
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The predictor and joint of a transducer head, and a TDT head's durations.
std::vector<RangedKey> transducer_table(ParakeetHparams& hp) {
    std::vector<RangedKey> rows = {
        {"stt.parakeet.predictor.hidden", &hp.predictor_hidden, kSize},
        {"stt.parakeet.predictor.n_layers", &hp.predictor_layers, kPositiveLayerCount},
        {"stt.parakeet.predictor.vocab", &hp.predictor_vocab, kSize},
        {"stt.parakeet.joint.hidden", &hp.joint_hidden, kSize},
        {"stt.parakeet.joint.num_extra_outputs", &hp.joint_extra_outputs, kCount},
        {"stt.parakeet.joint.activation", &hp.joint_activation},
    };
    // Only a TDT head predicts how many frames to advance, so the durations key is required for it
    // and not looked up for RNN-T.
    if (hp.head_kind == ParakeetHeadKind::tdt) {
        rows.push_back({"stt.parakeet.tdt.durations", &hp.durations, kTdtDuration, Stored::kSigned});
        rows.push_back({"stt.parakeet.tdt.max_symbols", optional(&hp.max_symbols, 10), kCount});
    }
    return rows;
}

// An absent head_kind means TDT. The kind has to be stored before transducer_table is called,
// because that table chooses its rows by it.
auralis_status read_head(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string kind;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, {{"stt.parakeet.head_kind", optional(&kind, "tdt")}}); s)
        return s;
    if (kind == "tdt") {
        hp.head_kind = ParakeetHeadKind::tdt;
    } else if (kind == "rnnt") {
        hp.head_kind = ParakeetHeadKind::rnnt;
    } else if (kind == "ctc") {
        hp.head_kind = ParakeetHeadKind::ctc;
    } else {
        engine_log(kLogError, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
        return refuse();
    }
    hp.durations.clear();
    // An RNN-T head gets a fixed limit of 10, as its table has no max_symbols row. A TDT head
    // overwrites the 0 with the stored value or with its own default of 10, and CTC keeps 0.
    hp.max_symbols = hp.head_kind == ParakeetHeadKind::rnnt ? 10 : 0;
    // A CTC file needs no predictor or joint keys, so it leaves before they are asked for.
    if (hp.head_kind == ParakeetHeadKind::ctc) return AURALIS_STATUS_OK;
    return read_ranged_keys(ctx, kParakeetLogPrefix, transducer_table(hp));
}

// Every front-end key a Parakeet file carries, each of its one type: an
// absent key or another type is refused as a missing required key. The
// shared reader then adds the optional ones and checks the whole.
auralis_status read_frontend_keys_of(const gguf_context* ctx, ParakeetHparams& hp) {
    using enum FrontendKey;
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), required_key(kDither, kDitherRange),
         required_key(kPreEmphasis), required_key(kFMin), required_key(kFMax)},
    });
    // The values pass through this holder because they end up in two places: the type and the
    // dither in hp itself, the rest in the shared front-end configuration. Names such as the
    // window are merely copied here; read_frontend judges them at the end.
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, kParakeetLogPrefix, rules, k); s) return s;
    MelFrontendConfig& f = hp.frontend;
    hp.frontend_type = k.type;
    copy_frontend_sizes(k, f);
    f.window = k.window;
    f.normalize = k.normalize;
    hp.dither = k.dither;
    f.pre_emphasis = k.pre_emphasis;
    f.f_min = k.f_min;
    f.f_max = k.f_max;
    return AURALIS_STATUS_OK;
}

// Reads two parallel lists: the language at position i uses the prompt index at position i. Called
// once num_prompts is known to be positive, which makes both lists required.
auralis_status read_prompt_lists(const gguf_context* ctx, ParakeetHparams& hp) {
    const char* locales = "stt.parakeet.prompt.dictionary.locales";
    const char* indices = "stt.parakeet.prompt.dictionary.indices";
    switch (gguf_get_str_array(ctx, locales, hp.prompt_locales)) {
        case kGgufAbsent:
            engine_log(kLogError, "parakeet: %s is required when prompt.num_prompts > 0", locales);
            return refuse();
        case kGgufWrongType:
            engine_log(kLogError, "parakeet: %s has wrong type (expected string array)", locales);
            return refuse();
        default: break;
    }
    // Asked for separately so that an absent list is reported with the reason it is required.
    if (!has_key(ctx, indices)) {
        engine_log(kLogError, "parakeet: %s is required when prompt.num_prompts > 0", indices);
        return refuse();
    }
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, {{indices, &hp.prompt_indices, kCount, Stored::kSigned}});
        s) {
        return s;
    }
    // prompt_id_of finds a position in the locales and uses it on the indices, so a shorter index
    // list would be read past its end.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        engine_log(kLogError, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                   hp.prompt_locales.size(), hp.prompt_indices.size());
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// Called last in read_prompt, when the lists, the activation and the automatic id are all in
// place.
auralis_status check_prompt(const ParakeetHparams& hp) {
    if (hp.prompt_activation != "relu") {
        engine_log(kLogError, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                   hp.prompt_activation.c_str());
        return refuse();
    }
    // Each index later selects one of num_prompts one-hot positions: with 128 prompts, 0 to 127
    // pass and 128 is refused.
    for (int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            engine_log(kLogError, "parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
            return refuse();
        }
    }
    // Only the upper end is tested, since -1 is the legal mark for a model with no automatic
    // prompt.
    if (hp.prompt_auto_id >= hp.num_prompts) {
        engine_log(kLogError, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// A file with no num_prompts key, or with the value 0, has no prompt: the function returns success
// before has_prompt is set, and the other prompt keys are not read. Once the count is positive,
// the hidden size, field, activation and both dictionary lists become required.
auralis_status read_prompt(const gguf_context* ctx, ParakeetHparams& hp) {
    const std::string p = "stt.parakeet.prompt.";
    if (!has_key(ctx, (p + "num_prompts").c_str())) return AURALIS_STATUS_OK;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, {{p + "num_prompts", &hp.num_prompts, kCount}}); s) return s;
    if (hp.num_prompts <= 0) return AURALIS_STATUS_OK;
    hp.has_prompt = true;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix,
                                  {{p + "hidden", &hp.prompt_hidden, kSize},
                                   {p + "field", &hp.prompt_field},
                                   {p + "activation", &hp.prompt_activation}});
        s) {
        return s;
    }
    if (auto s = read_prompt_lists(ctx, hp); s) return s;
    // Set before the optional key is looked up. When it stays -1, prompt_id_of answers a run
    // without a language with the first dictionary index.
    hp.prompt_auto_id = -1;
    if (has_key(ctx, (p + "auto_id").c_str())) {
        if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, {{p + "auto_id", &hp.prompt_auto_id, kCount}}); s)
            return s;
    }
    return check_prompt(hp);
}

// Absent keys mean no length masking and a symbol budget per frame. Whether these settings suit
// the attention style and the head is left to parakeet_hparams, after the remaining sections have
// been read.
auralis_status read_masking_and_budget(const gguf_context* ctx, ParakeetHparams& hp) {
    std::string masking, budget;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix,
                                  {{"stt.parakeet.encoder.length_masking", optional(&masking, "none")},
                                   {"stt.parakeet.tdt.symbol_budget", optional(&budget, "per_frame")}});
        s) {
        return s;
    }
    if (masking == "none") {
        hp.length_masking = LengthMasking::kNone;
    } else if (masking == "kestrel") {
        hp.length_masking = LengthMasking::kKestrel;
    } else if (masking == "transformers") {
        hp.length_masking = LengthMasking::kTransformers;
    } else {
        engine_log(kLogError, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
        return refuse();
    }
    if (budget != "per_frame" && budget != "global") {
        engine_log(kLogError, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
        return refuse();
    }
    hp.global_symbol_budget = budget == "global";
    return AURALIS_STATUS_OK;
}

// Replaces unlimited attention by a window of 256 encoder frames on each side. With 80 ms per
// encoder frame that is 20.48 s of audio each way. It needs the style, the contexts and the
// masking mode, so it has to run after all of them have been read.
void apply_full_attention_override(ParakeetHparams& hp) {
    // Both sides must be unlimited: a pair such as (-1, 13) stays as stored. A model with length
    // masking also keeps its full attention.
    if (hp.att_context_style != AttContextStyle::kRegular || hp.att_context_left >= 0 || hp.att_context_right >= 0 ||
        hp.length_masking != LengthMasking::kNone) {
        return;
    }
    hp.att_context_left = 256;
    hp.att_context_right = 256;
    // The menu is replaced along with the pair, so that its first entry still equals the default
    // contexts, as read_context_menu requires.
    hp.context_menu.assign(1, {256, 256});
    engine_log(kLogInfo, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
}

// No row is optional: a file that declares the VAD head must carry its segmenter settings too. The
// activation goes to the caller's string, which is checked and then dropped.
std::vector<RangedKey> vad_table(ParakeetHparams& hp, std::string& activation) {
    const std::string v = "stt.parakeet.vad.", seg = "stt.parakeet.segmenter.";
    return {
        {v + "hidden", &hp.vad_hidden, kSize},
        {v + "context_kernel", &hp.vad_context_kernel, kSize},
        {v + "activation", &activation},
        {v + "speech_threshold", &hp.speech_threshold, kProbability},
        {v + "min_speech_seconds", &hp.min_speech_seconds, kSeconds},
        {v + "min_gap_seconds", &hp.min_gap_seconds, kSeconds},
        {seg + "max_segment_seconds", &hp.max_segment_seconds, kSeconds},
        {seg + "min_segment_seconds", &hp.min_segment_seconds, kSeconds},
        {seg + "min_pause_seconds", &hp.min_pause_seconds, kSeconds},
        {seg + "scan_block_seconds", &hp.scan_block_seconds, kSeconds},
    };
}

auralis_status read_vad_head(const gguf_context* ctx, ParakeetHparams& hp) {
    // This one key decides whether the model has a VAD head; without it the other VAD and
    // segmenter keys are ignored.
    if (!has_key(ctx, "stt.parakeet.vad.hidden")) return AURALIS_STATUS_OK;
    hp.has_vad_head = true;
    std::string activation;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, vad_table(hp, activation)); s) return s;
    // An odd kernel has a middle frame, so 5 covers two frames on either side. The longest segment
    // must exceed the shortest and fit in a scan block: 5 s, 20 s and 60 s pass, while a 60 s
    // segment with a 30 s block is refused.
    const bool accepted = activation == "silu" && hp.vad_context_kernel % 2 == 1 &&
                          hp.max_segment_seconds > hp.min_segment_seconds &&
                          hp.max_segment_seconds <= hp.scan_block_seconds;
    if (!accepted) {
        engine_log(kLogError, "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                   activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The list of layers doubles as the switch: absent or empty means no speaker kernels, and their
// type is then not asked for. With a list the type is required, and the background kernel stays
// off unless the file asks for it.
auralis_status read_speaker_kernels(const gguf_context* ctx, ParakeetHparams& hp) {
    const std::string e = "stt.parakeet.encoder.";
    if (auto s =
            read_ranged_keys(ctx, kParakeetLogPrefix,
                             {{e + "spk_kernel_layers", optional(&hp.spk_kernel_layers, {}), kCount, Stored::kSigned}});
        s) {
        return s;
    }
    if (hp.spk_kernel_layers.empty()) return AURALIS_STATUS_OK;
    hp.has_speaker_kernels = true;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix,
                                  {{e + "spk_kernel_type", &hp.spk_kernel_type},
                                   {e + "add_bg_spk_kernel", optional(&hp.add_bg_spk_kernel, false)}});
        s) {
        return s;
    }
    if (hp.spk_kernel_type != "ff") {
        engine_log(kLogError, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                   hp.spk_kernel_type.c_str());
        return refuse();
    }
    // inject_speaker_kernels skips kernels of other layers, so accepting such an entry would
    // silently leave part of the model out.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            engine_log(kLogError,
                       "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
            return refuse();
        }
    }
    return AURALIS_STATUS_OK;
}

// Checks that span several sections, made after the encoder and the head have been read.
auralis_status check_encoder_and_head(const ParakeetHparams& hp) {
    // Each head takes an equal share of the features: 1024 over 8 heads gives 128 each. The head
    // count was read with a positive range, so the remainder is defined.
    if (hp.d_model % hp.n_heads != 0) {
        engine_log(kLogError, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
        return refuse();
    }
    if (hp.head_kind != ParakeetHeadKind::ctc) {
        // The last symbol is the blank, so a vocabulary of 1 would leave nothing to emit.
        if (hp.predictor_vocab < 2) {
            engine_log(kLogError, "parakeet: stt.parakeet.predictor.vocab is %d; a transducer needs at least 2 symbols",
                       hp.predictor_vocab);
            return refuse();
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
            engine_log(kLogError,
                       "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                       hp.joint_activation.c_str());
            return refuse();
        }
    }
    if (hp.head_kind == ParakeetHeadKind::tdt) {
        if (hp.durations.empty()) {
            engine_log(kLogError, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            return refuse();
        }
        // The joint has one extra output for each duration: the durations 0, 1, 2, 3, 4 need
        // num_extra_outputs = 5. A mismatch would leave outputs without a duration or durations
        // without an output.
        if (hp.durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
            engine_log(kLogError,
                       "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                       hp.durations.size(), hp.joint_extra_outputs);
            return refuse();
        }
    } else if (hp.head_kind == ParakeetHeadKind::rnnt && hp.joint_extra_outputs != 0) {
        // An RNN-T head has no durations, so its joint must score the vocabulary and nothing else.
        engine_log(kLogError, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                   hp.joint_extra_outputs);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The shared reader fills and checks the front end's settings; what this
// architecture's front end does not implement is refused after it.
auralis_status read_frontend(const gguf_context* ctx, ParakeetHparams& hp) {
    MelFrontendConfig& f = hp.frontend;
    if (auto s = read_mel_frontend_config(ctx, kParakeetLogPrefix, f); s) return s;
    // The runs time audio, frames and streams by the front end's own rate.
    if (auto s = check_sample_rate_range(kParakeetLogPrefix, f.sample_rate); s) return s;
    // Written as a negated comparison so that NaN is refused as well; f_min < 0 would let it
    // through.
    if (!(f.f_min >= 0.0f)) {
        engine_log(kLogError, "parakeet: frontend mel band invalid: f_min=%f f_max=%f", double(f.f_min),
                   double(f.f_max));
        return refuse();
    }
    if (hp.frontend_type != "mel") {
        engine_log(kLogError, "parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
        return refuse();
    }
    // Tests the name as the file stores it, so it has to come before the assignment below that
    // replaces the name.
    if (f.window != "hann") {
        engine_log(kLogError, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                   f.window.c_str());
        return refuse();
    }
    if (f.normalize != "per_feature" && f.normalize != "none") {
        engine_log(
            kLogError,
            "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
            f.normalize.c_str());
        return refuse();
    }
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is
    // 384 and is refused.
    if ((f.n_fft & (f.n_fft - 1)) != 0) {
        engine_log(kLogError, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", f.n_fft);
        return refuse();
    }
    // The file's "hann" is turned into the more exact name, and the padding mode is fixed here
    // instead of being taken from the file. Later users of the configuration see these values.
    f.window = "hann_symmetric";
    f.pad_mode = "constant";
    // Copied to the model's own field once the whole front end has been accepted.
    hp.num_mels = f.num_mels;
    return AURALIS_STATUS_OK;
}

}  // namespace

// Fills hp from the file, or returns the status of the first section that fails; hp should then be
// discarded. Mind the dependencies when adding a section: the checks between the calls use values
// from several earlier readers, and read_frontend needs the keys that read_frontend_keys_of has
// stored.
auralis_status parakeet_hparams(const gguf_context* ctx, ParakeetHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, encoder_table(hp)); s) return s;
    if (auto s = read_context_menu(ctx, hp); s) return s;
    if (auto s = read_ranged_keys(ctx, kParakeetLogPrefix, chunk_menu_table(hp)); s) return s;
    if (auto s = read_style_and_conv(ctx, hp); s) return s;
    if (auto s = read_head(ctx, hp); s) return s;
    if (auto s = read_frontend_keys_of(ctx, hp); s) return s;
    if (auto s = read_prompt(ctx, hp); s) return s;
    if (auto s = read_masking_and_budget(ctx, hp); s) return s;
    apply_full_attention_override(hp);
    if (auto s = read_vad_head(ctx, hp); s) return s;
    // These checks stand here because they combine sections: the style is read long before the
    // masking mode and the VAD head are known.
    if ((hp.length_masking != LengthMasking::kNone || hp.has_vad_head) &&
        hp.att_context_style != AttContextStyle::kRegular) {
        engine_log(kLogError, "parakeet: kestrel masking / VAD head require regular attention");
        return refuse();
    }
    // The budget key is read for every head kind, so a global budget on an RNN-T or CTC file is
    // caught here.
    if (hp.global_symbol_budget && hp.head_kind != ParakeetHeadKind::tdt) {
        engine_log(kLogError, "parakeet: tdt.symbol_budget=global requires a TDT head");
        return refuse();
    }
    if (auto s = read_speaker_kernels(ctx, hp); s) return s;
    if (auto s = check_encoder_and_head(hp); s) return s;
    return read_frontend(ctx, hp);
}

// Tells whether the attention settings allow streaming. The chunked style needs both contexts
// limited, so (70, 13) passes and (-1, 13) does not; the style with right context needs its three
// menus; regular attention gives false whatever its contexts are.
bool parakeet_streaming_geometry(const ParakeetHparams& hp) {
    if (hp.att_context_style == AttContextStyle::kChunkedLimited)
        return hp.att_context_left >= 0 && hp.att_context_right >= 0;
    if (hp.att_context_style == AttContextStyle::kChunkedLimitedWithRc) {
        return !hp.chunk_left_menu.empty() && !hp.chunk_size_menu.empty() && !hp.chunk_right_menu.empty();
    }
    return false;
}

double parakeet_ms_per_frame(const ParakeetHparams& hp) {
    // The duration of one encoder frame: a subsampling factor of 8, a hop of 160 samples and a
    // rate of 16000 give 80 ms. The 1000.0 comes early to make the whole expression floating
    // point; dividing 160 by 16000 as integers would give 0. The rate must be non-zero, so hp has
    // to be filled first.
    return hp.subsampling_factor * 1000.0 * hp.frontend.hop_length / hp.frontend.sample_rate;
}

}  // namespace auralis
