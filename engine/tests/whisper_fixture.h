// Tiny random-weight Whisper models for tests and benchmarks. A model is
// described once (geometry, special ids, front end, vocabulary and the
// values of every weight) and then written as a GGUF file, as a legacy file,
// or as both: the two writers store the same values in the same types, so a
// legacy file and its GGUF twin load into equal models.
//
// The vocabulary keeps the real id layout: 256 byte-level symbols and a few
// merged words, fillers up to the end of text, then "<|endoftext|>",
// "<|startoftranscript|>", the language tokens, "<|translate|>" …
// "<|notimestamps|>" and the 1501 timestamp tokens.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "model_spec.h"
#include "tiny_tokenizers.h"

namespace whisper_fixture {

struct Options {
    int64_t enc_layers = 2;
    int64_t dec_layers = 2;
    int64_t d_model = 64;
    int64_t heads = 2;
    int64_t ffn = 128;
    int64_t mels = 80;
    int64_t n_samples = 32000;  // a 2 s window
    int64_t nb_max_frames = 200;
    int64_t enc_positions = 100;  // nb_max_frames / 2
    int64_t dec_positions = 448;
    int64_t vocab = 51865;                  // 51864 English only, 51865 or 51866 multilingual
    ggml_type kernel_type = GGML_TYPE_F32;  // the two convolution kernels
    ggml_type matrix_type = GGML_TYPE_F32;  // projections, feed-forward and token embedding
    uint32_t seed = 7;
    // The languages the GGUF file lists (the legacy file always has its
    // fixed table); each must be among the vocabulary's language tokens.
    std::vector<std::string> languages{"en", "de", "fr"};
    // The GGUF token list holds only the byte symbols, the merged words and
    // the listed languages' tokens: enough to load, for tests that write
    // many files. The decoder's ids stay those of the full layout.
    bool compact_vocabulary = false;
};

// The narrowest model: one block each side, width 8 — for tests whose
// rows are scripted or that only load.
inline Options tiny_options() {
    Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 8;
    o.ffn = 16;
    return o;
}

// The language codes of the token layout, in token order.
inline const std::vector<std::string>& language_table() {
    static const std::vector<std::string> codes{
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

// The fixed ids of a vocabulary size.
struct TokenIds {
    int32_t vocab = 0;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t eot = 0, sot = 0, translate = 0, transcribe = 0, start_of_lm = 0, prev = 0, nospeech = 0, nots = 0;
    int32_t timestamp_begin = 0;  // the id of <|0.00|>

    int32_t language(int32_t i) const { return sot + 1 + i; }
    int32_t timestamp(int32_t step) const { return timestamp_begin + step; }
};

inline TokenIds token_ids(int64_t vocab) {
    TokenIds t;
    t.vocab = int32_t(vocab);
    t.multilingual = vocab >= 51865;
    t.n_languages = t.multilingual ? int32_t(vocab - 51766) : 0;
    t.eot = t.multilingual ? 50257 : 50256;
    t.sot = t.eot + 1;
    t.nots = t.vocab - 1502;
    t.translate = t.nots - 5;
    t.transcribe = t.nots - 4;
    t.start_of_lm = t.nots - 3;
    t.prev = t.nots - 2;
    t.nospeech = t.nots - 1;
    t.timestamp_begin = t.nots + 1;
    return t;
}

// The words whose bytes merge into one token, and the merges that build
// them one byte at a time.
inline const std::vector<std::string>& merged_words() {
    static const std::vector<std::string> words{" hello", " world", "hello", "world", " the"};
    return words;
}

struct Vocabulary {
    std::vector<std::string> text;    // raw bytes of the text tokens 0 .. eot - 1
    std::vector<std::string> merges;  // byte-level "left right"
    std::vector<std::string> tokens;  // every token in byte-level form
    std::vector<int32_t> types;
};

inline std::string timestamp_text(int32_t step) {
    char text[16];
    std::snprintf(text, sizeof text, "<|%.2f|>", double(step) * 0.02);
    return text;
}

inline Vocabulary vocabulary(const TokenIds& ids) {
    Vocabulary v;
    for (int b = 0; b < 256; ++b) v.text.push_back(std::string(1, char(b)));
    std::map<std::string, bool> present;
    for (const std::string& t : v.text) present[t] = true;
    for (const std::string& word : merged_words()) {
        for (size_t n = 2; n <= word.size(); ++n) {
            const std::string piece = word.substr(0, n);
            if (present[piece]) continue;
            present[piece] = true;
            v.text.push_back(piece);
            v.merges.push_back(fixture::byte_symbols(word.substr(0, n - 1)) + " " +
                               fixture::byte_symbols(word.substr(n - 1, 1)));
        }
    }
    for (int32_t id = int32_t(v.text.size()); id < ids.eot; ++id) v.text.push_back("[t" + std::to_string(id) + "]");
    for (const std::string& t : v.text) v.tokens.push_back(fixture::byte_symbols(t));
    v.types.assign(v.tokens.size(), 1);
    std::map<int32_t, std::string> special{
        {ids.eot, "<|endoftext|>"},    {ids.sot, "<|startoftranscript|>"}, {ids.start_of_lm, "<|startoflm|>"},
        {ids.prev, "<|startofprev|>"}, {ids.nospeech, "<|nospeech|>"},     {ids.nots, "<|notimestamps|>"},
    };
    // English-only models neither translate nor name the task.
    if (ids.multilingual) {
        special[ids.translate] = "<|translate|>";
        special[ids.transcribe] = "<|transcribe|>";
    }
    for (int32_t i = 0; i < ids.n_languages; ++i) special[ids.language(i)] = "<|" + language_table()[size_t(i)] + "|>";
    for (int32_t i = 0; i <= 1500; ++i) special[ids.timestamp(i)] = timestamp_text(i);
    for (int32_t id = ids.eot; id < ids.vocab; ++id) {
        const auto found = special.find(id);
        v.tokens.push_back(found != special.end() ? found->second : "<|unused" + std::to_string(id) + "|>");
        v.types.push_back(3);
    }
    return v;
}

// One weight under its engine name, with the values both writers store.
struct Weight {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// A whole model, ready to be written either way.
struct Description {
    Options o;
    TokenIds ids;
    int64_t n_fft = 400, win_length = 400, hop_length = 160;
    std::string window = "hann_periodic";
    int64_t chunk_length = 0;  // 0: the key is not written
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    std::vector<std::string> languages;  // general.languages of the GGUF file
    std::string variant;                 // stt.variant; empty: not written
    std::vector<Weight> weights;

    const Weight& weight(const std::string& name) const {
        for (const Weight& w : weights) {
            if (w.name == name) return w;
        }
        throw std::invalid_argument("whisper fixture: no weight " + name);
    }
};

// w[i] = 0.5 (1 - cos(2 pi i / n)) in double precision, stored as float.
inline std::vector<float> periodic_hann(int64_t n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) w[size_t(i)] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * double(i) / double(n))));
    return w;
}

