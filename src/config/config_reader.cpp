// Binds the configuration file onto its records: each record is read from
// the strict reader (json_reader.h) as an object of named fields or as a list
// of its values, with the reader's exact messages and positions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/json_reader.h"

namespace tc::config {
namespace {

// One row of a record's table: the key, whether it must be present, and a function that reads the
// value straight into the record. The function is a plain pointer, so the lambdas in the tables
// must not capture anything.
template <typename T>
struct Field {
  std::string_view name;
  bool required;  // an absent key is an error
  R<void> (*read)(Reader&, T&);
};

// A record given as an object of named fields or as a list of its values in
// field order (the first `list_required` values must be there).
template <typename T, std::size_t N>
R<T> read_record(Reader& r, std::string_view name, const std::array<Field<T>, N>& fields,
                 std::size_t list_required, T defaults) {
  // The first byte that is not blank selects the form and stays unread until then, so a wrong type
  // can still be described from its start.
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  // In the list form the position alone names the field, so the order of the table's rows is part
  // of the file format: moving a row changes what existing lists mean.
  if (*c == '[') {
    return compound<T>(
        r,
        [&]() -> R<T> {
          // The record starts as a copy of the defaults, so a value that is not given keeps its
          // default.
          T record = defaults;
          SeqAccess seq(r);
          for (std::size_t k = 0; k < N; ++k) {
            RD_ASSIGN(bool more, seq.next());
            if (!more) {
              // With list_required 6, a workspace list of five values fails with "invalid length
              // 5, expected struct WorkspaceConfig with 7 elements", while six values pass and the
              // last field keeps its default. Values beyond N are not read here; end_seq refuses
              // them.
              if (k < list_required)
                return custom("invalid length " + std::to_string(k) + ", expected " + std::string(name) +
                              " with " + std::to_string(N) + " elements");
              break;
            }
            RD_TRY(fields[k].read(r, record));
          }
          return record;
        },
        [&] { return r.end_seq(); });
  }
  if (*c == '{') {
    return compound<T>(
        r,
        [&]() -> R<T> {
          T record = defaults;
          // Marks the fields already read, for both the duplicate check and the missing-field
          // check.
          std::array<bool, N> seen{};
          MapAccess map(r);
          while (true) {
            RD_ASSIGN(auto key, map.next_key());
            if (!key) break;
            auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.name == *key; });
            if (it == fields.end()) {
              // An unknown key is no error: its value is checked for syntax and dropped, so a file
              // with extra keys still loads.
              RD_TRY(r.object_colon());
              RD_TRY(r.ignore_value());
              continue;
            }
            auto k = static_cast<std::size_t>(it - fields.begin());
            // Tested before the value is read, so a second value never overwrites the first.
            if (seen[k]) return custom("duplicate field `" + std::string(it->name) + "`");
            RD_TRY(r.object_colon());
            RD_TRY(it->read(r, record));
            seen[k] = true;
          }
          // Runs once the keys have ended, since they may come in any order. The first missing
          // field in table order is the one reported.
          for (std::size_t k = 0; k < N; ++k)
            if (fields[k].required && !seen[k]) return custom("missing field `" + std::string(fields[k].name) + "`");
          return record;
        },
        [&] { return r.end_map(); });
  }
  return std::unexpected(r.invalid_type(name));
}

// Makes the read function for a plain string field. `expected` is the phrase that ends the type
// error, such as "expected path string". null is refused.
#define TC_STRING_FIELD(T, member, expected)                    \
  [](Reader& r, T& rec) -> R<void> {                            \
    RD_ASSIGN(rec.member, read_string(r, expected));            \
    return {};                                                  \
  }
// As above for an optional string: null gives an empty optional, the same as leaving the key out.
#define TC_OPTIONAL_FIELD(T, member)                            \
  [](Reader& r, T& rec) -> R<void> {                            \
    RD_ASSIGN(rec.member, read_optional_string(r));             \
    return {};                                                  \
  }

R<WorkspaceConfig> read_workspace(Reader& r) {
  static const std::array<Field<WorkspaceConfig>, 7> fields = {{
      {"label", true, TC_STRING_FIELD(WorkspaceConfig, label, "a string")},
      {"path", true, TC_STRING_FIELD(WorkspaceConfig, path, "path string")},
      {"fingerprint", true, TC_STRING_FIELD(WorkspaceConfig, fingerprint, "a string")},
      {"repo_name", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_name)},
      {"repo_remote_url", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_remote_url)},
      {"repo_branch", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_branch)},
      {"is_git_repo", false,
       [](Reader& r, WorkspaceConfig& rec) -> R<void> {
         // null is a type error here, unlike for the optional strings above.
         RD_ASSIGN(rec.is_git_repo, read_bool(r));
         return {};
       }},
  }};
  // An object needs only its three required keys, but a list needs six values, since a gap in the
  // middle cannot be expressed except by null.
  return read_record(r, "struct WorkspaceConfig", fields, 6, WorkspaceConfig{});
}

