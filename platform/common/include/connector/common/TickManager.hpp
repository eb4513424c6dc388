#pragma once

#include <memory>

namespace connector::common {

// The process-wide tick manager. The connector only ever tears it down at the end of a stop;
// it is created again on next use.
class TickManager {
  public:
    static std::shared_ptr<TickManager> instance();
    static void destructInstance();
    // How often the instance was created and destroyed in this process (diagnostics, tests).
    static unsigned long creations();
    static unsigned long destructions();

    ~TickManager();

  private:
    TickManager();
};

}  // namespace connector::common