namespace detail {

inline size_t element_count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= size_t(d);
    return n;
}

struct WeightMaker {
    Description& d;
    uint32_t next_seed;

    void add(const std::string& name, ggml_type type, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
        const fixture::Fill fill = fixture::Fill::random(next_seed++, scale, offset);
        std::vector<float> values = fixture::fill_values(fill, element_count(shape));
        d.weights.push_back({name, type, std::move(shape), std::move(values)});
    }
    void norm(const std::string& prefix, int64_t width) {
        add(prefix + ".weight", GGML_TYPE_F32, {width}, 0.1f, 1.0f);
        add(prefix + ".bias", GGML_TYPE_F32, {width}, 0.1f);
    }
    void linear(const std::string& prefix, int64_t in, int64_t out, bool bias = true) {
        add(prefix + ".weight", d.o.matrix_type, {in, out}, 1.0f / std::sqrt(float(in)));
        if (bias) add(prefix + ".bias", GGML_TYPE_F32, {out}, 0.1f);
    }
};

inline void add_weights(Description& d) {
    const Options& o = d.o;
    const int64_t w = o.d_model, bins = d.n_fft / 2 + 1;
    WeightMaker m{d, o.seed * 1000u};
    m.add("frontend.mel_filterbank", GGML_TYPE_F32, {bins, o.mels}, 0.01f, 0.01f);
    d.weights.push_back({"frontend.window", GGML_TYPE_F32, {d.n_fft}, periodic_hann(d.n_fft)});
    m.add("enc.conv.0.weight", o.kernel_type, {3, o.mels, w}, 1.0f / std::sqrt(float(3 * o.mels)));
    m.add("enc.conv.0.bias", GGML_TYPE_F32, {w}, 0.1f);
    m.add("enc.conv.1.weight", o.kernel_type, {3, w, w}, 1.0f / std::sqrt(float(3 * w)));
    m.add("enc.conv.1.bias", GGML_TYPE_F32, {w}, 0.1f);
    m.add("enc.pos_emb.weight", GGML_TYPE_F32, {w, o.enc_positions}, 0.5f);
    m.norm("enc.final_norm", w);
    for (int64_t i = 0; i < o.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        m.norm(p + "norm_attn", w);
        m.linear(p + "attn.q", w, w);
        m.linear(p + "attn.k", w, w, false);
        m.linear(p + "attn.v", w, w);
        m.linear(p + "attn.out", w, w);
        m.norm(p + "norm_ffn", w);
        m.linear(p + "ffn.fc1", w, o.ffn);
        m.linear(p + "ffn.fc2", o.ffn, w);
    }
    m.add("dec.token_embd.weight", o.matrix_type, {w, o.vocab}, 0.5f);
    m.add("dec.pos_emb.weight", GGML_TYPE_F32, {w, o.dec_positions}, 0.5f);
    m.norm("dec.final_norm", w);
    for (int64_t i = 0; i < o.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        m.norm(p + "norm_self", w);
        m.linear(p + "self_attn.q", w, w);
        m.linear(p + "self_attn.k", w, w, false);
        m.linear(p + "self_attn.v", w, w);
        m.linear(p + "self_attn.out", w, w);
        m.norm(p + "norm_cross", w);
        m.linear(p + "cross_attn.q", w, w);
        m.linear(p + "cross_attn.k", w, w, false);
        m.linear(p + "cross_attn.v", w, w);
        m.linear(p + "cross_attn.out", w, w);
        m.norm(p + "norm_ffn", w);
        m.linear(p + "ffn.fc1", w, o.ffn);
        m.linear(p + "ffn.fc2", o.ffn, w);
    }
}

}  // namespace detail

