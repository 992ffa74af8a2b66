// The per-user profile of the viewer's MFC-shaped layer: an INI file (sections
// of "key=value" lines) under the user's configuration folder, in place of
// the registry key a Windows program would use.
#ifndef VIEWER_WINDOW_AFX_PROFILE_H
#define VIEWER_WINDOW_AFX_PROFILE_H

#include <string>

// The profile file of a program: "$XDG_CONFIG_HOME/<registryKey>/<profileName>.ini",
// with "$HOME/.config" when XDG_CONFIG_HOME is unset or not absolute. Empty
// when neither variable gives a folder, or when a name is empty or holds a '/'
// or is "." or "..".
std::string AfxProfilePath(const std::string &registryKey, const std::string &profileName);

// The value of key in section (both compared without regard to case), or
// defaultValue when the file, the section or the key is missing.
std::string AfxReadProfileString(const std::string &path, const std::string &section,
                                 const std::string &key, const std::string &defaultValue);

// Sets key in section to value (a null value removes the key), keeping every
// other line. The file and its folders are created as needed (folders only
// for the user) and the new file replaces the old one in one rename, so a
// reader sees the old profile or the new one, never a part. False, with the
// file unchanged, when the path is empty, when a name is empty, when the
// section holds ']' or the key '=', when any text holds a line end or a NUL
// (it could not be read back as written), or when writing fails.
bool AfxWriteProfileString(const std::string &path, const std::string &section,
                           const std::string &key, const char *value);

#endif
