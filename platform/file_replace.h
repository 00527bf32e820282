// The host's part in giving a file new content safely, which the Win32 calls
// the program makes do not cover: where a path's symbolic links lead, a
// temporary name beside the file that no other file has, the permission bits
// the replaced file hands on, and the clearing of temporaries that a killed
// save left behind.
//
// A temporary is named ".<file name>.<pid>.<serial>.cabraflux-tmp" in the
// folder of the file it replaces: hidden, never matched by "*.ini" or
// "*.bin", and telling which host process made it. The pid makes names of
// different processes differ; the serial, counted per process, those of one
// process's threads. Only CREATE_NEW makes a temporary exclusive: the name
// proposes, the create decides.
#pragma once

#include <string>

namespace platform {

// The path a replacement of `path` writes to: where its symbolic links lead
// (a link to a missing file leads to that missing name), else the path
// itself, its components found ignoring case as every file call finds them.
// Empty, with ERROR_CANT_RESOLVE_FILENAME, when the links loop.
std::wstring ReplacementTargetPath(const std::wstring& path);

// A fresh temporary name for replacing `target`, with this process's id and
// its next serial.
std::wstring NewTemporaryName(const std::wstring& target);

// Gives `file` the permission bits (rwx of owner, group and others) of
// `model`; true without a change when `model` does not exist. False with
// the last error set when either cannot be reached.
bool CopyPermissionBits(const std::wstring& model, const std::wstring& file);

// Removes the temporaries in `folder` whose process has ended: what a save
// killed part-way left. Temporaries of running processes (their saves in
// progress) stay. With `fileName`, only the temporaries of that file.
void RemoveAbandonedTemporaries(const std::wstring& folder, const std::wstring& fileName = {});

}  // namespace platform
