// One process of several that start at once with the same certificate location: prints "ready",
// waits until its standard input closes (the start signal, given to all of them together), then
// loads or makes the pair and prints the certificate it got, or "error: " and the reason.
//
//   certificate_pair_helper CERTIFICATE KEY

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include "tls/TlsIdentity.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: certificate_pair_helper CERTIFICATE KEY\n";
        return 2;
    }
    std::cout << "ready" << std::endl;
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR) {
        errno = 0;
    }
    try {
        const auto identity = connector::http::server::TlsIdentity::loadOrCreate(argv[1], argv[2]);
        std::cout << identity->certificatePem() << std::flush;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
}
