// The model download against a server of our own on 127.0.0.1: ranges,
// resume, the size and digest checks, and every failure sentence with the
// user message the bootstrap makes of it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/file_digest.h"
#include "download/model_download.h"
#include "loopback_http_server.h"
#include "main/model_bootstrap.h"
#include "sha256_of.h"

namespace wordwhirl {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::LoopbackServer;
using testing::sha256_of;

// Small ranges keep the test file small but still split: 3 * 65536 + 1234 = 197842 bytes take
// three full ranges and a last one of 1234 bytes.
constexpr std::uint64_t kRange = 64 * 1024;

// A xorshift generator with a fixed start gives the same bytes on each run, and bytes that differ
// from place to place. A range written at the wrong offset therefore changes the digest, which a
// file of zeros would hide. The start value must not be zero, since the shifts would then yield
// zero forever.
std::string fixture_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 0x12345678u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The parent folder must already exist, and a failed write is
// not reported, so the tests create the folder first.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A test starts a server with a scripted handler, gets a matching request from request_for() and
// runs download(), which works in folder_ and collects progress and log lines in the members. Both
// lists grow over several downloads in one test. The constructor only names folder_ and does not
// create it, so a first download has to make the folders itself.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : file_(fixture_bytes(3 * kRange + 1234)) {
    // mkdtemp() writes the final name into the buffer it is given, so the pattern must be a
    // writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "wordwhirl-download-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    folder_ = root_ / "Wordwhirl" / "models";
  }
  ~DownloadTest() override {
    std::error_code ignored;
    // The overload with an error code is used so that a failed clean-up does not throw out of the
    // destructor.
    fs::remove_all(root_, ignored);
  }

  // The expected size and digest are those of file_, whatever the server's handler sends, so a
  // handler can serve wrong bytes and the download has to notice. The log callback holds `this`,
  // so the request must not outlive the fixture.
  DownloadRequest request_for(const LoopbackServer& server) {
    DownloadRequest request;
    request.source = ModelSource{server.url("/parakeet-tdt-0.6b-v3-gguf/resolve/main/model.gguf"),
                                 "model.gguf", file_.size(), sha256_of(file_), kRange};
    if (!server.ca_file().empty()) request.http.ca_file = server.ca_file();
    // One second keeps the tests with a silent server short; they end only when this limit runs
    // out.
    request.http.stall_timeout = std::chrono::seconds(1);
    request.log = [this](std::string_view line) { log_.emplace_back(line); };
    return request;
  }

  Result<fs::path> download(const DownloadRequest& request) {
    return download_model(
        folder_,
        [this](std::uint64_t got, std::uint64_t total) { progress_.emplace_back(got, total); },
        request);
  }

  fs::path final_path() const { return folder_ / "model.gguf"; }
  // Bytes collect here until the file is complete. An interrupted try leaves this file for the
  // next one to continue, and a finished download leaves only the final path.
  fs::path side_path() const { return folder_ / "model.gguf.part"; }

  const std::string file_;
  fs::path root_;
  fs::path folder_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// The handler keeps a reference to the file and not a copy, so the string must outlive the server.
// The tests pass the fixture's file_, which does.
auto serve(const std::string& file) {
  return [&file](const HttpRequest& request, std::size_t) {
    return testing::serve_range_of(file, request);
  };
}

TEST(ModelRanges, EveryRangeIsAtMostEightMebibytesAndTheLastEndsAtTheLastByte) {
  // The total is not a multiple of the range size: 57 full ranges cover 478150656 bytes and leave
  // 7274848 for a shorter 58th.
  constexpr std::uint64_t kTotal = 485425504;
  struct Case {
    // `have` is the number of bytes already stored, and both ends of a range are inclusive. A
    // range starts exactly at `have` and is not aligned to the range size, as 123456789 shows.
    // With 485425500 bytes stored only four are left, so the range ends at 485425503 and not
    // beyond the file.
    std::uint64_t have, first, last;
  } cases[] = {
      {0, 0, 8388607},
      {8388608, 8388608, 16777215},
      {57 * 8388608ull, 478150656, 485425503},  // the 58th range
      {123456789, 123456789, 123456789 + 8388607},
      {485425500, 485425500, 485425503},
  };
  for (const auto& c : cases) {
    const ByteRange range = next_range(c.have, kModelRangeSize, kTotal);
    EXPECT_EQ(range.first, c.first) << c.have;
    EXPECT_EQ(range.last, c.last) << c.have;
  }
  std::uint64_t have = 0;
  int ranges = 0;
  while (have < kTotal) {
    // `last` is itself fetched, so the next count is one more. After the final range this equals
    // kTotal, which ends the loop.
    have = next_range(have, kModelRangeSize, kTotal).last + 1;
    ++ranges;
  }
  EXPECT_EQ(ranges, 58);
}

