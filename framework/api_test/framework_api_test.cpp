// What a bundle or host written for CppMicroServices relies on: unregistering, a stopped
// framework, install errors, service properties, lookup order and filters, service listeners,
// JSON rendering.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Zip/Compress.h>

#include <cppmicroservices/Any.h>
#include <cppmicroservices/AnyMap.h>
#include <cppmicroservices/Bundle.h>
#include <cppmicroservices/BundleContext.h>
#include <cppmicroservices/Framework.h>
#include <cppmicroservices/FrameworkEvent.h>
#include <cppmicroservices/FrameworkFactory.h>
#include <cppmicroservices/LDAPFilter.h>
#include <cppmicroservices/ServiceEvent.h>
#include <cppmicroservices/ServiceProperties.h>
#include <cppmicroservices/ServiceReference.h>
#include <cppmicroservices/ServiceRegistration.h>

#include "activator/Probe.hpp"
#include "connector/testing/FrameworkTest.hpp"

namespace apitest {
// First, Second and Third are empty interfaces that differ only in their type, so a test can
// choose under which of them, and in which order, a service is registered.
struct First {
    virtual ~First() = default;
};
struct Second {
    virtual ~Second() = default;
};
struct Third {
    virtual ~Third() = default;
};
// Implements all three, so one shared object can be registered under a single interface or under
// several at once.
struct Impl : First, Second, Third {};
}  // namespace apitest

namespace {

using namespace cppmicroservices;
namespace fs = std::filesystem;
using apitest::First;
using apitest::Impl;
using apitest::Second;
using apitest::Third;

// A plain unordered_map tells "Colour" from "COLOUR", so a caller can build properties that hold
// both. Such sets are refused when they reach the framework, not by the type.
static_assert(std::is_same_v<ServiceProperties, std::unordered_map<std::string, Any>>,
              "code passing a plain unordered_map (a component's properties) must compile");

// Adds the helpers the tests share: registering a service, reading service ids, and building
// bundle files on disk.
class FrameworkApi : public connector::testing::FrameworkTest {
  protected:
    // The object belongs to the framework alone once this returns, as no other pointer to it is
    // kept. The registration may be dropped: its destruction does not unregister the service,
    // which the tests that call add() for its effect rely on.
    ServiceRegistration<First> add(const ServiceProperties& properties = {}) {
        return context.RegisterService<First>(std::make_shared<Impl>(), properties);
    }

    // Reduces references to their ids in the order given, so expected results can be written as
    // lists of numbers. The property must hold exactly a long, or any_cast throws.
    static std::vector<long> ids(const std::vector<ServiceReferenceU>& references) {
        std::vector<long> result;
        result.reserve(references.size());
        for (const auto& reference : references) {
            result.push_back(any_cast<long>(reference.GetProperty("service.id")));
        }
        return result;
    }

    // A folder of this test's own.
    static fs::path scratch() {
        // GoogleTest returns null here when no test is running, so this may be called only from
        // within one. The folder carries the test's name without its suite, and is not emptied:
        // files of an earlier run stay until they are written again.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fs::path dir = fs::path(FRAMEWORK_API_SCRATCH) / info->name();
        fs::create_directories(dir);
        return dir;
    }

