// Must not compile: the symbol does not spell the implementation class (see component_test).

#include "connector/bundle/Component.hpp"

namespace example {
struct Service {
    virtual ~Service() = default;
};
struct Widget : Service {};
}  // namespace example

CONNECTOR_DS_COMPONENT(example_Wdget, example::Widget, example::Service);