// A GGUF model of the options: the fixture's own front end (no chunk
// length) and suppress lists.
inline Description describe(const Options& o) {
    Description d;
    d.o = o;
    d.ids = token_ids(o.vocab);
    d.suppress_tokens = {1, 2, 7, d.ids.sot, d.ids.translate, d.ids.transcribe};
    d.begin_suppress_tokens = {220, d.ids.eot};
    d.languages = o.languages;
    detail::add_weights(d);
    return d;
}

// The twin geometry: a legacy window (3000 frames, 1500 positions), the
// feed-forward width the legacy header implies, and what the legacy loader
// derives, so that both files give the same model.
inline Options twin_options(Options o = {}) {
    o.n_samples = 480000;
    o.nb_max_frames = 3000;
    o.enc_positions = 1500;
    o.ffn = 4 * o.d_model;
    return o;
}

// The thinnest model that loads: width 1, one block on each side, a window
// of four frames, F16 matrices, the full vocabulary's ids over a compact
// token list, English.
inline Options thinnest_options() {
    Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 1;
    o.heads = 1;
    o.ffn = 4;
    o.enc_positions = 2;
    o.nb_max_frames = 4;
    o.n_samples = 4 * 160;
    o.dec_positions = 4;
    o.vocab = 51864;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = GGML_TYPE_F16;
    o.compact_vocabulary = true;
    o.languages = {"en"};
    return o;
}

inline const std::vector<int32_t>& legacy_suppress_table(bool multilingual);

// The variant a legacy header names.
inline std::string legacy_variant(const Options& o, bool multilingual) {
    std::string name = "whisper";
    if (o.enc_layers == 4) name = "whisper-tiny";
    if (o.enc_layers == 6) name = "whisper-base";
    if (o.enc_layers == 12) name = "whisper-small";
    if (o.enc_layers == 24) name = "whisper-medium";
    if (o.enc_layers == 32) {
        name = o.dec_layers == 4 ? "whisper-large-v3-turbo" : o.mels == 128 ? "whisper-large-v3" : "whisper-large";
    }
    return multilingual ? name : name + ".en";
}