    // A library followed by a zip holding <folder>/manifest.json.
    static fs::path bundleFile(const fs::path& file, const std::string& folder,
                               const std::string& manifest) {
        // An ofstream creates no folders, so opening the file would fail for a location such as
        // "a/libtwin.so" in a fresh scratch folder.
        fs::create_directories(file.parent_path());
        std::ifstream library(FRAMEWORK_API_PLAIN_LIBRARY, std::ios::binary);
        std::ofstream out(file, std::ios::binary);
        // The library has to be readable and not empty. If this inserts no characters, it sets the
        // output's failbit, and the zip written below is dropped as well.
        out << library.rdbuf();
        // The zip is finished in memory and appended only then, so the offsets inside it count
        // from its own first byte and not from the start of the library.
        std::ostringstream zip;
        Poco::Zip::Compress compress(zip, true);
        // The trailing slash makes Poco::Path treat the name as a folder and not as a file.
        compress.addDirectory(Poco::Path(folder + "/"), Poco::DateTime());
        std::istringstream text(manifest);
        compress.addFile(text, Poco::DateTime(), Poco::Path(folder + "/manifest.json"));
        // Writes the zip's central directory, so it must come before the bytes are taken out with
        // str().
        compress.close();
        out << zip.str();
        // The output stream is flushed and closed by its destructor on return, so the caller can
        // install the file right away.
        return file;
    }
};

TEST_F(FrameworkApi, UnregisterDropsTheServiceObjectAtOnce) {
    auto object = std::make_shared<Impl>();
    // A weak pointer watches the object's lifetime without prolonging it.
    const std::weak_ptr<Impl> watch = object;
    auto registration = context.RegisterService<First>(object);
    // Gives up the test's own share, which leaves the framework as the only owner until the
    // service is fetched.
    object.reset();
    const auto reference = registration.GetReference();
    {
        // Fetching the service makes the context's bundle its one user. The inner scope then
        // decides when this last strong pointer goes away.
        const auto held = context.GetService(reference);
        ASSERT_EQ(reference.GetUsingBundles().size(), 1u);
        registration.Unregister();
        EXPECT_FALSE(reference);
        EXPECT_TRUE(reference.GetUsingBundles().empty()) << "no user once unregistered";
        EXPECT_FALSE(watch.expired()) << "the holder keeps what it got";
    }
    // The registration and the reference are both still in scope, so this shows that neither
    // handle keeps the object alive.
    EXPECT_TRUE(watch.expired());

    // Never used: gone with the unregistration, although both handles live on.
    object = std::make_shared<Impl>();
    const std::weak_ptr<Impl> unused = object;
    auto second = context.RegisterService<First>(object);
    object.reset();
    const auto secondReference = second.GetReference();
    second.Unregister();
    EXPECT_TRUE(unused.expired());
    // Unregistering is not idempotent: code that may have done it already must check the
    // registration first.
    EXPECT_THROW(second.Unregister(), std::logic_error);
}

// Collects the lines in the order they are noted. The activators reach it as a service, while the
// test reads the lines through its own pointer. It takes no lock.
class Journal final : public apitest::Journal {
  public:
    void note(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;  // activators run on the thread that starts or stops
};

TEST_F(FrameworkApi, AnActivatorStartsAndStopsItsBundleAndWhatItRegistersGoesWithIt) {
    // The journal has to be registered before the bundle starts, because the activator looks it up
    // and uses it at once, without checking that it is there.
    auto journal = std::make_shared<Journal>();
    auto journalRegistration = context.RegisterService<apitest::Journal>(journal);

    auto bundles = context.InstallBundles(FRAMEWORK_API_ACTIVATOR);
    ASSERT_EQ(bundles.size(), 1u);
    auto bundle = bundles.front();
    bundle.Start();
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_ACTIVE);
    const auto greeting = context.GetServiceReference<apitest::Greeting>();
    ASSERT_TRUE(greeting);
    // The fetched pointer is a temporary that ends with this statement, so the test no longer
    // holds the greeting when the bundle stops.
    EXPECT_EQ(context.GetService(greeting)->text(), "hello from an activator");
    bundle.Stop();
    EXPECT_EQ(bundle.GetState(), Bundle::STATE_RESOLVED);
    // The reference was taken while the service was registered, and it turns false by itself
    // without a new lookup.
    EXPECT_FALSE(greeting) << "unregistered with the bundle's stop";

