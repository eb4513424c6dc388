#pragma once

// The exports through which Declarative Services creates a bundle's components.
//
// For each component of the manifest's `scr` section, the runtime looks up the functions
// `NewInstance_<symbol>` and `DeleteInstance_<symbol>` in the bundle's library, where <symbol> is
// the component's `implementation-class` with every `::` written as `_`. One line per component,
// in any one source file of the bundle, defines both:
//
//     CONNECTOR_DS_COMPONENT(my_Greeter, my::Greeter, my::GreeterService)
//
// for the manifest entry
//
//     {"implementation-class": "my::Greeter",
//      "service": {"interfaces": ["my::GreeterService"]}}
//
// The first argument is the symbol, the second the implementation class (default-constructible;
// its Activate/Deactivate/Modified are called when it declares them), the rest the interfaces it
// is offered under, as the manifest lists them. A symbol that does not spell the class is a
// compile error, so a typo never becomes a component that silently fails to load.
//
// The bundle must be compiled with US_BUNDLE_NAME (connector_add_bundle defines it and adds the
// bundle context export). The same line builds against the project's framework and against
// CppMicroServices' own Declarative Services.

#include <cppmicroservices/GlobalConfig.h>
#include <cppmicroservices/servicecomponent/detail/ComponentInstanceImpl.hpp>

#include <cstddef>
#include <string_view>
#include <tuple>

namespace connector::bundle::detail {

// True when `symbol` is `implementation` with each "::" replaced by "_".
constexpr bool spellsComponent(std::string_view symbol, std::string_view implementation) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < implementation.size(); ++i, ++j) {
        const bool scope = implementation.substr(i, 2) == "::";
        if (j >= symbol.size() || symbol[j] != (scope ? '_' : implementation[i])) {
            return false;
        }
        i += scope ? 1 : 0;
    }
    return j == symbol.size();
}

}  // namespace connector::bundle::detail

#define CONNECTOR_DS_COMPONENT(symbol, Implementation, ...)                                     \
    static_assert(::connector::bundle::detail::spellsComponent(#symbol, #Implementation),       \
                  "CONNECTOR_DS_COMPONENT: '" #symbol "' is not '" #Implementation              \
                  "' with :: written as _");                                                    \
    extern "C" US_ABI_EXPORT ::cppmicroservices::service::component::detail::ComponentInstance* \
        NewInstance_##symbol() {                                                                \
        return new ::cppmicroservices::service::component::detail::ComponentInstanceImpl<       \
            Implementation, std::tuple<__VA_ARGS__>>();                                         \
    }                                                                                           \
    extern "C" US_ABI_EXPORT void DeleteInstance_##symbol(                                      \
        ::cppmicroservices::service::component::detail::ComponentInstance* instance) {          \
        delete instance;                                                                        \
    }                                                                                           \
    static_assert(true, "the line ends with a semicolon")
