// Cohere transcription at the geometry of the public model (cohere_geometry.h):
// the encoder and a decode step beside their bare matrix products, and the
// peak memory (encdec_figures.h).
#include "cohere_geometry.h"
#include "encdec_figures.h"

int main() { return encdec_bench::run(cohere_geometry::kBenchGeometry, cohere_geometry::model_path()); }