    // Started again, the bundle gets a new activator.
    bundle.Start();
    EXPECT_TRUE(context.GetServiceReference<apitest::Greeting>());
    bundle.Stop();
    // Each start and each stop leaves one line, in call order. A repeated or skipped activator
    // call would show here even when the bundle's state looks right.
    EXPECT_EQ(journal->lines,
              (std::vector<std::string>{"start apitest_activator", "stop apitest_activator",
                                        "start apitest_activator", "stop apitest_activator"}));
}

TEST_F(FrameworkApi, ABundleWhoseActivatorThrowsStaysStoppedWithNothingRegistered) {
    auto journal = std::make_shared<Journal>();
    auto journalRegistration = context.RegisterService<apitest::Journal>(journal);

    auto bundles = context.InstallBundles(FRAMEWORK_API_FAILING_ACTIVATOR);
    ASSERT_EQ(bundles.size(), 1u);
    auto bundle = bundles.front();
    // A plain EXPECT_THROW would not show the message, so the exception is caught by hand.
    // ADD_FAILURE only records the failure and does not throw, so it cannot land in the handler
    // below.
    try {
        bundle.Start();
        ADD_FAILURE() << "the start did not fail";
    } catch (const std::exception& e) {
#ifdef FRAMEWORK_API_BUNDLED
        // The message has to carry both the activator's own reason and the bundle's name. Without
        // FRAMEWORK_API_BUNDLED any std::exception will do.
        EXPECT_NE(std::string(e.what()).find("refused to start"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("apitest_failing_activator"), std::string::npos)
            << e.what();
#endif
    }
    EXPECT_NE(bundle.GetState(), Bundle::STATE_ACTIVE);
    // The activator registers its greeting before it throws, so the framework must have taken that
    // service back.
    EXPECT_FALSE(context.GetServiceReference<apitest::Greeting>());
    EXPECT_EQ(journal->lines, std::vector<std::string>{"start apitest_failing_activator"})
        << "no Stop for a Start that failed";
}

TEST_F(FrameworkApi, ServiceListenersHearChangesOfMatchingServicesUntilRemoved) {
    // The listener writes to this by reference, so it has to live until the token is given back
    // below.
    std::vector<std::string> heard;
    auto token = context.AddServiceListener(
        [&](const ServiceEvent& event) {
            std::ostringstream line;
            // The line starts with the event type's printed name, such as "REGISTERED", followed
            // by the value of the service's name property.
            line << event.GetType() << " "
                 << event.GetServiceReference().GetProperty("name").ToString();
            if (event.GetType() == ServiceEvent::SERVICE_UNREGISTERING) {
                // Still usable while its unregistration is announced.
                line << (context.GetService(event.GetServiceReference<First>()) ? " usable"
                                                                                : " gone");
            }
            heard.push_back(line.str());
        },
        "(name=watched)");
    EXPECT_TRUE(token);
    auto watched = add({{"name", Any(std::string("watched"))}});
    auto other = add({{"name", Any(std::string("other"))}});
    // The name is passed again because SetProperties replaces the whole set instead of merging
    // into it. Left out, the service would no longer match the listener's filter.
    watched.SetProperties({{"name", Any(std::string("watched"))}, {"more", Any(1)}});
    watched.Unregister();
    other.Unregister();
    // The service named "other" was registered and unregistered too, and its absence from the list
    // shows the filter at work.
    EXPECT_EQ(heard, (std::vector<std::string>{"REGISTERED watched", "MODIFIED watched",
                                               "UNREGISTERING watched usable"}));

    // The token is moved into the call and is not to be used afterwards.
    context.RemoveListener(std::move(token));
    // Registers and unregisters a matching service, which would have added two lines had the
    // listener still been there.
    add({{"name", Any(std::string("watched"))}}).Unregister();
    EXPECT_EQ(heard.size(), 3u) << "a removed listener hears nothing";
    // The filter is parsed when the listener is added, so a malformed one fails here and not at
    // the first event.
    EXPECT_THROW(context.AddServiceListener([](const ServiceEvent&) {}, "(name=unclosed"),
                 std::invalid_argument);
}

TEST_F(FrameworkApi, HostServicesStayRegisteredAfterTheFrameworkStops) {
    auto registration = add({{"name", Any(std::string("host"))}});
    const auto reference = registration.GetReference();
    framework->Stop();
    // Stop may return before the framework is down. A timeout of zero means to wait without limit,
    // so the state checked next is final.
    framework->WaitForStop(std::chrono::milliseconds::zero());
    EXPECT_EQ(framework->GetState(), Bundle::STATE_RESOLVED);
    EXPECT_TRUE(registration);
    EXPECT_TRUE(reference);
    EXPECT_EQ(reference.GetProperty("name").ToString(), "host");
    // The handle still works after the stop, so a host can drop its registrations late in its
    // shutdown without handling an exception.
    EXPECT_NO_THROW(registration.Unregister());
    EXPECT_FALSE(reference);
}

TEST_F(FrameworkApi, InstallingWhatHoldsNoBundleThrowsARuntimeErrorNamingIt) {
    const fs::path dir = scratch();
    const fs::path text = dir / "notes.txt";
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(text) << "no bundle in here";
    // A library followed by a zip that has no manifest.
    const fs::path noManifest = dir / "libnomanifest.so";
    {
        // The braces around these lines close the output before the file is installed. Otherwise
        // the end of the zip might still sit in the buffer.
        std::ifstream library(FRAMEWORK_API_PLAIN_LIBRARY, std::ios::binary);
        std::ofstream out(noManifest, std::ios::binary);
        out << library.rdbuf();
        std::ostringstream zip;
        Poco::Zip::Compress compress(zip, true);
        std::istringstream readme("hello");
        compress.addFile(readme, Poco::DateTime(), Poco::Path("thing/readme.txt"));
        compress.close();
        out << zip.str();
    }
    // Each location fails one step later than the one before: nothing at the path, a folder, a
    // file that is no library, a library without a zip, and a zip without a manifest.
    const std::vector<fs::path> locations = {dir / "missing.so", dir, text,
                                             FRAMEWORK_API_PLAIN_LIBRARY, noManifest};
    // Compared after every attempt, so that a failed install cannot leave a half-installed bundle
    // behind.
    const auto before = context.GetBundles().size();
    for (const auto& location : locations) {
        try {
            context.InstallBundles(location.string());
            ADD_FAILURE() << "installed " << location;
        } catch (const std::runtime_error& e) {
            // A host that installs many files needs the location in the message to tell which one
            // failed. An exception of another type is not caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find(location.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(context.GetBundles().size(), before) << location;
    }
}

TEST_F(FrameworkApi, AManifestMustNameItsBundleAndSpellItsVersionWell) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string problem;
    };
    // A version has at most four parts, three numbers and a qualifier, so "1.0.0.a.b" has one too
    // many. It must also be a JSON string: the number 1 is refused, not converted. The last field
    // is the manifest key that the message has to mention.
    const std::vector<Case> cases = {
        {"no symbolic name", R"({"bundle.version": "1.0.0"})", "bundle.symbolic_name"},
        {"an empty symbolic name", R"({"bundle.symbolic_name": ""})", "bundle.symbolic_name"},
        {"a version of five parts",
         R"({"bundle.symbolic_name": "named", "bundle.version": "1.0.0.a.b"})", "bundle.version"},
        {"a version that is no text", R"({"bundle.symbolic_name": "named", "bundle.version": 1})",
         "bundle.version"},
    };
    const fs::path dir = scratch();
    const auto before = context.GetBundles().size();
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case a file of its own, lib1.so to lib4.so, so no case meets the
        // location of an earlier one.
        const auto file =
            bundleFile(dir / ("lib" + std::to_string(++n) + ".so"), "named", c.manifest);
        try {
            context.InstallBundles(file.string());
            ADD_FAILURE() << "installed a bundle with " << c.what;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << c.what << ": " << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << c.what << ": " << what;
        }
        EXPECT_EQ(context.GetBundles().size(), before) << c.what;
    }
}