TEST_F(DownloadTest, AFreshDownloadOverHttpsFetchesRangesInOrderAndVerifiesTheFile) {
  LoopbackServer server(LoopbackServer::Scheme::Https, serve(file_));
  auto path = download(request_for(server));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, final_path());
  EXPECT_EQ(read_file(final_path()), file_);
  EXPECT_FALSE(fs::exists(side_path()));

  const auto requests = server.requests();
  // The requests carry on from each other without gap or overlap. For i = 3 the range is 196608 to
  // 197841, where the end of the file cuts it short of 262143.
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(requests[i].range);
    EXPECT_EQ(requests[i].range->first, i * kRange);
    EXPECT_EQ(requests[i].range->second,
              std::min<std::uint64_t>((i + 1) * kRange - 1, file_.size() - 1));
    EXPECT_EQ(requests[i].headers.at("user-agent"), "Wordwhirl/0.3.1");
    EXPECT_EQ(requests[i].method, "GET");
  }
  ASSERT_FALSE(progress_.empty());
  // Progress starts with a report of zero bytes, before anything has arrived, and ends with the
  // full size.
  EXPECT_EQ(progress_.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{file_.size()}));
  EXPECT_EQ(progress_.back(),
            std::make_pair(std::uint64_t{file_.size()}, std::uint64_t{file_.size()}));
  EXPECT_EQ(log_.back(), "[download] verified " + final_path().string());
}

TEST_F(DownloadTest, AConnectionDroppedMidRangeKeepsThePartAndTheRetryResumesToTheRightDigest) {
  // The first range arrives whole and the second breaks off after 5000 bytes, so the break is at
  // 65536 + 5000 = 70536.
  const std::size_t dropped_at = kRange + 5000;
  LoopbackServer dropping(LoopbackServer::Scheme::Https,
                          [this](const HttpRequest& request, std::size_t index) {
                            HttpReply reply = testing::serve_range_of(file_, request);
                            // The index counts requests from zero, so this cuts the second answer.
                            if (index == 1) reply.drop_after = 5000;
                            return reply;
                          });
  auto first = download(request_for(dropping));
  ASSERT_FALSE(first.ok());
  // Only the start and the end are compared, because the reason in the brackets comes from the
  // transport and its wording is not fixed here.
  EXPECT_TRUE(first.error().starts_with("the model download was interrupted at " +
                                        std::to_string(dropped_at) + " of " +
                                        std::to_string(file_.size()) + " bytes ("))
      << first.error();
  EXPECT_TRUE(first.error().ends_with("); Retry continues from there"));
  EXPECT_EQ(plain_engine_error(first.error()),
            "The speech model download stopped. Press Retry in the Wordwhirl window to continue "
            "where it left off.");
  // The 5000 bytes of the broken range are kept as well, not just the ranges that were completed.
  EXPECT_EQ(read_file(side_path()), file_.substr(0, dropped_at));

  // The retry talks to a second server at another address, so it can continue only from the side
  // file and not from anything tied to the first connection.
  LoopbackServer honest(LoopbackServer::Scheme::Https, serve(file_));
  // Without this, front() below would be a line from the first try.
  log_.clear();
  auto second = download(request_for(honest));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(file_sha256_hex(final_path()).value(), sha256_of(file_));
  EXPECT_EQ(log_.front(), "[download] resuming at " + std::to_string(dropped_at) + " of " +
                              std::to_string(file_.size()));
  const auto requests = honest.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().range->first, dropped_at);
  // The resumed range has full length from the break, 70536 to 136071, and does not stop at the
  // old range border at 131071.
  EXPECT_EQ(requests.front().range->second, dropped_at + kRange - 1);
}

// How the server answers, what the side file holds before and after, and
// the failure with the message the user sees.
struct FailureCase {
  const char* name;
  // The file is passed in because the handlers in the table capture nothing; they are written
  // where file_ is not captured.
  std::function<HttpReply(const std::string& file, const HttpRequest&, std::size_t)> script;
  std::size_t side_bytes_before;
  const char* failure_start;
  const char* user_message;
  // Zero and none differ: zero means an empty side file is still there, none means it was deleted.
  std::optional<std::size_t> side_bytes_after;  // none: no side file left
};

