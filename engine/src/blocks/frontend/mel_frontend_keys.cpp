#include "blocks/frontend/mel_frontend_keys.h"

#include "base/gguf_readers.h"
#include "runtime/metadata_values.h"

namespace auralis {

auralis_status read_mel_frontend_keys(const gguf_context* ctx, const char* tag, const char* mel_norm_default,
                                      MelFrontendKeys& f) {
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", tag, f.type); s) return s;
    if (auto s = read_ranged_keys(ctx, tag,
                                  {{"stt.frontend.num_mels", &f.num_mels, kOptionalSize},
                                   {"stt.frontend.sample_rate", &f.sample_rate, kOptionalSize},
                                   {"stt.frontend.n_fft", &f.n_fft, kOptionalSize},
                                   {"stt.frontend.win_length", &f.win_length, kOptionalSize},
                                   {"stt.frontend.hop_length", &f.hop_length, kOptionalSize}});
        s) {
        return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.frontend.window", tag, f.window); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.normalize", tag, f.normalize); s) return s;
    if (auto s = read_ranged_keys(ctx, tag,
                                  {{"stt.frontend.dither", &f.dither, kFinite},
                                   {"stt.frontend.pre_emphasis", &f.pre_emphasis, kFinite},
                                   {"stt.frontend.f_min", &f.f_min, kFinite},
                                   {"stt.frontend.f_max", &f.f_max, kFinite}});
        s) {
        return s;
    }
    if (auto s = gguf_opt_str(ctx, "stt.frontend.pad_mode", tag, "reflect", f.pad_mode); s) return s;
    if (auto s = gguf_opt_str(ctx, "stt.frontend.mel_norm", tag, mel_norm_default, f.mel_norm); s) return s;
    return gguf_opt_bool(ctx, "stt.frontend.center", tag, true, f.center);
}

}  // namespace auralis