TEST_F(FrameworkApi, ABundleIsKnownByItsLocationAndByItsSymbolicNameAndVersion) {
    const fs::path dir = scratch();
    const std::string manifest = R"({"bundle.symbolic_name": "twin", "bundle.version": "1.0.0"})";
    const auto first = bundleFile(dir / "a" / "libtwin.so", "twin", manifest);
    const auto installed = context.InstallBundles(first.string());
    ASSERT_EQ(installed.size(), 1u);
    // Refers into the list above, which therefore has to stay in scope to the end of the test.
    const auto& original = installed.front();
    enum Outcome { kSameBundle, kRefused, kAnotherBundle };
    struct Case {
        const char* what;
        fs::path location;
        Outcome outcome;
    };
    // The location is compared as text first: the very same string returns the bundle already
    // installed. With the "." segment it counts as a new location, and is then refused because
    // name and version are taken. Missing version parts count as zero, so "1.0" equals "1.0.0" and
    // is refused as well, while "2.0.0" may live beside it.
    const std::vector<Case> cases = {
        {"the same location", first, kSameBundle},
        {"another spelling of the same file", dir / "a" / "." / "libtwin.so", kRefused},
        {"a copy elsewhere", bundleFile(dir / "b" / "libtwin.so", "twin", manifest), kRefused},
        {"a copy whose version is spelled shorter",
         bundleFile(dir / "c" / "libtwin.so", "twin",
                    R"({"bundle.symbolic_name": "twin", "bundle.version": "1.0"})"),
         kRefused},
        {"another version",
         bundleFile(dir / "d" / "libtwin.so", "twin",
                    R"({"bundle.symbolic_name": "twin", "bundle.version": "2.0.0"})"),
         kAnotherBundle},
    };
    const auto before = context.GetBundles().size();
    for (const auto& c : cases) {
        try {
            auto bundles = context.InstallBundles(c.location.string());
            ASSERT_EQ(bundles.size(), 1u) << c.what;
            auto bundle = bundles.front();
            // Getting this far means that the install succeeded, which is wrong for a refused
            // case. The handler below checks the reverse.
            EXPECT_NE(c.outcome, kRefused) << c.what;
            EXPECT_EQ(bundle == original, c.outcome == kSameBundle) << c.what;
            EXPECT_EQ(bundle.GetSymbolicName(), "twin") << c.what;
            // The location is kept as it was passed in, "." segment included, and not in a
            // normalized form.
            EXPECT_EQ(bundle.GetLocation(), c.location.string()) << c.what;
            // Removes only what this case added. The original must stay, since the other cases are
            // measured against it and the count below includes it.
            if (bundle != original) {
                bundle.Uninstall();
            }
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(c.outcome, kRefused) << c.what << ": " << what;
            EXPECT_NE(what.find(c.location.string()), std::string::npos) << c.what << ": " << what;
            EXPECT_NE(what.find("same symbolic name and version"), std::string::npos)
                << c.what << ": " << what;
        }
        EXPECT_EQ(context.GetBundles().size(), before) << c.what;
    }

    // Once the first is gone, the other spelling installs a bundle of its own.
    auto gone = original;
    // Uninstalls through a copy, as the original is const. Both handles mean the same bundle, so
    // its name and version become free.
    gone.Uninstall();
    const auto respelled = (dir / "a" / "." / "libtwin.so").string();
    const auto again = context.InstallBundles(respelled);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again.front(), original);
    EXPECT_EQ(again.front().GetLocation(), respelled);
    // The roles are now reversed: the respelled location owns the name and version, so the first
    // spelling is the one refused.
    EXPECT_THROW(context.InstallBundles(first.string()), std::runtime_error);
}

