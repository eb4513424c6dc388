#pragma once

#include <memory>

namespace cppmicroservices {
class Framework;
}

namespace foundation::cppmicroservices {

// The process's framework, as the host set it; empty when there is none.
std::shared_ptr<::cppmicroservices::Framework> getFramework();

// Sets the process's framework; an empty pointer clears it.
void setFramework(std::shared_ptr<::cppmicroservices::Framework> framework);

}  // namespace foundation::cppmicroservices
