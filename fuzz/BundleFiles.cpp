/*
 * Feeds arbitrary bytes to bundle installation inside one long-lived framework. Each call writes
 * the bytes to a file named after the process, installs from it, starts and stops the result if
 * asked, and uninstalls it, so the next call finds only the system bundle. The calls share the
 * framework and the file, so they must not overlap.
 */
#include "BundleFiles.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/FrameworkFactory.h>

#include "FuzzSupport.hpp"

namespace connector::fuzz {

namespace {

// The process id keeps fuzzers that run side by side from overwriting each other's file.
const std::string& bundleFile() {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("connector-fuzz-" + std::to_string(::getpid()) + ".bundle"))
                                        .string();
    return path;
}

void removeBundleFile() {
    std::remove(bundleFile().c_str());
}

}  // namespace

cppmicroservices::Framework& framework() {
    // Created on first use and never deleted, so no destructor runs for it at exit.
    static cppmicroservices::Framework* const fw = [] {
        auto* made =
            new cppmicroservices::Framework(cppmicroservices::FrameworkFactory().NewFramework());
        made->Start();
        // The path first, so that it is destroyed only after the file is removed.
        (void)bundleFile();
        std::atexit(removeBundleFile);
        return made;
    }();
    return *fw;
}

void installAndUninstall(const std::string& content, bool start) {
    auto context = framework().GetBundleContext();
    const std::string& path = bundleFile();
    {
        // The block closes the stream, which writes out what is still buffered, before the
        // installation opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        check(static_cast<bool>(out), "cannot write " + path);
    }
    std::vector<cppmicroservices::Bundle> bundles;
    try {
        bundles = context.InstallBundles(path);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        check(message.find(path) != std::string::npos,
              "an installation failure that does not name the file: " + message);
        // The one remaining bundle is the system bundle.
        check(context.GetBundles().size() == 1, "a failed installation left bundles behind");
        return;
    }
    check(!bundles.empty(), "an installation that installed nothing and did not throw");
    for (auto& bundle : bundles) {
        if (start) {
            try {
                bundle.Start();
                bundle.Stop();
            } catch (const std::exception&) {
                // A bundle that cannot start says so; it must not bring the framework down.
            }
        }
        // Also reached when the start failed, since the bundle is still installed then.
        bundle.Uninstall();
    }
    check(context.GetBundles().size() == 1, "uninstalled bundles are still listed");
}

}  // namespace connector::fuzz
