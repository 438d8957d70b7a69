/*
 * Checks reading one file of a workspace, as text or as base64 bytes, mostly through the request
 * handler that looks up the workspace, resolves the path and builds the JSON reply. The fixture
 * offers one workspace over a temporary folder, and each test writes its files there before asking
 * for them. Text has to be valid UTF-8 and is cut at a fixed limit, while blobs take a size from
 * the request that is forced into a range. The last test calls the readers directly to show that
 * neither a huge file nor a growing one makes a read unbounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "common/crypto.h"
#include "support/workspace_helpers.h"
#include "workspace/read.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds a request that fits the fixture's workspace. Keys in extra are added last and replace the
// defaults of the same name.
Json request(const std::string& path, Json extra = Json::object()) {
  Json r = {{"type", "workspace.read"}, {"workspace_fingerprint", "sha256:ws"}, {"path", path}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

class ReadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Uses tmp, so it has to be declared after it.
  std::vector<config::WorkspaceConfig> list{test::workspace_at(tmp.path(), "ws", "sha256:ws")};
};

TEST_F(ReadTest, TextLimitIsCutAtACharacterBoundary) {
  // A file of exactly the limit is whole, and one byte more is enough to set "truncated".
  write_file(tmp.path() / "exact.txt", std::string(kServerTextReadLimit, 'a'));
  write_file(tmp.path() / "over.txt", std::string(kServerTextReadLimit + 1, 'a'));
  // "é" (two bytes) straddles the limit: the cut falls before it.
  write_file(tmp.path() / "split.txt", std::string(kServerTextReadLimit - 1, 'a') + "\xC3\xA9" + "tail");
  auto exact = workspace_read_outcome(list, request("exact.txt"));
  ASSERT_TRUE(exact) << exact.error().full();
  EXPECT_EQ(exact->at("content").get<std::string>().size(), kServerTextReadLimit);
  EXPECT_EQ(exact->at("truncated"), false);
  EXPECT_EQ(workspace_read_outcome(list, request("over.txt"))->at("truncated"), true);
  auto split = workspace_read_outcome(list, request("split.txt"));
  // The first byte of "é" would be the last one allowed and its second byte lies beyond the limit,
  // so both are dropped and the text is one byte shorter than the limit.
  EXPECT_EQ(split->at("content").get<std::string>().size(), kServerTextReadLimit - 1);
  EXPECT_EQ(split->at("truncated"), true);
  // The mode is matched by exact case: "BLOB" still gives a text reply with "content". The path is
  // echoed as it was asked for, "./" included. The 32 characters compared end just after the
  // "content" key.
  EXPECT_EQ(dump_compact(*workspace_read_outcome(list, request("./exact.txt", {{"mode", "BLOB"}}))).substr(0, 32),
            R"({"path":"./exact.txt","content":)");
}

TEST_F(ReadTest, BinaryFailsAsTextAndReadsAsBlob) {
  std::string bytes = "PNG\x89\xFF\x00\x01";
  bytes.append(3000, '\x80');
  write_file(tmp.path() / "img.PNG", bytes);
  auto text = workspace_read_outcome(list, request("img.PNG"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().plain(), "failed to read img.PNG");
  // The plain message names only the file; the reason travels as the single cause beneath it.
  EXPECT_EQ(text.error().causes().size(), 1u);
  // Invalid bytes far past the limit still make the text unreadable.
  write_file(tmp.path() / "late.txt", std::string(300000, 'a') + "\xFF");
  EXPECT_FALSE(workspace_read_outcome(list, request("late.txt")));
  // The first two bytes of a three-byte character end the file. Nothing was cut by the limit here,
  // so the stray bytes make the file invalid and are not trimmed away.
  write_file(tmp.path() / "cut.txt", std::string(10, 'a') + "\xE2\x82");  // ends inside a character
  EXPECT_FALSE(workspace_read_outcome(list, request("cut.txt")));

  auto blob = workspace_read_outcome(list, request("img.PNG", {{"mode", "blob"}}));
  ASSERT_TRUE(blob) << blob.error().full();
  // Comparing the dumped text checks the order of the keys as well as their values. The upper-case
  // extension still gives "image/png".
  EXPECT_EQ(dump_compact(*blob), dump_compact(Json{{"path", "img.PNG"},
                                                   {"content_base64", base64_encode(bytes)},
                                                   {"content_type", "image/png"},
                                                   {"size_bytes", bytes.size()},
                                                   {"truncated", false}}));
}

TEST_F(ReadTest, BlobMaxBytesClampsAndDefaults) {
  // Ten bytes more than the largest blob, so every case below leaves a part unread and reports
  // truncation.
  std::string big(kBlobMaxBytes + 10, 'z');
  write_file(tmp.path() / "big.bin", big);
  write_file(tmp.path() / "empty.bin", "");
  struct Case { Json max; std::size_t encoded; bool truncated; };
  // Small values are raised to 1024 (0 and 500), 2048 is taken as it is, and 100000000 is lowered
  // to the maximum. A negative number, a fraction, a string or null is no usable size and gives
  // the default, not an error.
  const Case cases[] = {
      {0, 1024, true},        {500, 1024, true},          {2048, 2048, true},
      {100000000, kBlobMaxBytes, true}, {-1, kBlobDefaultBytes, true}, {2.5, kBlobDefaultBytes, true},
      {"4096", kBlobDefaultBytes, true}, {nullptr, kBlobDefaultBytes, true},
  };
  for (const auto& c : cases) {
    auto r = workspace_read_outcome(list, request("big.bin", {{"mode", "blob"}, {"max_bytes", c.max}}));
    ASSERT_TRUE(r) << c.max.dump();
    auto decoded = base64_decode(r->at("content_base64").get<std::string>());
    EXPECT_EQ(decoded->size(), c.encoded) << c.max.dump();
    // The size reported is that of the file, not of the part sent, so a caller can tell how much
    // is missing.
    EXPECT_EQ(r->at("size_bytes"), big.size());
    EXPECT_EQ(r->at("truncated"), c.truncated);
  }
  auto empty = workspace_read_outcome(list, request("empty.bin", {{"mode", "blob"}}));
  EXPECT_EQ(dump_compact(*empty),
            R"({"path":"empty.bin","content_base64":"","content_type":"application/octet-stream","size_bytes":0,"truncated":false})");
  auto whole = read_workspace_blob(list[0], "big.bin", kBlobMaxBytes + 10);
  EXPECT_EQ(whole->bytes.size(), kBlobMaxBytes);  // never above the largest reply
}

TEST_F(ReadTest, RequestErrorsAndWorkspaceLookup) {
  struct Case { Json request; std::string reason; };
  // A key of the wrong type is reported as missing, just like an absent one. The last case has
  // both keys in order and fails only at the path.
  const Case cases[] = {
      {Json::parse(R"({"path":"a"})"), "workspace.read missing workspace_fingerprint"},
      {Json::parse(R"({"workspace_fingerprint":7,"path":"a"})"), "workspace.read missing workspace_fingerprint"},
      {Json::parse(R"({"workspace_fingerprint":"sha256:ws"})"), "workspace.read missing path"},
      {Json::parse(R"({"workspace_fingerprint":"sha256:ws","path":["a"]})"), "workspace.read missing path"},
      {Json::parse(R"({"workspace_fingerprint":"other","path":"a"})"), "workspace not found: other"},
      {Json::parse(R"({"workspace_fingerprint":"sha256:ws","path":"../x"})"),
       "path must stay inside authorized workspace: ../x"},
  };
  for (const auto& c : cases) {
    auto r = workspace_read_outcome(list, c.request);
    ASSERT_FALSE(r) << c.request.dump();
    EXPECT_EQ(r.error().full(), c.reason);
  }
  // An earlier entry found by its label wins over a later one found by fingerprint.
  TempDir second;
  write_file(tmp.path() / "who.txt", "first");
  write_file(second.path() / "who.txt", "second");
  // "sha256:b" is the label of the first entry and the fingerprint of the second. The list is
  // searched entry by entry, trying both names on each, so the first folder answers.
  std::vector<config::WorkspaceConfig> two = {test::workspace_at(tmp.path(), "sha256:b", "sha256:a"),
                                      test::workspace_at(second.path(), "two", "sha256:b")};
  Json r = {{"workspace_fingerprint", "sha256:b"}, {"path", "who.txt"}};
  EXPECT_EQ(workspace_read_outcome(two, r)->at("content"), "first");
}

TEST_F(ReadTest, ContentTypes) {
  struct Case { const char* name; const char* type; };
  // Only the part after the last dot counts, in any letter case, so "archive.tar.gz" is judged by
  // "gz". A leading dot starts no extension: ".gitignore" has none, while ".config.json" has
  // "json".
  const Case cases[] = {
      {"Report.PDF", "application/pdf"},       {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {".gitignore", "application/octet-stream"},
      {"notes.MD", "text/markdown; charset=utf-8"}, {"a.json", "application/json; charset=utf-8"},
      {"x.mjs", "application/octet-stream"},    {"file.", "application/octet-stream"},
      {"p.jpeg", "image/jpeg"},                 {"s.yaml", "text/plain; charset=utf-8"},
      {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".config.json", "application/json; charset=utf-8"}, {"bad.\xFF", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
  // The type follows the file a link leads to.
  write_file(tmp.path() / "real.pdf", "%PDF");
  // With an error code a refused link does not throw; the test below looks at what is really on
  // disk.
  std::error_code ec;
  fs::create_symlink("real.pdf", tmp.path() / "alias.bin", ec);
  if (!fs::is_symlink(tmp.path() / "alias.bin")) {
    EXPECT_EQ(platform::platform_name(), "windows");  // Wine makes no links
    return;
  }
  auto r = workspace_read_outcome(list, request("alias.bin", {{"mode", "blob"}}));
  EXPECT_EQ(r->at("content_type"), "application/pdf");
  EXPECT_EQ(r->at("path"), "alias.bin");
}

TEST_F(ReadTest, AHugeOrGrowingFileIsReadWithinBounds) {
  // Sparse: 2 GiB of zero bytes, which are valid text.
  {
    // Made by a write past the end: the C runtime's resize stops at 2 GiB on Windows.
    std::ofstream sparse(tmp.path() / "sparse.bin", std::ios::binary);
    // Seeks to offset 2^31 - 1 and writes one byte there, which makes the size exactly 2^31. The
    // enclosing block closes the stream before the file is read.
    sparse.seekp(static_cast<std::streamoff>((2ULL << 30) - 1));
    sparse.put('\0');
    ASSERT_TRUE(sparse.flush()) << "cannot make a 2 GiB file";
  }
  auto blob = read_workspace_blob(list[0], "sparse.bin", kBlobMinBytes);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->bytes.size(), kBlobMinBytes);
  // The full size is known although only the smallest blob was read.
  EXPECT_EQ(blob->size_bytes, 2ULL << 30);
  EXPECT_TRUE(blob->truncated);

  // A file that keeps growing while it is read: the read still ends.
  write_file(tmp.path() / "log.txt", std::string(1 << 20, 'l'));
  std::atomic<bool> stop{false};
  auto log = platform::File::open_append(tmp.path() / "log.txt");
  ASSERT_TRUE(log) << log.error().full();
  // Appends 64 KiB at a time until told to stop, so the end of the file keeps moving while the
  // main thread reads.
  std::thread writer([&] {
    std::string chunk(1 << 16, 'g');
    while (!stop) [[maybe_unused]] auto written = log->write(chunk);
  });
  auto text = read_workspace_text(list[0], "log.txt", 100);
  // The writer is stopped and joined before any assertion on the result: a failed ASSERT returns
  // at once, and destroying a thread that is still joinable ends the program.
  stop = true;
  writer.join();
  ASSERT_TRUE(text) << text.error().full();
  // Appending never alters the first MiB, so the 100 bytes are all "l" however far the writer got.
  EXPECT_EQ(text->text, std::string(100, 'l'));
  EXPECT_TRUE(text->truncated);
}

}  // namespace
}  // namespace tc::workspace
