/*
 * Carries news of a framework's life cycle as a small value: a type, the bundle concerned, a
 * message and optionally an exception. Copying an event copies only the shared_ptr, so the copies
 * share one data object.
 */
#ifndef CPPMICROSERVICES_FRAMEWORKEVENT_H
#define CPPMICROSERVICES_FRAMEWORKEVENT_H

#include "cppmicroservices/FrameworkConfig.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>

namespace cppmicroservices {

class Bundle;
class FrameworkEventData;

/// An event of the framework's life cycle, such as the one WaitForStop returns.
class US_Framework_EXPORT FrameworkEvent {
  public:
    // Each value is a separate bit, so one mask can test for several types: FRAMEWORK_ERROR |
    // FRAMEWORK_STOPPED is 0x42. The enum is unscoped, so the mask is an integer, not a Type.
    enum Type : std::uint32_t {
        FRAMEWORK_STARTED = 0x00000001,
        FRAMEWORK_ERROR = 0x00000002,
        FRAMEWORK_WARNING = 0x00000010,
        FRAMEWORK_INFO = 0x00000020,
        FRAMEWORK_STOPPED = 0x00000040,
        FRAMEWORK_STOPPED_UPDATE = 0x00000080,
        FRAMEWORK_WAIT_TIMEDOUT = 0x00000200
    };

    /// An invalid event.
    FrameworkEvent();

    FrameworkEvent(Type type, const Bundle& bundle, const std::string& message,
                   const std::exception_ptr exception = nullptr);

    explicit operator bool() const;

    Bundle GetBundle() const;
    std::string GetMessage() const;
    std::exception_ptr GetThrowable() const;
    Type GetType() const;

  private:
    std::shared_ptr<FrameworkEventData> d;
};

// Without this overload an event type would convert to an integer and print as a number.
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, FrameworkEvent::Type eventType);
US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const FrameworkEvent& evt);
US_Framework_EXPORT bool operator==(const FrameworkEvent& rhs, const FrameworkEvent& lhs);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORKEVENT_H
