#ifndef CPPMICROSERVICES_LISTENERTOKEN_H
#define CPPMICROSERVICES_LISTENERTOKEN_H

#include "cppmicroservices/FrameworkExport.h"

#include <cstdint>

namespace cppmicroservices {

namespace detail {
struct Access;
}

using ListenerTokenId = std::uint64_t;

/**
 * Names one listener added to a bundle context, for BundleContext::RemoveListener. Movable,
 * not copyable; a default-constructed or moved-from token names no listener.
 */
class US_Framework_EXPORT ListenerToken {
  public:
    ListenerToken();
    ListenerToken(const ListenerToken&) = delete;
    ListenerToken& operator=(const ListenerToken&) = delete;
    ListenerToken(ListenerToken&& other) noexcept;
    ListenerToken& operator=(ListenerToken&& other) noexcept;

    explicit operator bool() const;

  private:
    friend struct detail::Access;

    explicit ListenerToken(ListenerTokenId id);
    ListenerTokenId Id() const;

    ListenerTokenId tokenId;
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_LISTENERTOKEN_H
