/*
 * Asks the shell for each folder and turns a failure or an empty path into nullopt. Only the
 * roaming folder has a fallback, the profile.
 */
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>



namespace tc::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  // The shell allocated raw and the caller must free it, so the path takes its own copy first.
  if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') out = std::filesystem::path(std::wstring(raw));
  ::CoTaskMemFree(raw);  // also on failure, and fine for null
  return out;
}

}  // namespace

std::optional<std::filesystem::path> user_profile_dir() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto dir = known_folder(FOLDERID_RoamingAppData)) return dir;
  return user_profile_dir();
}

std::optional<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace tc::platform
