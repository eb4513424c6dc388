/*
 * Turns a colon-separated environment value into folder paths, and turns one folder into running
 * bundles. The second job takes two passes: candidate files are collected and sorted, then
 * installed and started one file at a time, so one file's bundles run before the next file is
 * installed. A failed install costs only that file, while a failed start ends the whole call with
 * an exception.
 */
#include "Plugins.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace example {

std::vector<fs::path> pluginFoldersFromEnvironment() {
    std::vector<fs::path> folders;
    const char* value = std::getenv(kPluginFoldersVariable);
    if (value == nullptr) {
        return folders;
    }
    const std::string text = value;
    // For "a::b" (size 4) the pieces are 0-1, an empty 2-2 that is dropped, and 3-4; begin then
    // becomes 5 and the loop ends.
    for (std::size_t begin = 0; begin <= text.size();) {
        auto end = text.find(':', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > begin) {
            folders.emplace_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return folders;
}

std::vector<cppmicroservices::Bundle> startPluginFolder(cppmicroservices::BundleContext& context,
                                                        const fs::path& folder, std::ostream& out) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".so" && entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    if (error) {
        throw std::runtime_error("cannot read the plug-in folder '" + folder.string() +
                                 "': " + error.message());
    }
    // Directory iteration has no specified order, so sorting keeps the start order repeatable.
    std::sort(files.begin(), files.end());
    std::vector<cppmicroservices::Bundle> started;
    for (const auto& file : files) {
        std::vector<cppmicroservices::Bundle> bundles;
        try {
            bundles = context.InstallBundles(file.string());
        } catch (const std::exception& e) {
            out << "Plug-in folder " << folder.string() << ": skipped " << file.filename().string()
                << ", which is not a bundle (" << e.what() << ")" << std::endl;
            continue;
        }
        for (auto& bundle : bundles) {
            try {
                bundle.Start();
            } catch (const std::exception& e) {
                // Bundles started earlier in this call are not stopped here; they run until the
                // framework stops.
                throw std::runtime_error("cannot start the plug-in bundle " + file.string() + ": " +
                                         e.what());
            }
            out << "Plug-in bundle " << bundle.GetSymbolicName() << " started from "
                << file.string() << std::endl;
            started.push_back(bundle);
        }
    }
    // Also reached when .so files exist but each was skipped above.
    if (started.empty()) {
        throw std::runtime_error("the plug-in folder '" + folder.string() +
                                 "' holds no bundle (a .so file built by "
                                 "connector_add_bundle)");
    }
    return started;
}

}  // namespace example