TEST_F(FrameworkApi, PropertyKeysThatDifferOnlyInCaseAreRefused) {
    const std::string prefix = "Properties contain case variants of the key: ";
    struct Case {
        ServiceProperties properties;
        std::string key;  // named without regard to case
    };
    // The last case has only one key of its own. It collides with "objectclass", which the
    // framework sets on every service, so a caller cannot supply that property in any spelling.
    const std::vector<Case> cases = {
        {{{"Colour", Any(1)}, {"COLOUR", Any(2)}}, "colour"},
        {{{"size", Any(1)}, {"Size", Any(2)}, {"other", Any(3)}}, "size"},
        {{{"objectClass", Any(std::string("x"))}}, "objectclass"},
    };
    // Serves as the target of the updates, and afterwards as the witness that a refused update
    // left its old properties in place.
    auto registration = add({{"Colour", Any(std::string("red"))}});
    const auto reference = registration.GetReference();
    const auto count = context.GetServiceReferences("").size();
    for (const auto& c : cases) {
        // Runs each set through both ways in, a new registration and an update of the existing
        // one, as both have to refuse it.
        for (const bool update : {false, true}) {
            try {
                if (update) {
                    registration.SetProperties(c.properties);
                } else {
                    add(c.properties);
                }
                ADD_FAILURE() << "accepted keys like " << c.key;
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                // Fatal, because the substr() below throws if the message is shorter than the
                // prefix.
                ASSERT_EQ(what.compare(0, prefix.size(), prefix), 0) << what;
                std::string named = what.substr(prefix.size());
                // Either variant may be the one named, depending on the map's order, so the key is
                // compared in lower case. The lambda takes an unsigned char because tolower is
                // undefined for negative values.
                std::transform(named.begin(), named.end(), named.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
                EXPECT_EQ(named, c.key) << what;
            }
        }
    }
    // Nothing changed: no new service, the old properties.
    EXPECT_EQ(context.GetServiceReferences("").size(), count);
    // Stored as "Colour" but found under any spelling, both here and in filters. Two variants side
    // by side would make such a lookup ambiguous.
    EXPECT_EQ(reference.GetProperty("COLOUR").ToString(), "red");
    EXPECT_EQ(context.GetServiceReferences("", "(colour=red)").size(), 1u);
    EXPECT_EQ(context.GetServiceReferences("", "(COLOUR=red)").size(), 1u);
}

TEST_F(FrameworkApi, RegisteringANullObjectIsAnInvalidArgument) {
    EXPECT_THROW(context.RegisterService<First>(std::shared_ptr<Impl>()), std::invalid_argument);
    // An empty class name asks for all services, so this shows that the refused call registered
    // nothing at all.
    EXPECT_TRUE(context.GetServiceReferences("").empty());
}

TEST_F(FrameworkApi, ObjectClassListsTheInterfacesInTemplateOrder) {
    // The order differs from both the alphabetical and the declared one, so a list that was sorted
    // on the way would not pass for the template order.
    auto registration = context.RegisterService<Third, First, Second>(std::make_shared<Impl>());
    const auto reference = registration.GetReference();
    const std::vector<std::string> expected = {us_service_interface_iid<Third>(),
                                               us_service_interface_iid<First>(),
                                               us_service_interface_iid<Second>()};
    auto listed = any_cast<std::vector<std::string>>(reference.GetProperty("objectclass"));
#ifdef FRAMEWORK_API_BUNDLED
    EXPECT_EQ(listed, expected);
#else
    // CppMicroServices lists them in its hash map's order, which is the template order only
    // for some names.
    auto sorted = expected;
    // Both lists are sorted here, which leaves only the check that the same names are present.
    std::sort(sorted.begin(), sorted.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, sorted);
#endif
    // The registration's reference stands for the first template argument, here Third, whichever
    // way the property lists the names.
    EXPECT_EQ(reference.GetInterfaceId(), expected.front());
}

TEST_F(FrameworkApi, UntypedLookupListsInRegistrationOrderAndClassedLookupByRanking) {
    std::vector<long> registered;
    // The two equal rankings are there to test the tie-break, and the negative one to show that it
    // sorts below the default of 0.
    for (const int ranking : {0, 5, -3, 5, 10}) {
        auto reference =
            add({{"service.ranking", Any(ranking)}, {"kind", Any(std::string("ranked"))}})
                .GetReference();
        registered.push_back(any_cast<long>(reference.GetProperty("service.id")));
    }
    const auto& r = registered;
    // Without a class name the ranking plays no part, and the ids come back as they were handed
    // out.
    EXPECT_EQ(ids(context.GetServiceReferences("", "(kind=ranked)")), r);
    // The highest ranking comes first, and among equals the older service: 10 is r[4], the two
    // fives are r[1] and r[3], 0 is r[0] and -3 is r[2].
    const std::vector<long> byRanking = {r[4], r[1], r[3], r[0], r[2]};
    EXPECT_EQ(ids(context.GetServiceReferences(us_service_interface_iid<First>(), "(kind=ranked)")),
              byRanking);
    std::vector<long> typed;
    for (const auto& reference : context.GetServiceReferences<First>("(kind=ranked)")) {
        typed.push_back(any_cast<long>(reference.GetProperty("service.id")));
    }
    EXPECT_EQ(typed, byRanking);
    // A lookup of a single reference returns the head of the ranked list, the service with ranking
    // 10.
    EXPECT_EQ(ids({context.GetServiceReference<First>()}), std::vector<long>{r[4]});
}

TEST_F(FrameworkApi, ALeadingDoubleColonInAClassNameIsIgnored) {
    add();
    const std::string& id = us_service_interface_iid<First>();
    // The prefix is dropped before the lookup, and the reference below reports the plain name, so
    // code that spells a fully qualified C++ name finds the same service.
    EXPECT_EQ(context.GetServiceReferences("::" + id).size(), 1u);
    const auto reference = context.GetServiceReference("::" + id);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference.GetInterfaceId(), id);
    EXPECT_TRUE(context.GetService(reference));
}

