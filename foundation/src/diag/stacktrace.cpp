// Capturing walks the stack with the unwinder only. The record form names functions through the
// dynamic symbol table; source lines come from the prebuilt libboost_stacktrace_backtrace, whose
// debug-information state (tens of megabytes, never freed) is per thread, so it runs on one thread.
#define BOOST_STACKTRACE_LINK
#include "foundation/core/diag/stacktrace.hpp"
#include "foundation/core/sync/mutex.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <ostream>
#include <thread>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

namespace foundation::core::diag {

struct stacktrace_base::frames {
    boost::stacktrace::stacktrace trace;
};

namespace {

// Set once the reader is destroyed (exit, unload): later callers get the record form.
std::atomic<bool> reader_gone{false};

// The one thread that reads debug information, started on first use.
class source_reader {
  public:
    static source_reader& instance() {
        static source_reader reader;
        return reader;
    }

    ~source_reader() {
        reader_gone.store(true);
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    std::string format(const boost::stacktrace::stacktrace& trace) {
        std::packaged_task<std::string()> task(
            [&trace] { return boost::stacktrace::to_string(trace); });
        auto result = task.get_future();
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            if (!worker_.joinable()) {
                worker_ = std::thread([this] { run(); });
            }
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

  private:
    source_reader() = default;

    void run() {
        for (;;) {
            std::packaged_task<std::string()> task;
            {
                foundation::core::sync::UniqueLock lock(mutex_);
                while (!stopping_ && queue_.empty()) {
                    wake_.wait(lock);
                }
                if (queue_.empty()) {
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar wake_;
    std::deque<std::packaged_task<std::string()>> queue_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
    std::thread worker_;
};

void append_hex(std::string& out, std::uintptr_t value) {
    char text[2 + 2 * sizeof(value) + 1];
    std::snprintf(text, sizeof(text), "0x%jx", static_cast<std::uintmax_t>(value));
    out += text;
}

void append_frame(std::string& out, std::size_t index, const void* address) {
    char head[24];
    std::snprintf(head, sizeof(head), "%2zu# ", index);
    out += head;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    // A return address may already lie past the end of its caller (a call that never returns
    // ends the function), so the byte before it is looked up.
    if (pc == 0 || dladdr(static_cast<const char*>(address) - 1, &info) == 0) {
        append_hex(out, pc);
    } else {
        if (info.dli_sname != nullptr) {
            out += boost::core::demangle(info.dli_sname);
        } else {
            append_hex(out, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
        if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            out += " in ";
            out += info.dli_fname;
        }
    }
    out += '\n';
}

}  // namespace

stacktrace_base::stacktrace_base(std::size_t skip)
    // One more frame to leave out this constructor itself.
    : frames_(
          std::make_unique<frames>(frames{boost::stacktrace::stacktrace(skip + 1, max_frames)})) {}

stacktrace_base::~stacktrace_base() = default;

stacktrace_base::stacktrace_base(const stacktrace_base& other)
    : frames_(std::make_unique<frames>(*other.frames_)) {}

stacktrace_base& stacktrace_base::operator=(const stacktrace_base& other) {
    if (this != &other) {
        frames_ = std::make_unique<frames>(*other.frames_);
    }
    return *this;
}

std::size_t stacktrace_base::size() const noexcept {
    return frames_->trace.size();
}

std::string stacktrace_base::to_string() const {
    std::string out;
    std::size_t index = 0;
    for (const auto& frame : frames_->trace) {
        append_frame(out, index++, frame.address());
    }
    return out;
}

std::string stacktrace_base::to_string_with_source_lines() const {
    if (reader_gone.load()) {
        return to_string();
    }
    return source_reader::instance().format(frames_->trace);
}

std::ostream& operator<<(std::ostream& out, const stacktrace_base& trace) {
    return out << trace.to_string();
}

namespace detail {

std::string demangle_typeid_name(const char* raw_name, bool strip_namespaces) {
    std::string name = boost::core::demangle(raw_name);
    if (!strip_namespaces) {
        return name;
    }
    // Only "::" outside template brackets belongs to the outermost name.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

}  // namespace detail

}  // namespace foundation::core::diag
