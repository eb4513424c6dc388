#ifndef CPPMICROSERVICES_SERVICEINTERFACE_H
#define CPPMICROSERVICES_SERVICEINTERFACE_H

#include "cppmicroservices/GlobalConfig.h"
#include "cppmicroservices/ServiceException.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>

/**
 * The identifier of a service interface: by default the demangled name of T, such as
 * "connector::http::HttpServer". Specialise it (or use CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE)
 * for a custom identifier.
 */
template <class T>
const std::string& us_service_interface_iid();

namespace cppmicroservices {

/// A complete service object: one entry per interface identifier it is offered under.
using InterfaceMap = std::unordered_map<std::string, std::shared_ptr<void>>;
using InterfaceMapPtr = std::shared_ptr<InterfaceMap>;
using InterfaceMapConstPtr = std::shared_ptr<const InterfaceMap>;

namespace detail {

US_ABI_EXPORT std::string GetDemangledName(const std::type_info& typeInfo);

template <class T, class... List>
struct Contains : std::false_type {};
template <class T, class Head, class... Rest>
struct Contains<T, Head, Rest...>
    : std::conditional_t<std::is_same<T, Head>::value, std::true_type, Contains<T, Rest...>> {};

}  // namespace detail
}  // namespace cppmicroservices

// The names are never destroyed: a name first used late, on a server's thread, would otherwise
// be destroyed at exit before the handlers that stop those threads have run.
template <class T>
const std::string& us_service_interface_iid() {
    static const std::string& name =
        *new std::string(cppmicroservices::detail::GetDemangledName(typeid(T)));
    return name;
}

template <>
inline const std::string& us_service_interface_iid<void>() {
    static const std::string& name = *new std::string;
    return name;
}

#define CPPMICROSERVICES_DECLARE_SERVICE_INTERFACE(_service_interface_type, _service_interface_id) \
    template <>                                                                                    \
    inline const std::string& us_service_interface_iid<_service_interface_type>() {                \
        static const std::string& name = *new std::string(_service_interface_id);                  \
        return name;                                                                               \
    }

namespace cppmicroservices {

/**
 * Builds an InterfaceMap offering impl under each of Interfaces. The pointers are cast here,
 * where the static types are known, so lookups never need RTTI across libraries.
 */
template <class... Interfaces>
class MakeInterfaceMap {
  public:
    template <class Impl>
    MakeInterfaceMap(const std::shared_ptr<Impl>& impl) : map(std::make_shared<InterfaceMap>()) {
        if (!impl) {
            throw ServiceException("The service object must not be nullptr.");
        }
        (map->emplace(us_service_interface_iid<Interfaces>(),
                      std::static_pointer_cast<void>(std::static_pointer_cast<Interfaces>(impl))),
         ...);
    }

    operator InterfaceMapPtr() { return map; }
    operator InterfaceMapConstPtr() { return map; }

  private:
    InterfaceMapPtr map;
};

template <class Interface>
std::shared_ptr<Interface> ExtractInterface(const InterfaceMapConstPtr& map) {
    if (!map) {
        return nullptr;
    }
    auto iter = map->find(us_service_interface_iid<Interface>());
    return iter != map->end() ? std::static_pointer_cast<Interface>(iter->second) : nullptr;
}

/// The entry for interfaceId; an empty id gives any entry.
inline std::shared_ptr<void> ExtractInterface(const InterfaceMapConstPtr& map,
                                              const std::string& interfaceId) {
    if (!map) {
        return nullptr;
    }
    if (interfaceId.empty()) {
        return map->empty() ? nullptr : map->begin()->second;
    }
    auto iter = map->find(interfaceId);
    return iter != map->end() ? iter->second : nullptr;
}

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_SERVICEINTERFACE_H
