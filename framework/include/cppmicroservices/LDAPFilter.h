#ifndef CPPMICROSERVICES_LDAPFILTER_H
#define CPPMICROSERVICES_LDAPFILTER_H

#include "cppmicroservices/AnyMap.h"

#include <memory>
#include <ostream>
#include <string>

namespace cppmicroservices {

class Bundle;
class LDAPFilterData;
class ServiceReferenceBase;
namespace detail {
struct Access;
}

/**
 * An RFC 1960 style filter over properties: (k=v), (k=*), (k=sub*string), (k>=v), (k<=v),
 * (k~=v), (&...), (|...), (!...). Keys match case-insensitively except in MatchCase.
 */
class US_Framework_EXPORT LDAPFilter {
  public:
    /// An empty filter; ToString() gives "".
    LDAPFilter();

    /// Throws std::invalid_argument saying what is wrong and where when filter is malformed.
    explicit LDAPFilter(const std::string& filter);

    LDAPFilter(const LDAPFilter& other);
    LDAPFilter& operator=(const LDAPFilter& filter);
    ~LDAPFilter();

    explicit operator bool() const;

    bool Match(const ServiceReferenceBase& reference) const;
    bool Match(const Bundle& bundle) const;
    bool Match(const AnyMap& dictionary) const;
    bool MatchCase(const AnyMap& dictionary) const;

    /// The filter without insignificant whitespace.
    std::string ToString() const;

    bool operator==(const LDAPFilter& other) const;

  private:
    friend struct detail::Access;

    std::shared_ptr<const LDAPFilterData> d;
};

US_Framework_EXPORT std::ostream& operator<<(std::ostream& os, const LDAPFilter& filter);

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_LDAPFILTER_H