TEST_F(FrameworkApi, ApproximateFiltersIgnoreCaseAndSpaceAndKnowNoWildcard) {
    add({{"name", Any(std::string("Hello World"))}});
    add({{"name", Any(std::string("a*b"))}});
    struct Case {
        const char* filter;
        std::vector<std::string> names;
    };
    // Both sides are compared without blanks and in lower case, so "Hello World" and " HELLO
    // world " both become "helloworld". An unescaped star is neither a wildcard nor a literal
    // here: "A*B" does not even match the value "a*b". Escaped with a backslash, which the C++
    // literal doubles, it stands for the character itself.
    const std::vector<Case> cases = {
        {"(name~=helloworld)", {"Hello World"}},
        {"(name~= HELLO  world )", {"Hello World"}},
        {"(name~=hello*)", {}},
        {"(name~=A*B)", {}},
        {"(name~=*)", {}},
        {"(name~=A\\*B)", {"a*b"}},
    };
    for (const auto& c : cases) {
        const LDAPFilter filter(c.filter);
        // The filter gives back its text as written, blanks and escapes included, and not the
        // folded form it compares with.
        EXPECT_EQ(filter.ToString(), c.filter);
        std::vector<std::string> names;
        for (const auto& reference : context.GetServiceReferences("", c.filter)) {
            names.push_back(reference.GetProperty("name").ToString());
        }
        EXPECT_EQ(names, c.names) << c.filter;
    }
}