TEST_F(DownloadTest, EveryServerFailureGivesItsSentenceAndItsUserMessage) {
  // The two messages go with what happens to the stored bytes. After "stopped" the side file stays
  // and a retry continues it; after "damaged" these cases expect it to be gone.
  const char* stopped =
      "The speech model download stopped. Press Retry in the Wordwhirl window to continue where it "
      "left off.";
  const char* damaged =
      "The speech model download was damaged. Press Retry in the Wordwhirl window to download it "
      "again.";
  const std::vector<FailureCase> cases = {
      {"not found",
       [](const std::string&, const HttpRequest&, std::size_t) {
         // The body of an error answer must not end up in the model, so the side file stays at
         // zero bytes although "gone" was sent.
         return HttpReply{404, {}, "gone"};
       },
       0, "the model download failed: the server answered HTTP 404", stopped, 0},
      {"206 with an empty body",
       [](const std::string&, const HttpRequest& request, std::size_t) {
         // The answer names the right start but brings nothing. The try has to end here, since
         // asking for the same range again would make no progress.
         HttpReply reply{206, {}, ""};
         reply.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(request.range->first) + "-*/*");
         return reply;
       },
       1000, "the model download was interrupted at 1000 of ", stopped, 1000},
      {"a 200 with a body longer than the file",
       [](const std::string& file, const HttpRequest&, std::size_t) {
         // The surplus is only five bytes, 197847 against 197842, so a whole answer is held to the
         // exact size.
         return HttpReply{200, {}, file + "extra"};
       },
       0,
       "the model download was damaged: the server sent more than the file's 197842 bytes; Retry "
       "downloads it again from the start",
       damaged, std::nullopt},
      {"ranges that each bring 1000 bytes more than asked",
       [](const std::string& file, const HttpRequest& request, std::size_t) {
         // The right bytes come first and the surplus follows, so the length is wrong but the
         // start is not.
         HttpReply reply = testing::serve_range_of(file, request);
         reply.body += std::string(1000, 'x');
         return reply;
       },
       1000, "the model download was damaged: the server sent ", damaged, std::nullopt},
      {"the wrong content",
       [](const std::string& file, const HttpRequest& request, std::size_t) {
         std::string wrong = file;
         // Flipping one bit leaves the size and the ranges correct, so nothing but the digest can
         // reveal the damage.
         wrong[7] = static_cast<char>(wrong[7] ^ 1);
         return testing::serve_range_of(wrong, request);
       },
       0, "the downloaded model failed its checksum (got ", damaged, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The side file that an earlier row leaves behind would otherwise change where this row
    // starts.
    fs::remove_all(folder_, ignored);
    fs::create_directories(folder_);
    // The stored bytes are a true beginning of the file, so the failure can only come from the
    // server's answer.
    if (c.side_bytes_before > 0) write_file(side_path(), file_.substr(0, c.side_bytes_before));
    // The handler refers to this row's case. The server is destroyed at the end of the pass,
    // before that reference ends.
    LoopbackServer server(LoopbackServer::Scheme::Http,
                          [&](const HttpRequest& request, std::size_t index) {
                            return c.script(file_, request, index);
                          });
    auto result = download(request_for(server));
    ASSERT_FALSE(result.ok());
    // The sentences are compared from the start only, since some go on with byte counts, a digest
    // or other details.
    EXPECT_TRUE(result.error().starts_with(c.failure_start)) << result.error();
    EXPECT_EQ(plain_engine_error(result.error()), c.user_message) << result.error();
    EXPECT_FALSE(fs::exists(final_path()));
    if (c.side_bytes_after) {
      EXPECT_EQ(fs::file_size(side_path()), *c.side_bytes_after);
    } else {
      EXPECT_FALSE(fs::exists(side_path()));
    }
  }
}

