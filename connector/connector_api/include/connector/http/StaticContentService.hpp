#pragma once

#include <string>

namespace connector::http {

// Publishes a directory of static files under the HTTP server.
class StaticContentService {
public:
    virtual ~StaticContentService();

    virtual std::string addStaticContent(const std::string& keyword, const std::u16string& path,
                                         bool flag1, bool flag2, bool flag3, bool flag4,
                                         bool flag5) = 0;
};

}  // namespace connector::http
