// Model loading: from a path and the caller's model parameters to a loaded
// model, through the architecture table the caller passes. Two legacy formats
// are recognised by their first bytes; every other file is read as GGUF and
// handed to the load hook of the architecture that general.architecture names.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/model_file.h"
#include "runtime/registry.h"

struct auralis_model;

namespace auralis {

// The first four bytes of both legacy formats, read little-endian.
inline constexpr uint32_t kLegacyMagic = 0x67676D6Cu;
// A legacy Silero VAD file continues with the length 10 and this tag.
inline constexpr char kSileroLegacyTag[] = "silero-16k";

// The body of auralis_model_load_file: the legacy formats go to the table's
// legacy loaders, a GGUF file to the load hook of the table's record named by
// general.architecture. Leaves *out null on failure; a model the hook built
// before failing is the caller's to free (the API guard does).
auralis_status load_model_file(const ArchTable& table, const char* path, const auralis_model_params* params,
                               auralis_model** out);

// Opens `path` as GGUF for metadata only and fills `file`.
auralis_status open_model_gguf(ModelFile* file, const char* path);

// Checks a loaded model's role bits against its record's hooks; a model
// with no role and recognition hooks becomes a speech-recognition model.
auralis_status validate_roles(auralis_model* model);

// The engine's one-time start.
void engine_init_once();

}  // namespace auralis
