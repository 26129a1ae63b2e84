/*
 * Checks how profile text is turned into a Policy with its execute, read and write lists, without
 * starting a sandbox. One test parses a profile that fills the three lists, and another shows that
 * the bare header is valid and grants nothing. The parameterised suite feeds ParsePolicy texts it
 * must reject with PolicyError, so a rule that is not understood stops the launch instead of being
 * skipped.
 */
#include "platform/sandbox_exec/policy.h"

#include <gtest/gtest.h>

namespace kavro::launcher {
namespace {

// The refusal cases append one faulty piece to this valid header, so the header cannot be what is
// refused.
constexpr const char* kHead = "(version 1)\n(deny default)\n";

TEST(Policy, ReadsTheRuleFormsTheHelperWrites) {
    const Policy policy = ParsePolicy(std::string(kHead)
                                      + "(allow process-exec (literal \"/T/ff mpeg\") (literal \"/lib/ld.so\"))\n"
                                        "(allow file-read-metadata)\n"
                                        "(allow file-read* (subpath \"/usr/lib\") (literal \"/dev/null\")"
                                        " (subpath \"/W/a\\\"b\\\\c\"))\n"
                                        "(allow file-write* (subpath \"/W/out\") (literal \"/dev/null\"))\n");
    // The space in the first path survives. In the read list the escapes are resolved, so a\"b\\c
    // in the profile becomes a"b\c. Filters keep their order, and file-read-metadata adds no entry
    // to these lists.
    EXPECT_EQ(policy.execute, (std::vector<std::string>{"/T/ff mpeg", "/lib/ld.so"}));
    EXPECT_EQ(policy.read, (std::vector<PathRule>{{PathRule::Kind::Subpath, "/usr/lib"},
                                                  {PathRule::Kind::Literal, "/dev/null"},
                                                  {PathRule::Kind::Subpath, "/W/a\"b\\c"}}));
    EXPECT_EQ(policy.write, (std::vector<PathRule>{{PathRule::Kind::Subpath, "/W/out"},
                                                   {PathRule::Kind::Literal, "/dev/null"}}));
}

TEST(Policy, EmptyAllowListDeniesEverything) {
    const Policy policy = ParsePolicy(kHead);
    EXPECT_TRUE(policy.execute.empty() && policy.read.empty() && policy.write.empty());
}

class PolicyRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(PolicyRefusal, FailsClosed) {
    // Another exception type fails the test too. The profile text is printed to identify the case.
    EXPECT_THROW(ParsePolicy(GetParam()), PolicyError) << GetParam();
}

// The header cases leave out, swap or change its two lines. Two neighbouring cases differ only in
// escaping: the first holds a backslash followed by n, an escape that is not accepted, and the
// second a real line break inside the string. The case with many brackets is balanced, so it is
// the extra nesting that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyRefusal,
    ::testing::Values(std::string(""), std::string("(version 1)\n"), std::string("(deny default)\n(version 1)\n"),
                      std::string("(version 2)\n(deny default)\n"),
                      std::string(kHead) + "(allow default)\n",
                      std::string(kHead) + "(allow network-outbound)\n",
                      std::string(kHead) + "(allow mach-lookup (global-name \"com.apple.x\"))\n",
                      std::string(kHead) + "(allow file-read* (regex #\"^/\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"usr/lib\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath /usr))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/usr\" \"/etc\"))\n",
                      std::string(kHead) + "(allow process-exec (subpath \"/usr/bin\"))\n",
                      std::string(kHead) + "(allow file-write*)\n",
                      std::string(kHead) + "(deny file-read* (subpath \"/usr\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/a\\nb\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/a\nb\"))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/usr\")\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/usr))\n",
                      std::string(kHead) + "allow\n",
                      std::string(kHead) + "(allow file-read* ((((subpath \"/usr\")))))\n",
                      std::string(kHead) + "(allow file-read* (subpath \"/usr\"));comment\n"));

}  // namespace
}  // namespace kavro::launcher
