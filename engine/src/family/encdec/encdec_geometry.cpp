/*
 * Joins the encoder configuration and the decoder sizes in one record. Any activation other than
 * exactly "relu" leaves relu false, which the decoder layer builds as SiLU.
 */
#include "family/encdec/encdec_geometry.h"

namespace auralis {

EncDecHparams decoder_geometry(const EncoderKeys& encoder, const FrontendKeys& frontend, const char* tag,
                               const DecoderSizes& decoder, const std::string& activation) {
    EncDecHparams g;
    g.encoder = encoder_config(encoder, frontend.num_mels, tag);
    g.dec_n_layers = decoder.n_layers;
    g.dec_hidden = decoder.hidden;
    g.dec_n_heads = decoder.n_heads;
    g.dec_inner = decoder.inner;
    g.dec_max_seq_len = decoder.max_seq_len;
    g.relu = activation == "relu";
    return g;
}

}  // namespace auralis
