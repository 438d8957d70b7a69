// The grammar of Windows paths as text, written once for every folder that
// reads one and tested on every system: the prefix a path starts with (a
// drive, a share, a device, or a "\\?\" one that the system passes on as it
// is), the top of a "\\?\" path, that prefix taken off for a child, and "."
// and ".." read out of such a path as Win32 reads them out of any other.
//
// Before a "\\?\" prefix and in a drive, share or device prefix "\" and "/"
// both separate; after "\\?\" only "\" does, as there the system takes the
// text as it is. "UNC" is read in any case, as the system reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tc::platform {

enum class WindowsPrefixKind {
  None,           // a relative path, or one rooted on the current drive ("\x")
  Drive,          // "C:"
  Share,          // "\\server\share"
  Device,         // "\\.\name" (or "\\?/name", which Win32 reads the same)
  Verbatim,       // "\\?\name": a volume or another object
  VerbatimDrive,  // "\\?\C:"
  VerbatimShare,  // "\\?\UNC\server\share"
};

template <class Char>
struct BasicWindowsPrefix {
  WindowsPrefixKind kind = WindowsPrefixKind::None;
  // The prefix's text, up to the separator after it: what follows is empty
  // or starts with a separator.
  std::size_t length = 0;
  std::basic_string_view<Char> first;   // the drive letter, server, device or object name
  std::basic_string_view<Char> second;  // the share
};
using WindowsPrefix = BasicWindowsPrefix<char>;

WindowsPrefix windows_prefix(std::string_view path);
BasicWindowsPrefix<wchar_t> windows_prefix(std::wstring_view path);

bool is_verbatim(WindowsPrefixKind kind);
// Whether the path starts with "\\?\".
bool is_verbatim(std::string_view path);

// Whether `path` is the top of a "\\?\" path, the drive, share or object it
// starts with, with or without separators after it.
bool is_verbatim_top(std::string_view path);

// The path as a child is given it: "\\?\UNC\" becomes "\\", "\\?\" is
// dropped, any other path is as it was.
std::string without_verbatim_prefix(std::string_view path);

// A "\\?\" path with "." and "..", and empty names, read out; ".." stops at
// the top. A final separator stays ("\\?\C:" is the volume, "\\?\C:\" its
// root folder). Any other path is as it was.
std::string verbatim_read_out(std::string_view path);
std::wstring verbatim_read_out(std::wstring_view path);

}  // namespace tc::platform
