// The legacy file becomes a WhisperModel: fixed special ids and tables for
// the tokenizer and languages, the file's tensors under the engine's names,
// and the payloads streamed into the weights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "arch/whisper/whisper_bin.h"
#include "base/log.h"
#include "runtime/model_readers.h"

namespace auralis::whisper {

namespace {

constexpr const char* kTag = "whisper-bin";

// The 100 language codes of the format, in token order.
const char* const kLanguagesArray[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Text token ids of the English-only vocabulary. The special ids are absent because they are
// computed from the header; whisper_bin_hparams appends them to its copy of the list.
const std::vector<int32_t> kSuppressEnglish{
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// The multilingual vocabulary numbers its tokens differently, so the two lists cannot be swapped
// or merged.
const std::vector<int32_t> kSuppressMultilingual{
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The ids that follow from the vocabulary size.
struct SpecialIds {
    int32_t eot, sot, nots;
};

// Supplies the anchors for the other special ids, which are reached by small offsets from sot and
// nots. The hyper-parameters and the tokenizer both call it, so the two agree on each id.
SpecialIds special_ids(const WhisperBinFile& f) {
    if (!f.multilingual) return {50256, 50257, 50362};
    // The last 1502 ids are the no-timestamps token and the 1501 timestamps after it. With 51865
    // tokens nots is 50363 and the last timestamp 51864; with 51866, one more language moves both
    // up by one.
    return {50257, 50258, f.n_vocab - 1502};
}

// The header carries no model name, so the name is derived from the layer counts, with the encoder
// depth deciding first.
const char* variant_of(const WhisperBinFile& f) {
    switch (f.n_audio_layer) {
        case 4: return "whisper-tiny";
        case 6: return "whisper-base";
        case 12: return "whisper-small";
        case 24: return "whisper-medium";
        case 32:
            // Tested before the mel count, because the turbo model also has 128 mel bins and would
            // otherwise be named large-v3.
            if (f.n_text_layer == 4) return "whisper-large-v3-turbo";
            return f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
        default: return "whisper";
    }
}

struct NameEntry {
    const char* legacy;
    const char* engine;
    // Binds the tensor as one dimension whatever shape the file gives it: a bias stored as 1 x 512
    // becomes 512 values. The payload bytes stay the same.
    bool flatten;
};

constexpr NameEntry kFixedNames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Legacy suffix -> engine suffix of one block.
constexpr std::pair<const char*, const char*> kEncoderBlockNames[] = {
    {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
    {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
    {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
    {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
    {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias"},
};

// The key projections have no bias entry. A listed name that the file lacks fails the load, and so
// does a file tensor that no table lists, so this table must match the format exactly. Its 24 rows
// are also the 24 in the tensor count of load_into, which has to grow with it.
constexpr std::pair<const char*, const char*> kDecoderBlockNames[] = {
    {"attn_ln.weight", "norm_self.weight"},
    {"attn_ln.bias", "norm_self.bias"},
    {"attn.query.weight", "self_attn.q.weight"},
    {"attn.query.bias", "self_attn.q.bias"},
    {"attn.key.weight", "self_attn.k.weight"},
    {"attn.value.weight", "self_attn.v.weight"},
    {"attn.value.bias", "self_attn.v.bias"},
    {"attn.out.weight", "self_attn.out.weight"},
    {"attn.out.bias", "self_attn.out.bias"},
    {"cross_attn_ln.weight", "norm_cross.weight"},
    {"cross_attn_ln.bias", "norm_cross.bias"},
    {"cross_attn.query.weight", "cross_attn.q.weight"},
    {"cross_attn.query.bias", "cross_attn.q.bias"},
    {"cross_attn.key.weight", "cross_attn.k.weight"},
    {"cross_attn.value.weight", "cross_attn.v.weight"},
    {"cross_attn.value.bias", "cross_attn.v.bias"},
    {"cross_attn.out.weight", "cross_attn.out.weight"},
    {"cross_attn.out.bias", "cross_attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias"},
    {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},
    {"mlp.2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias"},
};

// The working state of one mapping pass. The map points into the file record's tensor list, so
// that list must neither change nor go away while the state is in use; the consumed names serve
// the leftover check at the end.
struct BindingState {
    std::map<std::string, const WhisperBinTensor*> by_name;
    ggml_context* ctx = nullptr;
    std::vector<TensorStreamSlot>* slots = nullptr;
    std::set<std::string> consumed;
};

// Finds a tensor by its legacy name and creates its counterpart with the type and shape the file
// states, so a quantized file keeps its types. No data moves here: the slot remembers where the
// payload lies until stream_bin_tensors runs.
auralis_status bind_bin_tensor(BindingState& state, const std::string& legacy, const std::string& engine,
                               bool flatten) {
    const auto found = state.by_name.find(legacy);
    if (found == state.by_name.end()) {
        engine_log(kLogError, "%s: missing tensor \"%s\" (canonical \"%s\") \xE2\x80\x94 .bin is incomplete or not a "
                              "whisper model",
                   kTag, legacy.c_str(), engine.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const WhisperBinTensor& t = *found->second;
    const auto type = static_cast<ggml_type>(t.type);
    ggml_tensor* tensor = nullptr;
    if (flatten) {
        const int64_t elements = t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3];  // fits: its payload was measured
        tensor = ggml_new_tensor_1d(state.ctx, type, elements);
    } else {
        tensor = ggml_new_tensor(state.ctx, type, t.n_dims, t.ne);
    }
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: ggml_new_tensor failed for \"%s\"", kTag, engine.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(tensor, engine.c_str());
    state.slots->push_back({tensor, t.offset, t.nbytes});
    state.consumed.insert(legacy);
    return AURALIS_STATUS_OK;
}

// Joins prefix, block number and suffix for both naming schemes. For decoder block 3,
// "attn.query.weight" is looked up as "decoder.blocks.3.attn.query.weight" and bound as
// "dec.blocks.3.self_attn.q.weight". The first failure ends the walk.
auralis_status bind_blocks(BindingState& state, const char* legacy_prefix, const char* engine_prefix, int32_t count,
                           const std::pair<const char*, const char*>* names, size_t n_names) {
    char legacy[160];
    char engine[160];
    for (int32_t b = 0; b < count; ++b) {
        for (size_t i = 0; i < n_names; ++i) {
            std::snprintf(legacy, sizeof legacy, "%s%d.%s", legacy_prefix, b, names[i].first);
            std::snprintf(engine, sizeof engine, "%s%d.%s", engine_prefix, b, names[i].second);
            if (auto s = bind_bin_tensor(state, legacy, engine, false); s) return s;
        }
    }
    return AURALIS_STATUS_OK;
}

// w[i] = 0.5 (1 - cos(2 pi i / n)), computed in double precision.
std::vector<float> periodic_hann(int32_t n) {
    std::vector<float> w(static_cast<size_t>(n));
    // Dividing by n and not n - 1 makes the window periodic: for n = 400 the peak of 1 falls on i
    // = 200, and w[399] equals w[1] and not w[0].
    for (int32_t i = 0; i < n; ++i) w[size_t(i)] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * double(i) / double(n))));
    return w;
}

auralis_status upload_table(ggml_tensor* tensor, const std::vector<float>& values, const char* what) {
    // A table the model has no tensor for is skipped and counts as success.
    if (tensor == nullptr) return AURALIS_STATUS_OK;
    const size_t have = values.size() * sizeof(float);
    // The byte counts must agree before the copy. For 80 mel bins of 201 weights both sides are
    // 16080 floats, or 64320 bytes; a file whose filterbank has other dimensions stops here.
    if (ggml_nbytes(tensor) != have) {
        engine_log(kLogError, "%s: %s size mismatch (have %zu bytes, expected %zu)", kTag, what, have,
                   ggml_nbytes(tensor));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(tensor, values.data(), 0, have);
    return AURALIS_STATUS_OK;
}

// Fills the model in dependency order: hyper-parameters, tokenizer, tensor descriptions, devices,
// storage, payloads, front end. A failure returns at once and leaves a half-filled model, which
// the caller's unique_ptr destroys.
auralis_status load_into(WhisperModel& model, const WhisperBinFile& file, const auralis_model_params& params) {
    whisper_bin_hparams(file, &model.hparams);
    const WhisperHparams& hp = model.hparams;
    // The encoder yields one position for two mel frames, so a window of 3000 frames needs 1500
    // positions. A larger n_audio_ctx passes.
    if (!whisper_window_fits(hp)) {
        engine_log(kLogError, "whisper-bin: n_audio_ctx=%d is below the %d encoder positions of a 30 s window",
                   hp.enc_max_source_positions, whisper_window_frames(hp) / 2);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = whisper_bin_special_tokens(model, file); s) return s;
    whisper_bin_languages(model, file);
    // Room for 24 tensors per decoder block and 15 per encoder block, as in the name tables, and
    // 111 more for the 11 fixed names and the two front-end tables, which leaves 98 spare. With 32
    // layers on both sides that is 1359 descriptors.
    const size_t tensor_count = size_t(24 * hp.dec_n_layers + 15 * hp.enc_n_layers + 111);
    // The final true is no_alloc: the context holds descriptors only, and the weights get their
    // memory from alloc_weight_storage.
    ggml_init_params init{ggml_tensor_overhead() * tensor_count, nullptr, true};
    model.weight_ctx = ggml_init(init);
    if (model.weight_ctx == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
    std::vector<TensorStreamSlot> slots;
    slots.reserve(file.tensors.size());
    // Must precede whisper_weights, which works on the context this call fills with tensors under
    // the engine's names.
    if (auto s = map_whisper_bin_tensors(file, hp, model.weight_ctx, slots); s) return s;
    if (auto s = whisper_weights(model.weight_ctx, hp, &model.weights); s) return s;
    if (auto s = select_devices(params.backend, params.device, kLogPrefix, &model.devices); s) return s;
    model.primary_backend = model.devices.primary;
    model.backend_name = ggml_backend_name(model.devices.primary);
    // Until this succeeds the tensors have no backend memory, so both the streaming and the table
    // uploads have to come after it.
    if (auto s = alloc_weight_storage(model.weight_ctx, model.devices, "whisper-bin", &model.weight_storage); s) {
        return s;
    }
    if (auto s = stream_bin_tensors(file, slots, kLogPrefix); s) return s;
    // The tables stay in host memory as well, because the same values go to the device tensors and
    // then into the model's front end.
    std::vector<float> filterbank = file.filters;
    std::vector<float> window = periodic_hann(hp.fe_n_fft);
    if (auto s = upload_table(model.weights.frontend_mel_filterbank, filterbank, "mel filterbank"); s) return s;
    if (auto s = upload_table(model.weights.frontend_window, window, "hann window"); s) return s;
    return whisper_frontend(hp, filterbank, window, model.frontend);
}

}  // namespace

// Combines header fields with constants the format does not store. The result is built in a fresh
// record and moved out, so nothing from an earlier use of the target survives.
void whisper_bin_hparams(const WhisperBinFile& f, WhisperHparams* out) {
    const SpecialIds ids = special_ids(f);
    WhisperHparams h;
    h.enc_n_layers = f.n_audio_layer;
    h.enc_d_model = f.n_audio_state;
    h.enc_n_heads = f.n_audio_head;
    // The header has no feed-forward width; it is four times the model width, for example 2048 for
    // a width of 512.
    h.enc_ffn_dim = 4 * f.n_audio_state;
    h.enc_num_mel_bins = f.n_mels;
    h.enc_max_source_positions = f.n_audio_ctx;
    h.enc_activation = "gelu";
    h.dec_n_layers = f.n_text_layer;
    h.dec_d_model = f.n_text_state;
    h.dec_n_heads = f.n_text_head;
    h.dec_ffn_dim = 4 * f.n_text_state;
    h.dec_max_target_positions = f.n_text_ctx;
    h.dec_vocab_size = f.n_vocab;
    h.dec_activation = "gelu";
    h.dec_tie_word_embeddings = true;
    h.dec_scale_embedding = false;
    h.decoder_start_token_id = ids.sot;
    h.no_timestamps_token_id = ids.nots;
    h.sot_token_id = ids.sot;
    // English-only models have no task tokens, and -1 marks both as absent.
    h.transcribe_token_id = f.multilingual ? ids.nots - 4 : -1;
    h.translate_token_id = f.multilingual ? ids.nots - 5 : -1;
    h.prev_sot_token_id = ids.nots - 2;
    h.suppress_tokens = f.multilingual ? kSuppressMultilingual : kSuppressEnglish;
    // These ids shift with the vocabulary size and so cannot sit in the fixed lists. With 51865
    // tokens they are 50258 and 50358 to 50362; nots itself, 50363, is left out.
    for (int32_t id : {ids.sot, ids.nots - 5, ids.nots - 4, ids.nots - 3, ids.nots - 2, ids.nots - 1}) {
        h.suppress_tokens.push_back(id);
    }
    h.begin_suppress_tokens = {220, ids.eot};
    h.fe_type = "mel";
    h.fe_num_mels = f.n_mels;
    h.fe_sample_rate = 16000;
    h.fe_n_fft = 400;
    h.fe_win_length = 400;
    h.fe_hop_length = 160;
    h.fe_window = "hann_periodic";
    h.fe_normalize = "whisper_logmel";
    h.fe_f_max = 8000.0f;
    h.fe_pad_mode = "reflect";
    h.fe_center = true;
    h.fe_mel_norm = "slaney";
    h.fe_chunk_length = 30;
    // These two follow from the values above and must change with them: 30 s at 16000 Hz is 480000
    // samples, and a hop of 160 turns that into 3000 frames.
    h.fe_n_samples = 480000;
    h.fe_nb_max_frames = 3000;
    h.cap_lang_detect = f.multilingual;
    h.cap_translate = f.multilingual;
    h.cap_timestamps = true;
    *out = std::move(h);
}

// Loads the file's words first and then registers the special tokens by explicit id, so their
// place does not depend on how many words the file stores.
auralis_status whisper_bin_special_tokens(WhisperModel& model, const WhisperBinFile& file) {
    const SpecialIds ids = special_ids(file);
    std::vector<std::string> words = file.vocab;
    Tokenizer& tok = model.vocabulary;
    if (auto s = tok.init_char(words, SpecialTokenIds{-1, ids.eot, ids.eot, -1}); s) return s;
    tok.add_token("<|endoftext|>", ids.eot);
    tok.add_token("<|startoftranscript|>", ids.sot);
    tok.add_token("<|startofprev|>", ids.nots - 2);
    tok.add_token("<|nospeech|>", ids.nots - 1);
    tok.add_token("<|notimestamps|>", ids.nots);
    if (file.multilingual) {
        tok.add_token("<|translate|>", ids.nots - 5);
        tok.add_token("<|transcribe|>", ids.nots - 4);
        // The bound keeps the index inside the code table when a header claims more languages.
        // "en" gets 50259; the hundredth code, "yue", gets 50358 and only in a file with 100
        // languages.
        for (int32_t i = 0; i < std::min(file.n_languages, 100); ++i) {
            tok.add_token(std::string("<|") + kLanguagesArray[i] + "|>", ids.sot + 1 + i);
        }
    }
    char text[16];
    // The end is inclusive, which gives 1501 tokens from "<|0.00|>" to "<|30.00|>" in steps of
    // 0.02 s, the first directly after nots.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(text, sizeof text, "<|%.2f|>", double(i) * 0.02);
        tok.add_token(text, ids.nots + 1 + i);
    }
    return AURALIS_STATUS_OK;
}

void whisper_bin_languages(WhisperModel& model, const WhisperBinFile& file) {
    // Runs before the English-only branch below, which switches two of the capabilities off again;
    // the other order could lose that.
    whisper_set_capabilities(model);
    model.language_names.clear();
    model.language_token_ids.clear();
    if (file.multilingual) {
        for (int32_t i = 0; i < std::min(file.n_languages, 100); ++i) {
            model.language_names.emplace_back(kLanguagesArray[i]);
            // 50259 is the multilingual start token plus one, so the ids equal those given to the
            // tokenizer. An English-only model gets a name but no id, so the two lists can differ
            // in length.
            model.language_token_ids.push_back(50259 + i);
        }
    } else {
        model.caps.lang_detect = false;
        model.caps.translate = false;
        model.language_names.emplace_back("en");
    }
    set_model_languages(&model, model.language_names);
}

// Demands a one-to-one match between the file and the name tables: a duplicate, a missing and a
// leftover tensor each fail the load. The file record must outlive the call, since the lookup map
// points into it.
auralis_status map_whisper_bin_tensors(const WhisperBinFile& file, const WhisperHparams& hp, ggml_context* ctx,
                                       std::vector<TensorStreamSlot>& slots) {
    BindingState state;
    state.ctx = ctx;
    state.slots = &slots;
    for (const WhisperBinTensor& t : file.tensors) {
        if (!state.by_name.emplace(t.name, &t).second) {
            engine_log(kLogError, "%s: duplicate tensor \"%s\" in .bin", kTag, t.name.c_str());
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The two front-end tables are not among the file's tensors, so they get no stream slot and
    // load_into uploads them separately. A transform of 400 points has 400 / 2 + 1 = 201 bins per
    // mel row.
    ggml_tensor* filterbank = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
    ggml_tensor* window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.fe_n_fft);
    if (filterbank == nullptr || window == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(filterbank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    for (const NameEntry& entry : kFixedNames) {
        if (auto s = bind_bin_tensor(state, entry.legacy, entry.engine, entry.flatten); s) return s;
    }
    if (auto s = bind_blocks(state, "encoder.blocks.", "enc.blocks.", hp.enc_n_layers, kEncoderBlockNames,
                             std::size(kEncoderBlockNames));
        s) {
        return s;
    }
    if (auto s = bind_blocks(state, "decoder.blocks.", "dec.blocks.", hp.dec_n_layers, kDecoderBlockNames,
                             std::size(kDecoderBlockNames));
        s) {
        return s;
    }
    // Comparing counts is enough because duplicates were refused above and a consumed name always
    // comes from the file. Otherwise the loop below logs each leftover before the load fails.
    if (state.consumed.size() == file.tensors.size()) return AURALIS_STATUS_OK;
    for (const WhisperBinTensor& t : file.tensors) {
        if (state.consumed.count(t.name) == 0) {
            engine_log(kLogInfo, "%s: unconsumed .bin tensor \"%s\" \xE2\x80\x94 this loader does not yet support it",
                       kTag, t.name.c_str());
        }
    }
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// Reads the payloads one by one through a host buffer, so the destination may be device memory
// that the CPU cannot write directly. The tensors need their storage by now. A failure part-way
// leaves the earlier ones filled.
auralis_status stream_bin_tensors(const WhisperBinFile& file, const std::vector<TensorStreamSlot>& slots,
                                  const char* tag) {
    std::unique_ptr<FILE, int (*)(FILE*)> handle(std::fopen(file.path.c_str(), "rb"), &std::fclose);
    if (!handle) {
        engine_log(kLogError, "%s: failed to reopen %s for tensor data", tag, file.path.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<uint8_t> scratch;
    for (const TensorStreamSlot& slot : slots) {
        if (slot.tensor == nullptr) {
            engine_log(kLogError, "%s: stream slot has null dst tensor", tag);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        const char* name = ggml_get_name(slot.tensor);
        // Checked before reading, so the payload cannot overrun its tensor. The file's size was
        // measured while parsing, ggml's follows from type and shape.
        if (ggml_nbytes(slot.tensor) != size_t(slot.nbytes)) {
            engine_log(kLogError, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag, name,
                       (unsigned long long)slot.nbytes, ggml_nbytes(slot.tensor));
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // The buffer only grows, so it ends at the size of the largest payload and is reused for
        // smaller ones.
        if (scratch.size() < size_t(slot.nbytes)) scratch.resize(size_t(slot.nbytes));
        // Slots are in the order of the name tables, not of the file, so each read seeks to an
        // absolute position.
        if (fseeko(handle.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
            engine_log(kLogError, "%s: seek failed for tensor \"%s\"", tag, name);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        // With an element size of 1 the result counts bytes, and a file cut short since parsing is
        // caught here.
        if (std::fread(scratch.data(), 1, size_t(slot.nbytes), handle.get()) != size_t(slot.nbytes)) {
            engine_log(kLogError, "%s: short read for tensor \"%s\"", tag, name);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(slot.tensor, scratch.data(), 0, size_t(slot.nbytes));
    }
    return AURALIS_STATUS_OK;
}

// Parses the whole file before it creates a model, so a malformed file costs no device memory. The
// model belongs to the unique_ptr until the last step, and an error on the way frees it and leaves
// the result null.
auralis_status load_whisper_bin(const char* path, const auralis_model_params* params, auralis_model** out) {
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || params == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    WhisperBinFile file;
    if (auto s = read_whisper_bin(path, &file); s) return s;
    auto model = std::make_unique<WhisperModel>();
    // The suffix marks an English-only model: a file with 4 encoder layers becomes "whisper-tiny"
    // or "whisper-tiny.en".
    whisper_model_defaults(*model, std::string(variant_of(file)) + (file.multilingual ? "" : ".en"));
    if (auto s = load_into(*model, file, *params); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
