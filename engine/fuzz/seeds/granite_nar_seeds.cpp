#include <string>

#include "granite_nar_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny Granite NAR model, its variants without a BPE head, capturing
// only the last layer, with the front end's tables and with Q8_0 matrices,
// and the forced-output forms: a one-token hypothesis that the text pass
// keeps, and a middle head that calls every window blank.
void write_granite_nar_seeds(const std::string& folder) {
    using granite_nar_fixture::make_file;
    using granite_nar_fixture::Options;
    make_file(Options{}).write(folder + "/granite_nar_tiny.gguf");
    Options no_head;
    no_head.g.bpe_classes = 0;
    make_file(no_head).write(folder + "/granite_nar_no_bpe_head.gguf");
    Options last_only;
    last_only.g.layer_indices = {-1};
    make_file(last_only).write(folder + "/granite_nar_last_layer.gguf");
    Options tables;
    tables.frontend_tables = true;
    make_file(tables).write(folder + "/granite_nar_frontend_tables.gguf");
    Options quantised;
    quantised.matrix_type = GGML_TYPE_Q8_0;
    make_file(quantised).write(folder + "/granite_nar_q8_0.gguf");
    make_file(granite_nar_fixture::forced_hello()).write(folder + "/granite_nar_forced.gguf");
    Options blank = granite_nar_fixture::forced_hello();
    blank.all_blank = true;
    make_file(blank).write(folder + "/granite_nar_all_blank.gguf");
}

const SeedWriter kWriter("granite_nar", &write_granite_nar_seeds);

}  // namespace
