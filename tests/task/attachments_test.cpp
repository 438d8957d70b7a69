/*
 * Checks how a task's attachment list becomes files on disk: which characters survive in names,
 * where the folder lies, and what each kind of entry yields or fails with. The Downloads tests
 * share a fixture that joins a temporary folder, a config and a fake server. A test scripts its
 * routes first, then calls download, and compares the returned records, the files written and the
 * requests the server recorded.
 */
#include <gtest/gtest.h>

#include "support/fake_workbench.h"
#include "support/harness.h"
#include "task/attachments.h"

namespace tc {
using namespace tc::task;
namespace {

namespace fs = std::filesystem;

// Replacement goes by character, not by byte: the two CJK characters take six bytes yet give two
// underscores. Dots stay, so only the slashes of "../../etc/passwd" change.
TEST(AttachmentNames, SanitizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"shot-1_v2.PNG", "shot-1_v2.PNG"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a b\\c:d", "a_b_c_d"},
      {"\xE6\x88\xAA\xE5\x9B\xBE.png", "__.png"},  // two CJK characters
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_file_name(c.in), c.out) << c.in;
}

TEST(AttachmentNames, FolderStaysInsideTheTask) {
  fs::path cfg = "/home/u/app/config.json";
  EXPECT_EQ(attachment_dir(cfg, -7, "cmd/1").value(), fs::path("/home/u/app/tasks/-7/cmd_1/attachments"));
  // An empty id drops its folder level.
  EXPECT_EQ(attachment_dir(cfg, 7, "").value(), fs::path("/home/u/app/tasks/7/attachments"));
  EXPECT_EQ(attachment_dir("config.json", 7, "..x").value(), fs::path("./tasks/7/..x/attachments"));
  // Names of dots alone are refused, since ".." would climb out of tasks/7; "..x" above is an
  // ordinary name.
  for (const char* bad : {".", "..", "..."}) EXPECT_FALSE(attachment_dir(cfg, 7, bad)) << bad;
}

struct Downloads : ::testing::Test {
  test::TempDir dir;
  fs::path config_path = dir / "config.json";
  test::FakeWorkbench server;
  config::ConnectorConfig config;
  fs::path folder = dir / "tasks" / "12" / "cmd-1" / "attachments";

  // The extra slash makes the tests cover joining: "/files/a.png" and "x/c" must both reach their
  // routes.
  Downloads() { config.server_url = server.base_url() + "/"; }

  Result<std::vector<adapters::TaskAttachment>> download(const Json& attachments) {
    return download_attachments(config_path, config, 12, "cmd-1", Json{{"attachments", attachments}});
  }
};

// A value that is null, of the wrong type or empty counts as no attachments, not as an error, and
// the folder is not made in advance.
TEST_F(Downloads, NothingToDownloadCreatesNothing) {
  for (const Json& value : {Json(nullptr), Json::object(), Json::array(), Json("x")}) {
    auto r = download(value);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->empty());
  }
  auto none = download_attachments(config_path, config, 12, "cmd-1", Json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(fs::exists(dir / "tasks"));
}

TEST_F(Downloads, WritesEachFileUnderItsFilteredNameWithoutCredentials) {
  config.token = "device-secret";
  server.set_route("GET /files/a.png", Json{{"status", 200}, {"body", "PNGDATA"}});
  server.set_route("GET /abs/b", Json{{"status", 200}, {"body", "second"}});
  server.set_route("GET /x/c", Json{{"status", 200}, {"body", "dots"}});
  Json list = Json::array({
      Json{{"id", "a1"}, {"filename", "../../evil.sh"}, {"content_type", "image/png"}, {"download_path", "/files/a.png"}},
      Json{{"id", "b/2"}, {"download_url", server.base_url() + "/abs/b"}},
      Json{{"id", "c"}, {"filename", "..."}, {"description", ""}, {"download_url", "x/c"}},
  });
  auto r = download(list);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 3u);
  // The record keeps the filename as sent, and it also serves as the missing description. Only the
  // local name is filtered: slashes become underscores and the leading dots go, so "../../evil.sh"
  // ends as "_.._evil.sh" after "a1-".
  EXPECT_EQ((*r)[0], (adapters::TaskAttachment{"a1", "../../evil.sh", "image/png", "../../evil.sh", folder / "a1-_.._evil.sh"}));
  // With no filename the id takes its place, here on both sides of the hyphen.
  EXPECT_EQ((*r)[1], (adapters::TaskAttachment{"b/2", "b/2", "application/octet-stream", "b/2", folder / "b_2-b_2"}));
  // "..." has nothing left once its dots are stripped, so the fixed name "attachment" is used.
  EXPECT_EQ((*r)[2].local_path, folder / "c-attachment");
  // A description that is present but empty stays empty; the filename replaces only a missing one.
  EXPECT_EQ((*r)[2].description, "");
  EXPECT_EQ(test::read_file((*r)[0].local_path), "PNGDATA");
  EXPECT_EQ(test::read_file((*r)[2].local_path), "dots");
  // Only the files, nothing outside the folder, and nothing runnable.
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "tasks")) {
    if (!entry.is_regular_file()) continue;
    ++count;
    EXPECT_EQ(entry.path().parent_path(), folder);
    using fs::perms;
    EXPECT_EQ(entry.status().permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec), perms::none)
        << entry.path();
  }
  EXPECT_EQ(count, 3u);
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req["method"], "GET");
    EXPECT_FALSE(req["headers"].contains("authorization")) << req;
    // Searching the whole record also catches the token in a path or another header.
    EXPECT_EQ(dump_compact(req).find("device-secret"), std::string::npos);
  }
}