inline Description describe_twin(const Options& options) {
    Description d = describe(twin_options(options));
    const TokenIds& t = d.ids;
    d.chunk_length = 30;
    d.variant = legacy_variant(d.o, t.multilingual);
    d.suppress_tokens = legacy_suppress_table(t.multilingual);
    for (int32_t id : {t.sot, t.nots - 5, t.nots - 4, t.nots - 3, t.nots - 2, t.nots - 1})
        d.suppress_tokens.push_back(id);
    d.languages.clear();
    if (t.multilingual) {
        for (int32_t i = 0; i < std::min(t.n_languages, 100); ++i) d.languages.push_back(language_table()[size_t(i)]);
    } else {
        d.languages = {"en"};
    }
    return d;
}

inline fixture::ModelSpec gguf_spec(const Description& d) {
    const Options& o = d.o;
    const TokenIds& t = d.ids;
    fixture::ModelSpec s;
    const auto u32 = [](int64_t v) { return uint32_t(v); };
    s.set("general.architecture", std::string("whisper"));
    if (!d.variant.empty()) s.set("stt.variant", d.variant);
    s.set("stt.whisper.encoder.n_layers", u32(o.enc_layers))
        .set("stt.whisper.encoder.d_model", u32(o.d_model))
        .set("stt.whisper.encoder.n_heads", u32(o.heads))
        .set("stt.whisper.encoder.ffn_dim", u32(o.ffn))
        .set("stt.whisper.encoder.num_mel_bins", u32(o.mels))
        .set("stt.whisper.encoder.max_source_positions", u32(o.enc_positions))
        .set("stt.whisper.encoder.activation", std::string("gelu"))
        .set("stt.whisper.decoder.n_layers", u32(o.dec_layers))
        .set("stt.whisper.decoder.d_model", u32(o.d_model))
        .set("stt.whisper.decoder.n_heads", u32(o.heads))
        .set("stt.whisper.decoder.ffn_dim", u32(o.ffn))
        .set("stt.whisper.decoder.max_target_positions", u32(o.dec_positions))
        .set("stt.whisper.decoder.vocab_size", u32(o.vocab))
        .set("stt.whisper.decoder.activation", std::string("gelu"))
        .set("stt.whisper.decoder_start_token_id", u32(t.sot))
        .set("stt.whisper.no_timestamps_token_id", u32(t.nots))
        .set("stt.whisper.sot_token_id", u32(t.sot))
        .set("stt.whisper.prev_sot_token_id", u32(t.prev))
        .set("stt.whisper.suppress_tokens", d.suppress_tokens)
        .set("stt.whisper.begin_suppress_tokens", d.begin_suppress_tokens);
    if (t.multilingual) {
        s.set("stt.whisper.transcribe_token_id", u32(t.transcribe))
            .set("stt.whisper.translate_token_id", u32(t.translate));
    }
    s.set("stt.frontend.type", std::string("mel"))
        .set("stt.frontend.num_mels", u32(o.mels))
        .set("stt.frontend.sample_rate", u32(16000))
        .set("stt.frontend.n_fft", u32(d.n_fft))
        .set("stt.frontend.win_length", u32(d.win_length))
        .set("stt.frontend.hop_length", u32(d.hop_length))
        .set("stt.frontend.window", d.window)
        .set("stt.frontend.normalize", std::string("whisper_logmel"))
        .set("stt.frontend.n_samples", u32(o.n_samples))
        .set("stt.frontend.nb_max_frames", u32(o.nb_max_frames));
    if (d.chunk_length > 0) s.set("stt.frontend.chunk_length", u32(d.chunk_length));
    s.set("stt.capability.lang_detect", t.multilingual)
        .set("stt.capability.translate", t.multilingual)
        .set("stt.capability.timestamps", true);
    if (!d.languages.empty()) s.set("general.languages", d.languages);
    Vocabulary v = vocabulary(t);
    if (o.compact_vocabulary) {
        const size_t kept = 256 + v.merges.size();
        v.tokens.resize(kept);
        v.types.resize(kept);
        for (const std::string& code : d.languages) {
            v.tokens.push_back("<|" + code + "|>");
            v.types.push_back(3);
        }
    }
    s.set("tokenizer.ggml.model", std::string("gpt2"))
        .set("tokenizer.ggml.pre", std::string("gpt2"))
        .set("tokenizer.ggml.tokens", v.tokens)
        .set("tokenizer.ggml.token_type", v.types)
        .set("tokenizer.ggml.merges", v.merges)
        .set("tokenizer.ggml.bos_token_id", u32(t.eot))
        .set("tokenizer.ggml.eos_token_id", u32(t.eot));
    for (const Weight& w : d.weights) s.add_tensor(w.name, w.type, w.shape, fixture::Fill::given(w.values));
    return s;
}

