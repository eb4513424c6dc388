#pragma once

// What the handler's walk found for one path: private to the handler's sources.

#include <sys/stat.h>

#include <string>

#include "Descriptor.hpp"
#include "StaticContentHandler.hpp"

namespace connector::static_content {

enum class Found { file, missing, outside, hidden };

struct StaticContentHandler::Opened {
    Found found = Found::missing;
    Descriptor file;    // the file or directory itself
    Descriptor parent;  // the directory it was found in, unless it is the one held throughout
    int parentFd = -1;  // that directory, held here or by the handler
    struct stat info {};
    struct stat parentInfo {};  // as the walk found it
    std::string path;           // below the root, as resolved: for the type and the cache
    std::string name;           // its own name in `parent`
    bool watched = true;        // every name on the way is watched, and the file itself
    bool freshRoot = false;     // the root's path leads to another directory than at the start
};

}  // namespace connector::static_content
