// DeepSeek-TUI discovery walks the places in order (the configured command,
// DEEPSEEK_TUI_BIN, beside the connector, the search folders, the
// installers' folders, the development roots) and, within each, every name
// before the next, today's before the old ones. Nothing is started: a file
// counts when it is a program, or when it is one of the wrappers that
// installs put in front of the real program, which is then taken instead.
// npm's Node wrapper passes the streams on, but on Windows it is reached
// only through a .cmd shim, and cmd.exe cannot carry a prompt's line breaks;
// the installers' codewhale.bat ignores its arguments and opens a terminal.
#include "runtime/discovery/deepseek_discovery.h"

#include "build_config.h"
#include "common/text.h"
#include "platform/known_folders.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/settings.h"
#include "runtime/discovery/system.h"

namespace tc::discovery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDeepseekNames[] = {"codewhale", "codewhale-tui", "codew", "deepseek-tui", "deepseek"};

constexpr const char* kInstallCommand = "`npm i -g codewhale`";

// npm's package folder, whose "downloads" holds the real program.
bool is_npm_package_bin(const fs::path& dir) {
  return dir.filename() == "bin" && dir.parent_path().filename() == "codewhale" &&
         dir.parent_path().parent_path().filename() == "node_modules";
}

// The real program below an npm package's bin folder: under the name it was
// found by, else codewhale (codew is a copy of it).
std::optional<fs::path> npm_download(InstallLayout layout, const fs::path& package_bin, const std::string& name) {
  const std::string ext = layout == InstallLayout::Windows ? ".exe" : "";
  for (const std::string& n : {name, std::string("codewhale")})
    if (fs::path p = package_bin / "downloads" / path_from_utf8(n + ext); is_program(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> linux_program(const fs::path& file) {
  if (!is_program(file)) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (!ec && target.extension() == ".js" && is_npm_package_bin(target.parent_path())) {
    const fs::path& name = file.extension() == ".js" ? file.stem() : file.filename();
    if (auto real = npm_download(InstallLayout::Linux, target.parent_path(), path_text(name))) return real;
  }
  // The wrapper alone still runs the program on Linux.
  return file;
}

std::optional<fs::path> windows_program(const fs::path& file) {
  const std::string ext = ascii_lower(path_text(file.extension()));
  if (ext == ".exe") return is_program(file) ? std::optional(file) : std::nullopt;
  if (!(ext.empty() || ext == ".cmd" || ext == ".bat" || ext == ".ps1") || !is_program(file)) return std::nullopt;
  const fs::path dir = file.parent_path();
  const std::string stem = path_text(file.stem());
  if (auto real = npm_download(InstallLayout::Windows, dir / "node_modules" / "codewhale" / "bin", stem)) return real;
  if (fs::path beside = dir / path_from_utf8(stem + ".exe"); is_program(beside)) return beside;
  return std::nullopt;
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out;
}

// A batch file found where a program was configured: cmd.exe would read the
// prompt as commands, so it is refused with the program to name instead.
[[nodiscard]] Result<void> refuse_batch_file(InstallLayout layout, const fs::path& file) {
  const std::string ext = ascii_lower(path_text(file.extension()));
  if (layout != InstallLayout::Windows || (ext != ".cmd" && ext != ".bat") || !is_program(file)) return {};
  const std::string exe = path_text(file.stem()) + ".exe";
  return fail("configured DeepSeek-TUI command " + path_text(file) +
              " is a batch file, which cannot carry the prompt to the runtime, and no " + exe +
              " is beside it: set the runtime command to the program itself, " + exe +
              " (npm puts it in node_modules\\codewhale\\bin\\downloads below the folder of its shim)");
}

std::optional<std::string> trimmed_command(const std::optional<std::string>& command) {
  if (!command || is_blank(*command)) return std::nullopt;
  return std::string(trim_unicode(*command));
}

std::string joined(const std::vector<std::string>& items, const char* last_sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += i + 1 == items.size() ? last_sep : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::span<const char* const> deepseek_names() { return kDeepseekNames; }

std::vector<std::string> deepseek_files(InstallLayout layout, std::string_view name) {
  if (layout == InstallLayout::Linux) return {std::string(name)};
  return {std::string(name) + ".exe", std::string(name) + ".cmd"};
}

std::optional<fs::path> deepseek_program(InstallLayout layout, const fs::path& file) {
  if (file.empty()) return std::nullopt;
  return layout == InstallLayout::Windows ? windows_program(file) : linux_program(file);
}

std::string deepseek_search_text(InstallLayout layout) {
  std::vector<std::string> names(kDeepseekNames, kDeepseekNames + std::size(kDeepseekNames));
  std::string text = "Looked for " + joined(names, " and ") + " beside the connector, on PATH";
  if (layout == InstallLayout::Windows) text += ", in the Path stored for the user and the machine";
  return text + " and in " + joined(deepseek_install_folder_labels(layout), " and ") + ".";
}

Result<fs::path> discover_deepseek_tui(const config::ConnectorConfig& config) {
  return discover_deepseek_tui_with(config, current_executable_path());
}

Result<fs::path> discover_deepseek_tui_with(const config::ConnectorConfig& config, const Result<fs::path>& current_exe) {
  const InstallLayout layout = sys::install_layout();
  auto in = [&](const fs::path& folder, std::string_view name) -> std::optional<fs::path> {
    for (const auto& file : deepseek_files(layout, name))
      if (auto p = deepseek_program(layout, folder / path_from_utf8(file))) return p;
    return std::nullopt;
  };
  std::optional<std::vector<fs::path>> dirs;
  auto search_dirs = [&]() -> const std::vector<fs::path>& {
    if (!dirs) dirs = search_path_dirs();
    return *dirs;
  };

  std::optional<std::string> configured_failure;
  std::string provider = effective_runtime_provider(config.runtime.provider);
  if (provider == "deepseek" || provider == kDeepseekTui) {
    if (auto c = trimmed_command(config.runtime.command)) {
      // A bare name is looked up in the search folders, never the current one.
      const fs::path given = path_from_utf8(*c);
      if (given.has_parent_path()) {
        // A relative one (stored before `runtime set` made it absolute) is
        // read here, before the run changes into the workspace.
        if (auto p = deepseek_program(layout, absolute_path(given))) return *p;
        TC_TRY(refuse_batch_file(layout, absolute_path(given)));
      } else {
        for (const auto& dir : search_dirs()) {
          auto p = given.has_extension() ? deepseek_program(layout, dir / given) : in(dir, *c);
          if (p) return *p;
        }
      }
      configured_failure = "configured DeepSeek-TUI command was not found: " + *c;
    }
  }
  if (auto bin = env_text("DEEPSEEK_TUI_BIN"); bin && path_from_utf8(*bin).is_absolute())
    if (auto p = deepseek_program(layout, path_from_utf8(*bin))) return *p;
  if (!current_exe) return fail(current_exe.error());
  const fs::path dir = current_exe->parent_path();
  for (const char* name : kDeepseekNames)
    for (const fs::path& place : {dir, dir / "runtime", dir / "bin"})
      if (auto p = in(place, name)) return *p;
  for (const char* name : kDeepseekNames)
    for (const auto& folder : search_dirs())
      if (auto p = in(folder, name)) return *p;
  const auto installed = deepseek_install_folders_for(layout, platform::user_profile_dir());
  for (const char* name : kDeepseekNames)
    for (const auto& folder : installed)
      if (auto p = in(folder, name)) return *p;
  // Development roots: set at build time, empty in release builds.
  for (const auto& root : split_windows_path_list(TC_DEEPSEEK_DEV_ROOTS)) {
    if (root.empty()) continue;
    for (const char* profile : {"debug", "release"})
      for (const char* name : kDeepseekNames)
        if (auto p = in(path_from_utf8(root) / "target" / path_from_utf8(profile), name)) return *p;
  }
  const std::string searched = deepseek_search_text(layout);
  if (configured_failure)
    return fail(*configured_failure + "; bundled runtime and PATH fallback were also unavailable. Install the runtime with " +
                kInstallCommand + ", reinstall the full connector package, clear the configured runtime command, or set "
                "DEEPSEEK_TUI_BIN. " + searched);
  return fail(std::string("Tessaryn Connector installation is incomplete: missing local AI coding runtime. Install it with ") +
              kInstallCommand + ", reinstall the full connector package, or set DEEPSEEK_TUI_BIN for development. " +
              searched);
}

}  // namespace tc::discovery