inline fixture::ModelSpec gguf_spec(const Options& o = {}) { return gguf_spec(describe(o)); }

// The legacy name of each engine name; the block parts are formatted.
inline std::string legacy_name(const std::string& engine) {
    static const std::map<std::string, std::string> fixed{
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    static const std::map<std::string, std::string> block{
        {"norm_attn", "attn_ln"},
        {"attn.q", "attn.query"},
        {"attn.k", "attn.key"},
        {"attn.v", "attn.value"},
        {"attn.out", "attn.out"},
        {"norm_ffn", "mlp_ln"},
        {"ffn.fc1", "mlp.0"},
        {"ffn.fc2", "mlp.2"},
        {"norm_self", "attn_ln"},
        {"self_attn.q", "attn.query"},
        {"self_attn.k", "attn.key"},
        {"self_attn.v", "attn.value"},
        {"self_attn.out", "attn.out"},
        {"norm_cross", "cross_attn_ln"},
        {"cross_attn.q", "cross_attn.query"},
        {"cross_attn.k", "cross_attn.key"},
        {"cross_attn.v", "cross_attn.value"},
        {"cross_attn.out", "cross_attn.out"},
    };
    if (const auto f = fixed.find(engine); f != fixed.end()) return f->second;
    const bool enc = engine.rfind("enc.blocks.", 0) == 0;
    const size_t start = 11;  // after "enc.blocks." or "dec.blocks."
    const size_t dot = engine.find('.', start);
    const std::string index = engine.substr(start, dot - start);
    const std::string rest = engine.substr(dot + 1);
    const size_t last = rest.rfind('.');
    const std::string part = rest.substr(0, last), leaf = rest.substr(last + 1);
    return std::string(enc ? "encoder.blocks." : "decoder.blocks.") + index + "." + block.at(part) + "." + leaf;
}

// The legacy file of a description: its filterbank as the file's filters,
// its text tokens as the vocabulary, the conv biases stored as [1, d] as
// the format's writers do. Needs the legacy front end and ffn = 4 d.
inline fixture::LegacyWhisperFile legacy_file(const Description& d) {
    const Options& o = d.o;
    if (o.ffn != 4 * o.d_model || d.n_fft != 400 || d.hop_length != 160) {
        throw std::invalid_argument("whisper fixture: the legacy format implies ffn 4 d and a 400/400/160 front end");
    }
    fixture::LegacyWhisperFile f;
    f.header = {int32_t(o.vocab),
                int32_t(o.enc_positions),
                int32_t(o.d_model),
                int32_t(o.heads),
                int32_t(o.enc_layers),
                int32_t(o.dec_positions),
                int32_t(o.d_model),
                int32_t(o.heads),
                int32_t(o.dec_layers),
                int32_t(o.mels),
                o.matrix_type == GGML_TYPE_F32 ? 0 : 1};
    f.filter_n_mel = int32_t(o.mels);
    f.filter_n_fft = 201;
    f.filters = d.weight("frontend.mel_filterbank").values;
    f.vocab = vocabulary(d.ids).text;
    for (const Weight& w : d.weights) {
        if (w.name.rfind("frontend.", 0) == 0) continue;
        std::vector<int64_t> shape = w.shape;
        if (w.name == "enc.conv.0.bias" || w.name == "enc.conv.1.bias") shape = {1, w.shape[0]};
        f.tensors.push_back({legacy_name(w.name), w.type, shape, w.values});
    }
    return f;
}

inline const std::vector<int32_t>& legacy_suppress_table(bool multilingual) {
    static const std::vector<int32_t> english{
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
        59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
        705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
        2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
        10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
        19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};
    static const std::vector<int32_t> many{
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
        59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
        893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
        3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
        12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
        26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    return multilingual ? many : english;
}

}  // namespace whisper_fixture
