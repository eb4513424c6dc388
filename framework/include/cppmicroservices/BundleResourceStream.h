#ifndef CPPMICROSERVICES_BUNDLERESOURCESTREAM_H
#define CPPMICROSERVICES_BUNDLERESOURCESTREAM_H

#include "cppmicroservices/detail/BundleResourceBuffer.h"

#include <fstream>
#include <istream>

namespace cppmicroservices {

class BundleResource;

/**
 * Reads a bundle resource's content as a std::istream. The content is uncompressed once, when
 * the stream is made, and held by it. An invalid resource or a folder reads as empty. Without
 * std::ios_base::binary in mode a last '\n' is left out, as CppMicroServices does: pass binary to
 * read the bytes as they are.
 */
class US_Framework_EXPORT BundleResourceStream : private detail::BundleResourceBuffer,
                                                 public std::istream {
  public:
    BundleResourceStream(const BundleResourceStream&) = delete;
    BundleResourceStream& operator=(const BundleResourceStream&) = delete;

    BundleResourceStream(const BundleResource& resource,
                         std::ios_base::openmode mode = std::ios_base::in);
};

}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLERESOURCESTREAM_H
