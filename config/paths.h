// Paths of the program: its folder, absolute paths, existence, folder trees
// and file names. Paths are native: '/' separates, and a path is absolute
// when it starts with '/'.
#pragma once

#include <string>

// The program file's folder, ending with '/' (the whole path when it holds
// no '/').
std::wstring GetExeDirectory();
// The same in the ANSI code page (at most 1023 bytes before the cut).
std::string GetExeDirectoryA();

// 1 when the path names an existing file or folder, else 0. The path is
// passed by reference for the callers' sake and comes back unchanged.
int FileExists(std::wstring& path);

// Puts the program folder in front of a path that does not start with '/'
// (an empty path becomes the program folder). Always 1.
int MakeAbsolutePath(std::wstring& path);

// Creates every folder of the path up to its last '/'; what follows it (a
// file name) is not created. A path that does not start with '/' is first
// put below the current folder, in place. When a folder cannot be created
// the operator is told (on standard error in a command-line run, in a
// message box otherwise) and the result is false.
bool CreateDirectoryTree(std::wstring& path);

// The text after the last '/'; the whole path when it has none.
std::wstring GetFileNameFromPath(const std::wstring& path);
