// Making what was written outlive a crash: the flush of a directory's names
// and the flush of a whole file system, for a caller that is about to report
// a tree or a file in place.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace util {

// Flushes the directory `dir` itself, so that names made, renamed or removed
// in it outlive a crash: "open DIR: reason" or "sync DIR: reason".
Error SyncDir(const std::string& dir);

// Flushes everything written to the file system that holds `path` (file
// data and names alike) and waits for it: "sync PATH: reason", where a
// failure to write back any file of that file system since it was last
// flushed counts. One call stands for a flush of each file of a tree, and
// costs far less: the file system writes its dirty data back in one pass
// and commits once.
Error SyncFileSystem(const std::string& path);

}  // namespace util
