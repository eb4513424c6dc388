#ifndef CPPMICROSERVICES_FRAMEWORK_H
#define CPPMICROSERVICES_FRAMEWORK_H

#include "cppmicroservices/Bundle.h"
#include "cppmicroservices/FrameworkConfig.h"

#include <chrono>

namespace cppmicroservices {

class FrameworkEvent;

/**
 * A framework instance, itself the system bundle (id 0, symbolic name "system_bundle").
 * Start() initialises if needed and activates; Stop() returns at once while another thread
 * stops every bundle in reverse install order and unregisters all services. Destroying the
 * last handle on an active framework stops it and waits for that to finish.
 */
class US_Framework_EXPORT Framework : public Bundle {
  public:
    /// Throws std::logic_error unless b is a system bundle.
    explicit Framework(Bundle b);

    Framework(const Framework& fw);
    Framework(Framework&& fw) noexcept;
    Framework& operator=(const Framework& fw);
    Framework& operator=(Framework&& fw) noexcept;
    ~Framework() override;

    /// Gives the framework a valid context; does nothing when starting, active or stopping.
    void Init();

    /// Waits until a stop has completed (timeout zero: for ever). Returns FRAMEWORK_STOPPED, or
    /// FRAMEWORK_WAIT_TIMEDOUT when the timeout expired first.
    FrameworkEvent WaitForStop(const std::chrono::milliseconds& timeout);

  private:
    friend class FrameworkFactory;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_FRAMEWORK_H
