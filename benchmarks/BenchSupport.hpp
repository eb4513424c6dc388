#pragma once

// What the benchmarks share: a Boost.Log core with a discarding sink (a host always has a sink),
// a started framework, and the process's heap and thread figures.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "foundation/cppmicroservices/Framework.hpp"

namespace connector::bench {

// Formats every record it is given, as a real sink would, and drops the text.
class DiscardingBackend : public boost::log::sinks::basic_formatted_sink_backend<
                              char, boost::log::sinks::concurrent_feeding> {
  public:
    void consume(const boost::log::record_view&, const string_type& text) {
        benchmark::DoNotOptimize(text.data());
    }
};

// Boost.Log's core with one discarding sink while it lives; `accept` false rejects every record
// in the core's filter.
class DiscardingCore {
  public:
    explicit DiscardingCore(bool accept = true)
        : sink_(boost::make_shared<boost::log::sinks::synchronous_sink<DiscardingBackend>>()) {
        sink_->set_formatter(
            [](const boost::log::record_view& record, boost::log::formatting_ostream& out) {
                out << record[boost::log::expressions::smessage];
            });
        if (!accept) {
            boost::log::core::get()->set_filter(
                [](const boost::log::attribute_value_set&) { return false; });
        }
        boost::log::core::get()->add_sink(sink_);
    }
    ~DiscardingCore() {
        boost::log::core::get()->remove_sink(sink_);
        boost::log::core::get()->reset_filter();
    }
    DiscardingCore(const DiscardingCore&) = delete;
    DiscardingCore& operator=(const DiscardingCore&) = delete;

  private:
    boost::shared_ptr<boost::log::sinks::synchronous_sink<DiscardingBackend>> sink_;
};

// A started framework, the process's framework while it lives.
class FrameworkScope {
  public:
    FrameworkScope()
        : framework_(std::make_shared<cppmicroservices::Framework>(
              cppmicroservices::FrameworkFactory().NewFramework())) {
        framework_->Start();
        foundation::cppmicroservices::setFramework(framework_);
    }
    ~FrameworkScope() {
        foundation::cppmicroservices::setFramework(nullptr);
        framework_->Stop();
        framework_->WaitForStop(std::chrono::milliseconds::zero());
    }
    FrameworkScope(const FrameworkScope&) = delete;
    FrameworkScope& operator=(const FrameworkScope&) = delete;

    cppmicroservices::BundleContext context() const { return framework_->GetBundleContext(); }

  private:
    std::shared_ptr<cppmicroservices::Framework> framework_;
};

// Counts the bytes that operator new hands out (less those given back) while it lives; one at
// a time. A block freed after the count has started but allocated before makes it lower.
class HeapCount {
  public:
    HeapCount();
    ~HeapCount();
    HeapCount(const HeapCount&) = delete;
    HeapCount& operator=(const HeapCount&) = delete;

    long long liveBytes() const;
};

inline std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

}  // namespace connector::bench
