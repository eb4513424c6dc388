/*
 * Checks the path helpers that work on UTF-16 text: joining, conversion to the native separator,
 * taking the parent and testing for existence. The first three are exercised on plain strings,
 * while the last builds a real directory and removes it to see the answer change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "connector/testing/TempDir.hpp"
#include "fl/filesystem/path.hpp"

namespace {

namespace ffs = fl::filesystem;

std::u16string sep() {
    return std::u16string(1, ffs::native_separator);
}

TEST(Filesystem, ConcatenateJoinsWithOneNativeSeparator) {
    using ffs::detail::concatenate_pathname;
    using ffs::detail::make_native_form;
    const auto plugins = concatenate_pathname(
        concatenate_pathname(make_native_form(u"bin"), u"win64"), u"connector_plugins");
    EXPECT_EQ(plugins, u"bin" + sep() + u"win64" + sep() + u"connector_plugins");

    // A separator already at the end of the left part is not doubled, and an empty part on either
    // side adds none.
    EXPECT_EQ(concatenate_pathname(u"dir" + sep(), u"x"), u"dir" + sep() + u"x");
    EXPECT_EQ(concatenate_pathname(u"", u"x"), u"x");
    EXPECT_EQ(concatenate_pathname(u"dir", u""), u"dir");
}

TEST(Filesystem, NativeFormUsesThePlatformSeparator) {
#ifdef _WIN32
    EXPECT_EQ(ffs::detail::make_native_form(u"a/b\\c"), u"a\\b\\c");
#else
    // Outside Windows a backslash is an ordinary file name character, so it has to stay.
    EXPECT_EQ(ffs::detail::make_native_form(u"a/b\\c"), u"a/b\\c");
#endif
}

TEST(Filesystem, ParentPathAcceptsBothSeparators) {
    struct Case {
        std::u16string path;
        std::u16string parent;
    };
    // The cut falls at the last separator of either kind: "a/b/" loses only its trailing one,
    // while "/my.pem" keeps its root.
    const Case cases[] = {
        {u"C:\\certs\\my.pem", u"C:\\certs"},
        {u"/etc/certs/my.pem", u"/etc/certs"},
        {u"/my.pem", u"/"},
        {u"my.pem", u""},
        {u"", u""},
        {u"mixed/dir\\my.pem", u"mixed/dir"},
        {u"a/b/", u"a/b"},
        {u"/\u00FCber/\U0001F600.pem", u"/\u00FCber"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffs::parent_path(c.path), c.parent);
    }
}

TEST(Filesystem, ExistsSeesFilesAndDirectoriesOnly) {
    const connector::testing::TempDir temp("fl_fs_test");
    const auto& dir = temp.path();
    // The non-ASCII name makes the lookup depend on a correct conversion from UTF-16.
    const auto file = dir / u8"d\u00E4tei.txt";
    std::ofstream(file).put('x');

    EXPECT_TRUE(ffs::exists(dir.u16string()));
    EXPECT_TRUE(ffs::exists(file.u16string()));
    EXPECT_FALSE(ffs::exists((dir / "missing").u16string()));
    EXPECT_FALSE(ffs::exists(u""));
    // An unpaired surrogate is no error: the unit is skipped on the way to the native name.
    EXPECT_FALSE(ffs::exists(dir.u16string() + std::u16string{u'/', 0xDC00} + u"missing"));

    std::filesystem::remove_all(dir);
    EXPECT_FALSE(ffs::exists(dir.u16string()));
}

}  // namespace
