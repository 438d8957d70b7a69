/*
 * Turns the attachment list of a task message into files on disk. Each entry takes the same path:
 * its text members are read with fallbacks, its source becomes a full URL, the body is fetched,
 * and the bytes are written under a folder made from the configuration's location, the task id and
 * the command id. Ids and file names from outside pass the character filter before they become
 * part of a path. A message without attachments returns before the folder is created, so it leaves
 * the disk untouched.
 */
#include "task/attachments.h"

#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "server/http_client.h"

namespace tc::task {
namespace {

// The time one attachment's download may take, whatever its size.
constexpr std::chrono::seconds kAttachmentDownloadTimeout{60};

// A bare file name such as "config.json" has an empty parent path; "." then stands for the working
// directory.
std::filesystem::path base_folder(const std::filesystem::path& config_path) {
  auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Accepts ASCII only, which is what lets the caller narrow an accepted character to one char
// without loss.
bool kept_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The test is for a value, not for content: an empty string that json_string_at returns is kept.
std::string text_member_or(const Json& entry, const char* key, std::string fallback) {
  auto text = json_string_at(entry, key);
  return text ? *text : std::move(fallback);
}

// Dots inside the text stay: "..a.txt." has begin 2 and end 6 and gives "a.txt". Text of dots
// only, or none, gives an empty string.
std::string strip_dots(std::string text) {
  std::size_t begin = text.find_first_not_of('.');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of('.');
  return text.substr(begin, end - begin + 1);
}

// `download_url` when the key is there at all, else `download_path`.
std::optional<std::string> download_source(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const char* key = entry.contains("download_url") ? "download_url" : "download_path";
  auto text = json_string_at(entry, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

[[nodiscard]] Result<std::string> download_url(const config::ConnectorConfig& config, const std::string& source) {
  // A full URL needs no server URL, so it also works for a connector that is not paired.
  if (source.starts_with("http://") || source.starts_with("https://")) return source;
  if (!config.server_url) return fail("connector attachment has relative URL but connector is not paired");
  std::string base(strip_trailing_slashes(*config.server_url));
  // Leading slashes are dropped so that exactly one joins the parts: "//files/a" is appended as
  // "/files/a".
  std::size_t first = source.find_first_not_of('/');
  return base + "/" + (first == std::string::npos ? std::string() : source.substr(first));
}

}  // namespace

std::string sanitize_attachment_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_utf8_at moves i past the whole character, so "é.txt" becomes "_.txt" with a single
    // "_".
    char32_t c = decode_utf8_at(text, i);
    out += kept_character(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<std::filesystem::path> attachment_dir(const std::filesystem::path& config_path, std::int64_t task_id,
                                             const std::string& command_id) {
  auto dir = base_folder(config_path) / "tasks" / path_from_utf8(std::to_string(task_id));
  std::string folder = sanitize_attachment_file_name(command_id);
  if (!folder.empty()) {
    // "." or ".." would climb out of the task's folder.
    if (strip_dots(folder).empty())
      return fail("connector command id '" + command_id + "' cannot name an attachment folder");
    dir /= path_from_utf8(folder);
  }
  return dir / "attachments";
}

Result<std::vector<adapters::TaskAttachment>> download_attachments(const std::filesystem::path& config_path,
                                                         const config::ConnectorConfig& config, std::int64_t task_id,
                                                         const std::string& command_id, const Json& message,
                                                         std::stop_token stop) {
  std::vector<adapters::TaskAttachment> out;
  auto list = message.is_object() ? message.find("attachments") : message.end();
  // The order of the tests matters: list is dereferenced only once it is known not to be the end.
  if (!message.is_object() || list == message.end() || !list->is_array() || list->empty()) return out;

  TC_ASSIGN(auto dir, attachment_dir(config_path, task_id, command_id));
  TC_TRY_CTX(platform::create_dirs(dir), "failed to create attachment dir " + path_text(dir));
  // The loop has no stop test of its own; a stop reaches it only through this client.
  server::HttpClient client(server::HttpClientOptions{.timeout = kAttachmentDownloadTimeout, .stop = std::move(stop)});

  for (const Json& entry : *list) {
    adapters::TaskAttachment a;
    // The order matters, since each fallback uses a member set before it: an entry with only the
    // id "7" gets "7" as filename and description.
    a.id = text_member_or(entry, "id", "att");
    a.filename = text_member_or(entry, "filename", a.id);
    a.content_type = text_member_or(entry, "content_type", "application/octet-stream");
    a.description = text_member_or(entry, "description", a.filename);

    auto source = download_source(entry);
    if (!source) return fail("attachment " + a.id + " has no download_url");
    TC_ASSIGN(std::string url, download_url(config, *source));

    server::HttpRequest request;
    request.url = url;
    TC_ASSIGN_CTX(server::HttpResponse response, client.send(request), "failed to download attachment " + a.id);
    if (!response.success())
      return fail("attachment " + a.id + " download failed with HTTP " + server::http_status_text(response.status));

    // Both halves are filtered, and the hyphen keeps the name from ever being
    // "." or "..": the file cannot land outside `dir`.
    std::string name = strip_dots(sanitize_attachment_file_name(a.filename));
    if (name.empty()) name = "attachment";
    // With id "7" and filename "../a.txt", the filter gives ".._a.txt", the leading dots go, and
    // the file is "7-_a.txt".
    auto path = dir / path_from_utf8(sanitize_attachment_file_name(a.id) + "-" + name);

    // A success status can still come with a body that broke off, so this is tested before
    // anything is written.
    if (response.body_error)
      return fail(Error(*response.body_error).context("failed to read attachment " + a.id + " response body"));
    // Data for the runtime to read, never to run: no execute bit.
    TC_TRY_CTX(platform::write_file_atomic(path, response.body, 0600), "failed to write attachment " + path_text(path));
    a.local_path = path;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tc::task
