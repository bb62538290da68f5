// Start-up helpers: command line, numeric columns, the configuration query.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "zel_main.h"

namespace {

// Builds argv from pointers into words, which stay valid for the whole call; argv[0] is the
// program name, as on a real command line.
zel_command_line parse(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return zel_parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// No argument selects lookup by host; one argument adds an instance name; a second argument adds a
// database host.
TEST(ZelCommandLine, ArgumentCounts) {
    auto none = parse({"zel"});
    EXPECT_FALSE(none.by_instance);
    EXPECT_FALSE(none.db_host);
    EXPECT_TRUE(none.error.empty());

    auto one = parse({"zel", "bl1"});
    EXPECT_TRUE(one.by_instance);
    EXPECT_EQ(one.instance_name, "bl1");
    EXPECT_FALSE(one.db_host);

    auto two = parse({"zel", "bl1", "dbhost"});
    EXPECT_TRUE(two.by_instance);
    EXPECT_EQ(two.instance_name, "bl1");
    EXPECT_EQ(two.db_host.value_or(""), "dbhost");

    // More than two: none is used, lookup by host and an empty instance name.
    auto three = parse({"zel", "a", "b", "c"});
    EXPECT_TRUE(three.by_instance);
    EXPECT_EQ(three.instance_name, "");
    EXPECT_FALSE(three.db_host);
    EXPECT_TRUE(three.error.empty());
}

TEST(ZelCommandLine, ValuesThatCannotBeHeldAreRefusedNotCut) {
    // kZelInstanceNameBytes − 1 characters leave room for the terminator; one more character is
    // refused.
    const std::string longest_instance(kZelInstanceNameBytes - 1, 'i');
    EXPECT_TRUE(parse({"zel", longest_instance}).error.empty());
    EXPECT_FALSE(parse({"zel", longest_instance + "i"}).error.empty());

    const std::string longest_host(kZelDbHostNameBytes - 1, 'h');
    EXPECT_TRUE(parse({"zel", "bl1", longest_host}).error.empty());
    EXPECT_FALSE(parse({"zel", "bl1", longest_host + "h"}).error.empty());
    // An empty host name is refused as well.
    EXPECT_FALSE(parse({"zel", "bl1", ""}).error.empty());
}

// Leading spaces and a sign are accepted and digits are read up to the first non-digit. "0x10"
// therefore gives 0, as does a space between the sign and the digits. Null gives 0, and values
// beyond the range of long are clamped to LONG_MAX or LONG_MIN.
TEST(ZelTextToLong, AtoiSemanticsWithoutOverflow) {
    const struct {
        const char* text;
        long value;
    } cases[] = {
        {"5000", 5000}, {"  42", 42},   {"-7", -7},   {"+9", 9},   {"12abc", 12},         {"abc", 0},
        {"", 0},        {nullptr, 0},   {"0x10", 0},  {" - 3", 0}, {"99999999999999999999", LONG_MAX},
        {"-99999999999999999999", LONG_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(zel_text_to_long(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(ZelConfigurationQuery, SelectsTheTenColumnsInOrder) {
    // Looking up by host adds only a HostName condition and no InstanceName condition.
    const std::string by_host = zel_configuration_query("vm", std::nullopt);
    EXPECT_NE(by_host.find("SELECT D.id, D.LocalDatabaseFileName, D.AutoFlushPeriod, D.DevicePollPeriod, "
                           "D.WatchdogKickPeriod, D.privateNode, B.Name, KORS.HostName, KORS.ListeningPort, "
                           "D.InstanceName FROM ZEL D, Beamlines B, KORS"),
              std::string::npos);
    EXPECT_NE(by_host.find("D.HostName = 'vm'"), std::string::npos);
    EXPECT_EQ(by_host.find("InstanceName ="), std::string::npos);
    EXPECT_NE(by_host.find("B.id = D.BeamlineID AND B.id = KORS.BeamlineID"), std::string::npos);

    // The instance text, bl\'1 at run time, appears in the query exactly as it was passed.
    const std::string by_instance = zel_configuration_query("vm", "bl\\'1");
    EXPECT_NE(by_instance.find("D.InstanceName = 'bl\\'1'"), std::string::npos);
}

}  // namespace