R<RuntimeConfig> read_runtime(Reader& r) {
  // No field is required, so both {} and [] give the default runtime.
  static const std::array<Field<RuntimeConfig>, 6> fields = {{
      {"provider", false, TC_STRING_FIELD(RuntimeConfig, provider, "a string")},
      {"command", false, TC_OPTIONAL_FIELD(RuntimeConfig, command)},
      {"args", false,
       [](Reader& r, RuntimeConfig& rec) -> R<void> {
         // A given list replaces the default arguments as a whole; each element must be a string.
         RD_ASSIGN(rec.args, read_list<std::string>(r, [](Reader& rr) { return read_string(rr); }));
         return {};
       }},
      {"env", false,
       [](Reader& r, RuntimeConfig& rec) -> R<void> {
         RD_ASSIGN(rec.env, read_string_map(r));
         return {};
       }},
      {"mode", false, TC_STRING_FIELD(RuntimeConfig, mode, "a string")},
      {"permission", false, TC_STRING_FIELD(RuntimeConfig, permission, "a string")},
  }};
  return read_record(r, "struct RuntimeConfig", fields, 0, default_runtime_config());
}

R<ConnectorConfig> read_connector(Reader& r) {
  // device_id and workspaces must be present, so {} fails with "missing field `device_id`". A list
  // must reach as far as workspaces, the fifth value.
  static const std::array<Field<ConnectorConfig>, 7> fields = {{
      {"server_url", false, TC_OPTIONAL_FIELD(ConnectorConfig, server_url)},
      {"device_id", true, TC_STRING_FIELD(ConnectorConfig, device_id, "a string")},
      {"device_label", false, TC_OPTIONAL_FIELD(ConnectorConfig, device_label)},
      {"token", false, TC_OPTIONAL_FIELD(ConnectorConfig, token)},
      {"workspaces", true,
       [](Reader& r, ConnectorConfig& rec) -> R<void> {
         RD_ASSIGN(rec.workspaces, read_list<WorkspaceConfig>(r, read_workspace));
         return {};
       }},
      {"runtime_model", false, TC_OPTIONAL_FIELD(ConnectorConfig, runtime_model)},
      {"runtime", false,
       [](Reader& r, ConnectorConfig& rec) -> R<void> {
         // A nested record takes either form as well, whatever the form of the outer one. null is
         // refused; leaving the key out gives the defaults.
         RD_ASSIGN(rec.runtime, read_runtime(r));
         return {};
       }},
  }};
  ConnectorConfig defaults;
  defaults.runtime = default_runtime_config();
  return read_record(r, "struct ConnectorConfig", fields, 5, defaults);
}

std::string located(const ReadError& e) {
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

// Reads one whole document: the record, then nothing but blanks. All errors of the reader become a
// message with its position here.
template <typename T>
[[nodiscard]] Result<T> read_document(std::string_view text, R<T> (*read)(Reader&)) {
  Reader r(text);
  auto value = read(r);
  // The end is checked only after a good record, so the first error in the text is the one
  // reported. Text after the record turns the good value into an error.
  if (value) {
    auto end = r.end();
    if (!end) value = std::unexpected(std::move(end).error());
  }
  if (!value) return fail(located(value.error()));
  return std::move(*value);
}

}  // namespace

Result<ConnectorConfig> deserialize_connector_config(std::string_view text) {
  return read_document<ConnectorConfig>(text, read_connector);
}
Result<WorkspaceConfig> deserialize_workspace_config(std::string_view text) {
  return read_document<WorkspaceConfig>(text, read_workspace);
}
Result<RuntimeConfig> deserialize_runtime_config(std::string_view text) {
  return read_document<RuntimeConfig>(text, read_runtime);
}

Result<void> check_json_text(std::string_view text) {
  Reader r(text);
  // Makes ignore_str validate the bytes inside strings. It must be set before the value is read.
  r.check_utf8();
  // No value is built, and nesting is tracked in a vector rather than by recursion, so deep input
  // does not use up the call stack.
  auto read = r.ignore_value();
  if (read) read = r.end();
  if (!read) return fail(located(read.error()));
  return {};
}

}  // namespace tc::config