TEST_F(DownloadTest, NoServerOrASilentOneIsReportedAsOfflineAndAfterSomeBytesAsInterrupted) {
  const char* offline =
      "Couldn't download the speech model. Check your internet connection, then press Retry in the "
      "Wordwhirl window.";
  // The server takes the request but sends no answer, so the download ends through the stall
  // timeout.
  LoopbackServer silent(LoopbackServer::Scheme::Http, [](const HttpRequest&, std::size_t) {
    HttpReply reply;
    reply.stall = true;
    return reply;
  });
  // A copy of a valid request in which only the address changes, to a port where nothing listens,
  // so the connection is refused at once.
  DownloadRequest refused = request_for(silent);
  refused.source.url =
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/model.gguf";
  // The same silent server gives two different sentences. With no stored bytes the user is told to
  // check the connection; with 4096 stored the download counts as interrupted and can be
  // continued.
  struct Case {
    const char* name;
    DownloadRequest request;
    std::size_t side_bytes;
    const char* failure_start;
    const char* message;
  } cases[] = {
      {"nothing listens", refused, 0,
       "could not reach the model download (are you offline?): ", offline},
      {"the server never answers", request_for(silent), 0,
       "could not reach the model download (are you offline?): ", offline},
      {"the server never answers a resumed download", request_for(silent), 4096,
       "the model download was interrupted at 4096 of ",
       "The speech model download stopped. Press Retry in the Wordwhirl window to continue where "
       "it left off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder_);
    std::error_code ignored;
    // The row before leaves a side file, and its size decides which sentence is expected.
    fs::remove(side_path(), ignored);
    if (c.side_bytes > 0) write_file(side_path(), file_.substr(0, c.side_bytes));
    auto result = download(c.request);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(c.failure_start)) << result.error();
    EXPECT_EQ(plain_engine_error(result.error()), c.message);
    // file_size() throws for a missing file, so the rows with zero bytes also require that an
    // empty side file exists.
    EXPECT_EQ(fs::file_size(side_path()), c.side_bytes);
  }
}

TEST_F(DownloadTest, AnUntrustedCertificateIsRefused) {
  LoopbackServer server(LoopbackServer::Scheme::Https, serve(file_));
  DownloadRequest request = request_for(server);
  // Without the server's own CA file the client falls back on the system's certificates, which do
  // not vouch for this server. The other HTTPS tests work only because request_for() sets that
  // file.
  request.http.ca_file.reset();
  auto result = download(request);
  ASSERT_FALSE(result.ok());
  // A refused certificate must not be reported as being offline: the server was reached, and
  // checking the connection would not help the user.
  EXPECT_TRUE(result.error().starts_with("the model download failed: ")) << result.error();
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(DownloadTest, LocalFileFailuresGiveTheSaveMessage) {
  const char* disk =
      "Couldn't save the speech model on this computer. Free up about 500 MB, then press Retry in "
      "the Wordwhirl window.";
  LoopbackServer server(LoopbackServer::Scheme::Http, serve(file_));

  // The models folder cannot be made under a plain file.
  write_file(root_ / "blocker", "x");
  // The progress callback is left empty here, so the download must also work without one.
  auto blocked = download_model(root_ / "blocker" / "models", {}, request_for(server));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("could not create " +
                                          (root_ / "blocker" / "models").string() + ": "));
  EXPECT_EQ(plain_engine_error(blocked.error()), disk);

  // A side file that is a folder cannot be opened for writing.
  fs::create_directories(side_path());
  auto unwritable = download(request_for(server));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_TRUE(unwritable.error().starts_with("could not write " + side_path().string() + ": "));
  EXPECT_EQ(plain_engine_error(unwritable.error()), disk);
  // The folder has to go before the link below can take its name. This call removes only an empty
  // folder, so it also relies on the failed try having put nothing inside.
  fs::remove(side_path());

  // Writes into a full disk.
  fs::create_symlink("/dev/full", side_path());
  // On Linux /dev/full can be opened but fails each write with "no space left", so this reaches
  // the write error and not the open error above. The closing hint about a full disk is checked
  // for this case only.
  auto full = download(request_for(server));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().starts_with("could not write " + side_path().string() + ": "))
      << full.error();
  EXPECT_TRUE(full.error().ends_with(" (is the disk full?)")) << full.error();
  EXPECT_EQ(plain_engine_error(full.error()), disk);
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(DownloadTest, ExistingFilesDecideHowMuchIsFetched) {
  LoopbackServer server(LoopbackServer::Scheme::Http, serve(file_));
  // Four requests mean the whole file from the start. The resume from 70000 leaves 127842 bytes,
  // which take two: one of 65536 and one of 62306.
  struct Case {
    const char* name;
    std::optional<std::string> final_before;
    std::optional<std::string> side_before;
    std::size_t requests;
    std::uint64_t first_request_from;
  } cases[] = {
      {"a final file of the right size is returned unchecked", std::string(file_.size(), 'x'),
       std::nullopt, 0, 0},
      {"a final file of the wrong size is fetched again", std::string("short"), std::nullopt, 4, 0},
      {"a whole side file needs no request", std::nullopt, file_, 0, 0},
      {"a side file larger than the model starts from zero", std::nullopt, file_ + "tail", 4, 0},
      {"a partial side file resumes where it ends", std::nullopt, file_.substr(0, 70000), 2, 70000},
  };
  // One server serves all the rows and its request list keeps growing, so each row looks only at
  // what came after this count.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::create_directories(folder_);
    if (c.final_before) write_file(final_path(), *c.final_before);
    if (c.side_before) write_file(side_path(), *c.side_before);
    auto result = download(request_for(server));
    ASSERT_TRUE(result.ok()) << result.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size() - seen, c.requests);
    // A row without requests has no entry at `seen`, so reading it would go past the end of the
    // list.
    if (c.requests > 0) {
      EXPECT_EQ(requests[seen].range->first, c.first_request_from);
    }
    seen = requests.size();
    // In the first row the final file consists of 'x' and has only the right size. It must come
    // back unchanged, which shows that a file already in place is judged by size and not by
    // digest.
    const std::string expected = c.final_before && c.requests == 0 ? *c.final_before : file_;
    EXPECT_EQ(read_file(final_path()), expected);
  }
}