// Needs no framework, as Any and AnyMap work on their own.
TEST(FrameworkApiValues, ToJSONPrettyPrintsOnRequest) {
    // An ordered map sorts its keys, which makes the output predictable. A hash map could print
    // them in another order and break the comparison of whole strings.
    AnyMap inner(AnyMap::ORDERED_MAP);
    inner["x"] = std::string("y");
    inner["z"] = std::vector<Any>{Any(1), Any(true), Any(std::vector<Any>{Any(2)})};
    AnyMap outer(AnyMap::ORDERED_MAP);
    outer["k"] = AnyMap(AnyMap::ORDERED_MAP);
    outer["l"] = std::vector<Any>{};
    outer["m"] = inner;
    const Any value(outer);
    // The compact form puts a comma and a blank between map entries, but only a comma between list
    // elements.
    EXPECT_EQ(value.ToJSON(), R"({"k" : {}, "l" : [], "m" : {"x" : "y", "z" : [1,true,[2]]}})");
    // Each level indents by four spaces. Map entries keep the blank after their comma, so those
    // lines end in a space, while list lines do not. Empty maps and lists stay on one line. Code
    // that compares this text byte by byte depends on these details.
    EXPECT_EQ(value.ToJSON(true),
              "{\n"
              "    \"k\" : {}, \n"
              "    \"l\" : [], \n"
              "    \"m\" : {\n"
              "        \"x\" : \"y\", \n"
              "        \"z\" : [\n"
              "            1,\n"
              "            true,\n"
              "            [\n"
              "                2\n"
              "            ]\n"
              "        ]\n"
              "    }\n"
              "}");
    // A list of plain strings is laid out like a list of Any values.
    EXPECT_EQ(Any(std::vector<std::string>{"a", "b"}).ToJSON(true), "[\n    \"a\",\n    \"b\"\n]");
    EXPECT_EQ(Any(5).ToJSON(true), "5");
    // An empty Any has a rendering of its own and does not throw.
    EXPECT_EQ(Any().ToJSON(true), "null");
}

}  // namespace
