// The generator on small manifests and folders made on the spot: what goes
// into the table, how it is compressed, and the sentence for each kind of
// broken input.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embed_tables.h"
#include "ico_image.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the bytes can be read back as soon as this returns.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Appends the low byte first, as the icon format wants it; put_u32 builds on this with the low
// half first, so 40 becomes 28 00 00 00.
void put_u16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}

// An icon file with one bitmap image whose pixel (x, y) is (x, y, 7, 200).
std::string ico_file(int side, unsigned depth = 32) {
  std::string image;
  put_u32(image, 40);
  put_u32(image, static_cast<std::uint32_t>(side));
  // Twice the side, because the height field counts the colour rows plus the mask rows.
  put_u32(image, static_cast<std::uint32_t>(2 * side));
  put_u16(image, 1);
  put_u16(image, depth);
  // Six zero fields fill the header up to its declared length: 16 bytes so far plus 24 make 40.
  // The first of them is the compression, where zero means uncompressed.
  for (int i = 0; i < 6; ++i) put_u32(image, 0);
  for (int row = side - 1; row >= 0; --row) {  // stored bottom-up
    for (int x = 0; x < side; ++x) {
      image += static_cast<char>(7);    // blue
      image += static_cast<char>(row);  // green
      image += static_cast<char>(x);    // red
      image += static_cast<char>(200);  // alpha
    }
  }
  // One bit per pixel with rows padded to 4 bytes. That makes 4 bytes a row for the sides used
  // here, 16 and 32, so 64 or 128 bytes in all.
  image += std::string(static_cast<std::size_t>(4 * side), '\0');  // AND mask
  std::string file;
  put_u16(file, 0);
  put_u16(file, 1);
  put_u16(file, 1);
  file += static_cast<char>(side);
  file += static_cast<char>(side);
  file += std::string(2, '\0');
  put_u16(file, 1);
  // Stays 32 whatever `depth` is. The decoder takes the depth from the bitmap header, so the
  // 24-bit case is refused because of that field.
  put_u16(file, 32);
  put_u32(file, static_cast<std::uint32_t>(image.size()));
  // The image starts right behind the 6-byte directory and its single 16-byte entry, at 6 + 16 =
  // 22.
  put_u32(file, 22);
  return file + image;
}

// Paths are relative to app/, where build() puts the manifest, so ../web is the folder SetUp
// fills. Both capabilities grant config_get on purpose, to show that duplicates are merged.
nlohmann::json good_manifest() {
  return {
      {"webContent", "../web"},
      {"icons", {"icons/icon.ico"}},
      {"windows",
       {{{"label", "main"}, {"page", "shell.html"}}, {{"label", "bar"}, {"page", "bar.html"}}}},
      {"capabilities",
       {{{"windows", {"main", "bar"}}, {"commands", {"config_get", "config_set"}}},
        {{"windows", {"bar"}}, {"commands", {"config_get", "engine_status"}}}}},
  };
}

std::string decompress(const std::vector<std::uint8_t>& stream, std::size_t size) {
  // One spare byte lets a stream that decodes to one byte too many show up as a longer string, and
  // gives the empty file a buffer that is not empty.
  std::string out(size + 1, '\0');
  std::size_t decoded = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(decoded);
  return out;
}

// Gives each test its own folder with an app/ and a web/ side by side, matching good_manifest().
// Tests change the files or the manifest first and then call build(), which writes the manifest
// and runs the generator on it.
class EmbedTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("embed-tables-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write(root_ / "app/icons/icon.ico", ico_file(16));
    // The CRLF, the lone LF and the two-byte UTF-8 letter would expose any newline or text
    // conversion on the way into the table.
    write(root_ / "web/shell.html", "<!doctype html>\r\n<p>caf\xc3\xa9</p>\n");
    write(root_ / "web/pages/Home.js", "export function render() {}\n");
    write(root_ / "web/empty.css", "");
  }
  void TearDown() override { fs::remove_all(root_); }

  embed_assets::TablesOrError build(const nlohmann::json& manifest) {
    write(root_ / "app/manifest.json", manifest.dump());
    return embed_assets::build_tables(root_ / "app/manifest.json");
  }

  fs::path root_;
};

}  // namespace

TEST_F(EmbedTables, TakesEveryWebFileButTheToolingOnes) {
  // All but the last fall to a rule on the first path part; pages/.swp shows that the dot rule
  // holds at deeper levels too.
  for (const char* left_out :
       {"tests/a.test.mjs", "node_modules/x/index.js", "assets/embedded_assets.h", "package.json",
        "package-lock.json", "CMakeLists.txt", ".hidden", "pages/.swp"}) {
    write(root_ / "web" / left_out, "x");
  }
  write(root_ / "web/pages/tests/kept.js", "nested tests folders are content");
  const auto built = build(good_manifest());
  ASSERT_EQ(built.error, "");
  std::vector<std::string> paths;
  for (const auto& f : built.tables.files) paths.push_back(f.asset_path);
  // The order is by bytes, not by alphabet: "H" (0x48) sorts before "t" (0x74) within /pages/.
  EXPECT_EQ(paths, (std::vector<std::string>{"/empty.css", "/pages/Home.js", "/pages/tests/kept.js",
                                             "/shell.html"}));
}

