// The log-mel front end of a MedASR model: the shared MelFrontend set up from
// the file's front-end keys and its two tables, frames from the first sample
// without padding, no normalisation, a log floor.
#pragma once

#include "arch/medasr/medasr_hparams.h"
#include "arch/medasr/medasr_weights.h"
#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"

namespace auralis::medasr {

// The front-end settings with the file's window (at the start of each frame)
// and its filterbank, turned from bin-major rows of bands into the front
// end's band-major rows of bins. Reads the two tables from the loaded
// weights and checks the result with mel_frontend_config_check;
// AURALIS_STATUS_GGUF_LOAD_ERROR after one log line.
auralis_status medasr_frontend_config(const MedAsrHparams& hp, const MedAsrWeights& w, MelFrontendConfig& config);

}  // namespace auralis::medasr
