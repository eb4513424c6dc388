#pragma once

// File-system path helpers over std::filesystem for 16-bit (UTF-16) paths.
//
// The application hands around paths written for Windows, so both '/' and '\' separate path
// components on every platform when a path is taken apart; paths put together use the native
// separator.

#include <filesystem>
#include <string>

namespace fl::filesystem {

// '/' on POSIX, '\' on Windows.
inline constexpr char16_t native_separator =
    static_cast<char16_t>(std::filesystem::path::preferred_separator);

// True when an entry of any kind exists at `path`. Errors (no access, invalid name) count as
// no entry; an empty path has none.
bool exists(const std::u16string& path);

// Everything before the last path component: "C:\certs\my.pem" gives "C:\certs", "/a/b" gives
// "/a", "/a" gives "/", a bare file name gives an empty path. A trailing separator ends an
// empty last component, so "a/b/" gives "a/b".
std::u16string parent_path(const std::u16string& path);

// The std::filesystem form of a 16-bit path (UTF-8 underneath on POSIX).
std::filesystem::path to_path(const std::u16string& path);

namespace detail {

// The path with its separators written the native way: on Windows '/' becomes '\'; on POSIX
// the text is left as it is, since '\' is an ordinary character there.
std::u16string make_native_form(const std::u16string& path);

// `a` and `b` joined by one native separator; no separator is added when either is empty or
// `a` already ends with one.
std::u16string concatenate_pathname(const std::u16string& a, const std::u16string& b);

}  // namespace detail

}  // namespace fl::filesystem
