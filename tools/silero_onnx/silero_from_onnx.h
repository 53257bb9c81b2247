// Turns the 16 kHz branch of a published Silero VAD network (ONNX) into the
// engine's two file formats: a GGUF file and a legacy file. Test-only.
#pragma once

#include <cstdint>
#include <string>

namespace silero_onnx {

struct Release {
  std::string variant;           // the GGUF stt.variant, e.g. "silero-vad-v5"
  uint32_t major, minor, patch;  // the legacy file's version
};

// Throws std::runtime_error when the ONNX file has no branch with the
// fifteen tensors at the shipped sizes.
void convert(const std::string& onnx_path, const Release& release, const std::string& gguf_path,
             const std::string& legacy_path);

}  // namespace silero_onnx