// An entry that is no object is reported under the id "att". A null download_url still wins over a
// usable download_path, and a path of blanks counts as none.
TEST_F(Downloads, FailuresTable) {
  server.set_route("GET /ok", Json{{"status", 200}, {"body", "fine"}});
  struct Case {
    Json entry;
    std::string error;
  } cases[] = {
      {Json("not an object"), "attachment att has no download_url"},
      {Json{{"id", "n"}, {"download_url", nullptr}, {"download_path", "/ok"}}, "attachment n has no download_url"},
      {Json{{"id", "s"}, {"download_path", "  \t"}}, "attachment s has no download_url"},
      {Json{{"id", "m"}, {"download_path", "/missing"}}, "attachment m download failed with HTTP 404 Not Found"},
      {Json{{"id", "t"}, {"download_path", "/teapot"}}, "attachment t download failed with HTTP 599 <unknown status code>"},
      // An upper-case scheme is a server path, which the fake does not know.
      {Json{{"id", "u"}, {"download_url", "HTTP://127.0.0.1/ok"}}, "attachment u download failed with HTTP 404 Not Found"},
  };
  server.set_route("GET /teapot", Json{{"status", 599}, {"body", ""}});
  for (const auto& c : cases) {
    // A good entry goes first in each list, so every case also shows that one failure fails the
    // whole call.
    auto r = download(Json::array({Json{{"id", "first"}, {"download_path", "ok"}}, c.entry}));
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().plain(), c.error);
    EXPECT_EQ(test::read_file(folder / "first-first"), "fine");  // the earlier file stays
  }
  // The 404 alone would not show which server was asked; the recorded path does.
  bool as_server_path = false;
  for (const auto& req : server.requests())
    as_server_path |= req["path"].get<std::string>().starts_with("/HTTP:");
  EXPECT_TRUE(as_server_path);

  // Without a server URL a relative path has nothing to be joined to.
  config.server_url.reset();
  auto unpaired = download(Json::array({Json{{"download_path", "/ok"}}}));
  EXPECT_EQ(unpaired.error().plain(), "connector attachment has relative URL but connector is not paired");

  auto refused = download(Json::array(
      {Json{{"id", "r"}, {"download_url", "http://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/x"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "failed to download attachment r");
  // The plain text names only the attachment; the reason for the failed connection is kept in the
  // causes.
  EXPECT_FALSE(refused.error().causes().empty());
}

// The route answers its two requests in turn. The local path comes from id and name alone, so the
// second body replaces the first and both records point to one file.
TEST_F(Downloads, SameIdAndNameOverwrite) {
  server.set_route("GET /v", Json::array({Json{{"body", "one"}}, Json{{"body", "two"}}}));
  auto r = download(Json::array({Json{{"id", "x"}, {"filename", "f"}, {"download_path", "/v"}},
                                 Json{{"id", "x"}, {"filename", "f"}, {"download_path", "/v"}}}));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].local_path, (*r)[1].local_path);
  EXPECT_EQ(test::read_file((*r)[0].local_path), "two");
}

TEST_F(Downloads, UnusableFolderIsReported) {
  test::write_file(dir / "tasks", "a file where the folder should be");
  auto r = download(Json::array({Json{{"download_path", "/ok"}}}));
  ASSERT_FALSE(r);
  // No route is set for "/ok", so getting this error rather than a 404 shows that the folder is
  // made before the request.
  EXPECT_EQ(r.error().plain(), "failed to create attachment dir " + folder.string());
  // The list needs an entry, because an empty one would succeed without using the folder.
  auto dots = download_attachments(config_path, config, 12, "..", Json{{"attachments", Json::array({1})}});
  EXPECT_FALSE(dots);
}

}  // namespace
}  // namespace tc