TEST_F(DownloadTest, AWholeAnswerToARangeStartsTheFileAgain) {
  std::error_code ignored;
  fs::create_directories(folder_);
  write_file(side_path(), std::string(5000, 'j'));  // junk the answer must replace
  // The request asks for bytes from 5000 on, but the handler ignores that and sends the whole file
  // with status 200. Appending it would give 202842 bytes, so the junk has to be dropped first.
  LoopbackServer server(LoopbackServer::Scheme::Http, [this](const HttpRequest&, std::size_t) {
    return HttpReply{200, {}, file_};
  });
  auto result = download(request_for(server));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(final_path()), file_);
  // The whole answer covers everything, so no further range is asked for.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A partial answer for the wrong bytes (here always the first range, as a
// broken cache might send) or one that does not say which bytes it holds.
HttpReply wrong_part(const std::string& file, const HttpRequest& request, bool say_where) {
  // A request without a range gets the true file. That is the way out which lets the retry succeed
  // against the same server.
  if (!request.range) return HttpReply{200, {}, file};
  HttpReply reply{206, {}, file.substr(0, kRange)};
  if (say_where)
    reply.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(kRange - 1) + "/*");
  return reply;
}

TEST_F(DownloadTest,
       APartialAnswerThatDoesNotContinueTheFileEndsTheTryAndTheRetryAsksForTheWholeFile) {
  const char* damaged =
      "The speech model download was damaged. Press Retry in the Wordwhirl window to download it "
      "again.";
  struct Case {
    const char* name;
    bool say_where;
    std::size_t side_bytes_before;
    // Starting from nothing, the first answer happens to fit, and the second request, from 65536,
    // gets byte 0 again: two requests. After 70000 stored bytes the very first answer is already
    // wrong.
    std::size_t requests;  // of the first try
  } cases[] = {
      // The first range is right; the second answer brings it again.
      {"a range that starts elsewhere", true, 0, 2},
      {"a range that starts elsewhere, after a resume", true, 70000, 1},
      {"no Content-Range", false, 70000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::create_directories(folder_);
    if (c.side_bytes_before > 0) write_file(side_path(), file_.substr(0, c.side_bytes_before));
    LoopbackServer server(LoopbackServer::Scheme::Http,
                          [&](const HttpRequest& request, std::size_t) {
                            return wrong_part(file_, request, c.say_where);
                          });
    auto first = download(request_for(server));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(
        first.error(),
        "the server sent the wrong part of the file; Retry downloads it again from the start");
    EXPECT_EQ(plain_engine_error(first.error()), damaged);
    EXPECT_EQ(server.requests().size(), c.requests) << "the try went on after the wrong part";
    // The stored bytes are given up along with the wrong part, although in these rows they were
    // correct: the try cannot tell which of the two to believe.
    EXPECT_EQ(fs::file_size(side_path()), 0u)
        << "the wrong part, or the bytes before it, were kept";

    auto retry = download(request_for(server));
    ASSERT_TRUE(retry.ok()) << retry.error();
    EXPECT_EQ(read_file(final_path()), file_);
    ASSERT_EQ(server.requests().size(), c.requests + 1);
    // A fresh download normally asks for ranges, so a request without one shows that the retry
    // took another way. Asking this server for a range would bring the same wrong part again.
    EXPECT_FALSE(server.requests().back().range) << "the retry asked for a part again";
  }
}

TEST_F(DownloadTest, AServerThatIgnoresRangesAndEndsTheFileEarlyStopsTheTry) {
  // Every request gets the same first 70,000 bytes as a whole answer.
  LoopbackServer server(LoopbackServer::Scheme::Http, [this](const HttpRequest&, std::size_t) {
    HttpReply reply{200, {}, file_.substr(0, 70000)};
    // With no length announced, the early end looks like a normal end of the answer, and only the
    // known file size shows that bytes are missing.
    reply.announce_length = false;
    return reply;
  });
  auto result = download(request_for(server));
  ASSERT_FALSE(result.ok());
  // The count is 70000 and not a multiple of it, so the repeated answers replaced each other and
  // were not appended.
  EXPECT_EQ(result.error(), "the model download was interrupted at 70000 of " +
                                std::to_string(file_.size()) +
                                " bytes (the server ignores the requested range and ended the file "
                                "early); Retry continues from there");
  // The first answer, one start again, and the answer that shows it repeats.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(read_file(side_path()), file_.substr(0, 70000));
}

TEST_F(DownloadTest, ARedirectIsFollowedWithTheRangeKept) {
  LoopbackServer server(LoopbackServer::Scheme::Https,
                        [this](const HttpRequest& request, std::size_t) {
                          // Any other path is sent on to the mirror, so a request that is not
                          // redirected is one that already goes there.
                          if (request.target != "/mirror/model.gguf") {
                            HttpReply moved{302, {}, ""};
                            moved.headers.emplace_back("Location", "/mirror/model.gguf");
                            return moved;
                          }
                          return testing::serve_range_of(file_, request);
                        });
  auto result = download(request_for(server));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(final_path()), file_);
  const auto requests = server.requests();
  // Each of the four ranges goes to the original address first and is redirected anew, which makes
  // eight requests; the mirror's address is not remembered between ranges.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[1].target, "/mirror/model.gguf");
  // If the range were lost on the way, the mirror could not know which part to send.
  EXPECT_EQ(requests[1].range, requests[0].range);
  EXPECT_EQ(requests[1].headers.at("user-agent"), "Wordwhirl/0.3.1");
}

