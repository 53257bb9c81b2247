// wordwhirl_embed_assets <manifest.json> <output.cpp>
//
// Reads the application manifest, walks the web content folder it names,
// compresses every file into one brotli stream with a 22-bit window, decodes
// the window icon and writes all of it as constant data into <output.cpp>.
// Any problem ends the build with one line saying what to fix.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cxx_table_writer.h"
#include "embed_tables.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <manifest.json> <output.cpp>\n", argv[0]);
    return 2;
  }
  const auto built = embed_assets::build_tables(argv[1]);
  if (!built.error.empty()) {
    std::fprintf(stderr, "embed_assets: %s\n", built.error.c_str());
    return 1;
  }
  std::ostringstream text;
  embed_assets::write_cxx_tables(built.tables, text);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text.str();
  if (!out.flush()) {
    std::fprintf(stderr, "embed_assets: could not write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
