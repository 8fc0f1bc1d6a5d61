/*
 * Checks the text of a log line, `name[line] -> message`, where the name is what follows the last
 * backslash of the recorded path. A table of paths exercises the cutting alone; the plain tests
 * then check it inside the whole line, along with the message.
 */
#include "busport/registry/detail/LogLine.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using busport::detail::formatLogLine;
using busport::detail::sourceFileName;

// One recorded path and the file name that the log line must show for it.
struct PathCase {
    std::string recorded;  // the path as the compiler recorded it
    std::string expected;  // what is left after the last backslash
};

// GoogleTest prints a failing parameter through this; the quotes keep the empty path visible.
std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << "'" << c.recorded << "'"; }

class SourceFileNameTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SourceFileNameTest, CutsAfterTheLastBackslashOnly) {
    EXPECT_EQ(std::string(sourceFileName(GetParam().recorded)), GetParam().expected);
}

// In memory each `\\` is one backslash, so `C:\src\registry/file.cpp` is cut before `registry`,
// and its forward slash stays in the result.
INSTANTIATE_TEST_SUITE_P(Paths, SourceFileNameTest,
                         ::testing::Values(PathCase{"ChannelRegistration.cpp", "ChannelRegistration.cpp"},
                                           PathCase{"C:\\x\\y.cpp", "y.cpp"}, PathCase{"\\root.cpp", "root.cpp"},
                                           // Forward slashes are not separators.
                                           PathCase{"a/b/c.cpp", "a/b/c.cpp"},
                                           PathCase{"/abs/path/file.cpp", "/abs/path/file.cpp"},
                                           PathCase{"C:\\src\\registry/file.cpp", "registry/file.cpp"},
                                           PathCase{"src/registry\\file.cpp", "file.cpp"},
                                           // Nothing after the last backslash leaves nothing.
                                           PathCase{"C:\\dir\\", ""}, PathCase{"\\", ""}, PathCase{"", ""},
                                           PathCase{"\\\\server\\share\\x.cpp", "x.cpp"}));

TEST(FormatLogLineTest, JoinsFileNameLineNumberAndMessage) {
    EXPECT_EQ(formatLogLine("C:\\build\\ChannelRegistration.cpp", 42, "Busport: message"),
              "ChannelRegistration.cpp[42] -> Busport: message");
    EXPECT_EQ(formatLogLine("a/b/c.cpp", 7, "m"), "a/b/c.cpp[7] -> m");
    EXPECT_EQ(formatLogLine("file.cpp", 123456, ""), "file.cpp[123456] -> ");
    // The path ends in a backslash, so the name is empty and the line starts at the bracket.
    EXPECT_EQ(formatLogLine("dir\\", 1, "x"), "[1] -> x");
}

TEST(FormatLogLineTest, CopiesTheMessageUnchanged) {
    static const char text[] = "100% \"raw\" \\n text\twith\0zero";
    // The explicit length keeps the zero byte inside the text, where construction from the bare
    // pointer would stop; the 1 taken off is the literal's terminator.
    const std::string message(text, sizeof text - 1);
    EXPECT_EQ(formatLogLine("f.cpp", 3, message), "f.cpp[3] -> " + message);
}

}  // namespace