TEST_F(EmbedTables, StreamsDecodeToTheFilesByteForByte) {
  const auto built = build(good_manifest());
  ASSERT_EQ(built.error, "");
  for (const auto& f : built.tables.files) {
    // substr(1) drops the leading slash. With it, the path would count as absolute and operator/
    // would throw away root_.
    std::ifstream in(root_ / "web" / f.asset_path.substr(1), std::ios::binary);
    const std::string disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(f.original_size, disk.size()) << f.asset_path;
    EXPECT_EQ(decompress(f.brotli, f.original_size), disk) << f.asset_path;
  }
}

TEST_F(EmbedTables, CommandsAreTheUnionOfTheCapabilitiesInOrder) {
  const auto built = build(good_manifest());
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.tables.allowed_commands,
            (std::vector<std::string>{"config_get", "config_set", "engine_status"}));
  EXPECT_NE(built.tables.manifest_json.find("\"webContent\""), std::string::npos);
}

TEST_F(EmbedTables, IconBecomesTopDownRgba) {
  const auto built = build(good_manifest());
  ASSERT_EQ(built.error, "");
  const auto& rgba = built.tables.icon_rgba;
  ASSERT_EQ(rgba.size(), 1024u);
  // Points with different x and y reveal swapped axes or rows left bottom-up. For (9, 5) the
  // offset is (5 * 16 + 9) * 4 = 356 and the bytes are 9, 5, 7, 200.
  for (int y : {0, 5, 15}) {
    for (int x : {0, 9, 15}) {
      const std::size_t at = (static_cast<std::size_t>(y) * 16 + x) * 4;
      EXPECT_EQ(rgba[at + 0], x);
      EXPECT_EQ(rgba[at + 1], y);
      EXPECT_EQ(rgba[at + 2], 7);
      EXPECT_EQ(rgba[at + 3], 200);
    }
  }
}

// Each case spoils one thing, either in the manifest or on disk, and names a fragment of the
// sentence it must cause. Matching a fragment leaves room for the paths in the full text.
TEST_F(EmbedTables, BrokenInputsEndWithASentence) {
  const struct {
    const char* name;
    std::function<void(nlohmann::json&, const fs::path&)> spoil;
    const char* says;
  } cases[] = {
      {"no web folder", [](nlohmann::json& m, const fs::path&) { m["webContent"] = "../nowhere"; },
       "does not exist"},
      {"no windows", [](nlohmann::json& m, const fs::path&) { m.erase("windows"); },
       "lacks its window list"},
      {"unknown window",
       [](nlohmann::json& m, const fs::path&) {
         // Added behind two valid names, so it is found only if the whole list is checked.
         m["capabilities"][0]["windows"].push_back("tray");
       },
       "names a window the manifest does not declare"},
      {"no commands",
       [](nlohmann::json& m, const fs::path&) {
         // The capability is well formed and names a known window, so only the test for an empty
         // union can refuse it.
         m["capabilities"] = nlohmann::json::array(
             {{{"windows", {"main"}}, {"commands", nlohmann::json::array()}}});
       },
       "grant no command"},
      {"icon missing",
       [](nlohmann::json&, const fs::path& r) { fs::remove(r / "app/icons/icon.ico"); },
       "could not read"},
      {"icon is png",
       [](nlohmann::json&, const fs::path& r) {
         std::string ico = ico_file(16);
         // Bytes 22 and 23 are the first two of the image, where the decoder looks for the start
         // of a PNG signature.
         ico[22] = static_cast<char>(0x89);
         ico[23] = 'P';
         write(r / "app/icons/icon.ico", ico);
       },
       "stored as PNG"},
      {"icon 24-bit",
       [](nlohmann::json&, const fs::path& r) {
         write(r / "app/icons/icon.ico", ico_file(16, 24));
       },
       "not an uncompressed 32-bit bitmap"},
      {"icon 32 px first",
       [](nlohmann::json&, const fs::path& r) { write(r / "app/icons/icon.ico", ico_file(32)); },
       "must be 16 x 16"},
      {"icon cut short",
       [](nlohmann::json&, const fs::path& r) {
         // The entry still claims 40 + 1024 + 64 = 1128 bytes from offset 22, but only 300 - 22 =
         // 278 are left.
         write(r / "app/icons/icon.ico", ico_file(16).substr(0, 300));
       },
       "outside the icon file"},
      {"icon not an icon",
       [](nlohmann::json&, const fs::path& r) { write(r / "app/icons/icon.ico", "GIF89a......"); },
       "no icon directory"},
  };
  for (const auto& c : cases) {
    auto manifest = good_manifest();
    // Must run before build(), which writes the changed manifest to disk.
    c.spoil(manifest, root_);
    const auto built = build(manifest);
    EXPECT_NE(built.error.find(c.says), std::string::npos) << c.name << ": " << built.error;
    // Puts the good icon back, as a case may have removed or replaced it and the next one must
    // fail for its own reason only.
    write(root_ / "app/icons/icon.ico", ico_file(16));
  }
}

TEST_F(EmbedTables, ManifestThatIsNotJsonIsRefused) {
  // Written directly because build() dumps a JSON value and so could not produce text that breaks
  // off in the middle.
  write(root_ / "app/manifest.json", "{ \"windows\": [ ");
  const auto built = embed_assets::build_tables(root_ / "app/manifest.json");
  EXPECT_NE(built.error.find("is not a JSON object"), std::string::npos) << built.error;
}
