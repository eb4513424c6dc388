#ifndef CPPMICROSERVICES_BUNDLERESOURCEBUFFER_H
#define CPPMICROSERVICES_BUNDLERESOURCEBUFFER_H

#include "cppmicroservices/FrameworkExport.h"

#include <cstddef>
#include <ios>
#include <memory>
#include <streambuf>

namespace cppmicroservices {
namespace detail {

/**
 * A read-only, seekable buffer over size bytes at data, which it owns (through data's deleter).
 * Unless mode has std::ios_base::binary, a last '\n' is left out, as CppMicroServices does.
 */
class US_Framework_EXPORT BundleResourceBuffer : public std::streambuf {
  public:
    BundleResourceBuffer(const BundleResourceBuffer&) = delete;
    BundleResourceBuffer& operator=(const BundleResourceBuffer&) = delete;

    explicit BundleResourceBuffer(std::unique_ptr<void, void (*)(void*)> data, std::size_t size,
                                  std::ios_base::openmode mode);
    ~BundleResourceBuffer() override;

  private:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir way,
                     std::ios_base::openmode which = std::ios_base::in |
                                                     std::ios_base::out) override;
    pos_type seekpos(pos_type sp, std::ios_base::openmode which = std::ios_base::in |
                                                                  std::ios_base::out) override;

    std::unique_ptr<void, void (*)(void*)> data;
};

}  // namespace detail
}  // namespace cppmicroservices

#endif  // CPPMICROSERVICES_BUNDLERESOURCEBUFFER_H