TEST_F(DownloadTest, TheSystemProxySettingIsUsed) {
  LoopbackServer proxy(LoopbackServer::Scheme::Http, serve(file_));
  DownloadRequest request = request_for(proxy);
  // Only the proxy can reach this address.
  request.source.url =
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/model.gguf";
  // The value is copied into a string because the pointer from getenv() may no longer hold once
  // the environment is changed.
  const char* upper_no_proxy = ::getenv("NO_PROXY");
  const std::optional<std::string> saved_upper_no_proxy =
      upper_no_proxy ? std::optional<std::string>(upper_no_proxy) : std::nullopt;
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // The environment must be set up before this call and is put in order right after it, ahead of
  // the first ASSERT: a failed ASSERT leaves the test at once and would carry the proxy into later
  // tests.
  auto result = download(request);
  ::unsetenv("http_proxy");
  ::setenv("no_proxy", "127.0.0.1", 1);
  if (saved_upper_no_proxy) ::setenv("NO_PROXY", saved_upper_no_proxy->c_str(), 1);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(final_path()), file_);
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  // A client that speaks to an HTTP proxy sends the full address as the request target, not just
  // the path, so this proves that the request was meant for the proxy.
  EXPECT_EQ(requests.front().target, request.source.url);
}

TEST(FileDigest, DigestsAFileAndNamesAMissingOne) {
  std::string pattern = (fs::temp_directory_path() / "wordwhirl-digest-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  // The 17 bytes beyond 3 MiB make the last piece a short one, so a digest that took in a whole
  // buffer at the end would be wrong.
  const std::string bytes = fixture_bytes(3 * 1024 * 1024 + 17);  // more than one read piece
  write_file(folder / "f", bytes);
  write_file(folder / "empty", "");
  EXPECT_EQ(file_sha256_hex(folder / "f").value(), sha256_of(bytes));
  // This is the well-known SHA-256 of empty input, written out so that the check does not lean on
  // the test's own helper. An empty file is a valid input and not an error.
  EXPECT_EQ(file_sha256_hex(folder / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = file_sha256_hex(folder / "missing");
  ASSERT_FALSE(missing.ok());
  // The error carries both the path and the system's reason, so a missing file cannot be mistaken
  // for an empty one.
  EXPECT_EQ(missing.error(),
            "open " + (folder / "missing").string() + ": No such file or directory");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace wordwhirl
