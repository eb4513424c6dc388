#ifndef CPPMICROSERVICES_SERVICEEXCEPTION_H
#define CPPMICROSERVICES_SERVICEEXCEPTION_H

#include "cppmicroservices/FrameworkConfig.h"

#include <stdexcept>
#include <string>

namespace cppmicroservices {

// Thrown when a service cannot be registered or obtained for a reason other than bad arguments.
class US_Framework_EXPORT ServiceException : public std::runtime_error {
  public:
    enum Type {
        UNSPECIFIED = 0,
        UNREGISTERED = 1,
        FACTORY_ERROR = 2,
        FACTORY_EXCEPTION = 3,
        REMOTE = 5,
        FACTORY_RECURSION = 6
    };

    explicit ServiceException(const std::string& msg, const Type& type = UNSPECIFIED);
    ServiceException(const ServiceException&) = default;
    ServiceException& operator=(const ServiceException&) = default;
    ~ServiceException() override;

    Type GetType() const;

  private:
    Type type;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEEXCEPTION_H
