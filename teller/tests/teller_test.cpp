// teller as a process: its command line, prompts and line input, driven
// through its standard input and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/tests/support/process_test_support.h"
#include "teller/teller.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

std::string Usage()
{
    std::string usage;
    for (const char* const* line = Teller::kUsageLines; *line; ++line)
        usage += *line;
    return usage;
}

// What teller says when the input ends while a question waits.
const std::string kUnanswered =
    "teller: the input ended before a question was answered: the run ends without its answer\n";

class TellerTest : public ::testing::Test {
protected:
    TellerProcess& Start(const std::vector<std::string>& arguments)
    {
        EXPECT_TRUE(mTeller.Start(arguments));
        return mTeller;
    }

    ScratchHome mHome;
    TellerProcess mTeller{mHome.Root() / "teller.err"};
};

// The usage explains each choice; a bad command line names what is wrong,
// on standard error, before the usage.
TEST_F(TellerTest, HelpPrintsTheUsageAndBadCommandLinesNameWhatIsWrongAndEndWithOne)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string errors;
    } cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-product", "x"}, 1, "teller: -product takes -, + or s, not x\n"},
        {{"-product", "x", "-h"}, 1, "teller: -product takes -, + or s, not x\n"},
        {{"-h", "-mode", "z"}, 1, "teller: -mode takes c or a, not z\n"},
        {{"-mode", "a", "-index"}, 1, "teller: -index needs a value\n"},
        {{"-Product", "-"}, 1, "teller: unknown option: -Product\n"},
        {{"-indexer", std::string(1100, 'x')}, 1, "teller: a value is longer than 1023 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TellerProcess teller(mHome.Root() / "case.err");
        ASSERT_TRUE(teller.Start(c.arguments));
        EXPECT_EQ(teller.Finish(), c.exitCode);
        EXPECT_EQ(teller.Output(), Usage());
        EXPECT_EQ(teller.Errors(), c.errors);
    }
    const std::string usage = Usage();
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 13);
    for (const char* told : {"# s: server: teller joins the running warden\n", "# a: admin: also add folders",
                             "teller asks for it first"})
        EXPECT_NE(usage.find(told), std::string::npos) << told;
}

TEST_F(TellerTest, WithoutArgumentsTheHintAndBothPromptsComeAndTheEndOfInputEndsTheRun)
{
    TellerProcess& teller = Start({});
    ASSERT_TRUE(teller.Expect("For command line usage:\n    teller -h\n\n"));
    ASSERT_TRUE(teller.Answer("Single-index, multi-indices, or server mode? (-/+/s)\n", "x"));
    // An unknown answer asks again; so does an upper-case mode.
    ASSERT_TRUE(teller.Answer("Single-index, multi-indices, or server mode? (-/+/s)\n", "s"));
    ASSERT_TRUE(teller.Answer("Client or Admin mode? (c/a)\n", "C"));
    ASSERT_TRUE(teller.Expect("Client or Admin mode? (c/a)\n"));
    // The input ends a question unanswered: the run ends, and says so.
    teller.CloseInput();
    EXPECT_EQ(teller.Finish(), 1);
    EXPECT_NE(teller.Unread().find("...done\nbye!\n"), std::string::npos) << teller.Output();
    EXPECT_EQ(teller.Errors(), kUnanswered);
}

TEST_F(TellerTest, EmptyInputEndsAtTheFirstPrompt)
{
    TellerProcess& teller = Start({"-mode", "c"});
    teller.CloseInput();
    EXPECT_EQ(teller.Finish(), 1);
    EXPECT_EQ(teller.Errors(), kUnanswered);
    EXPECT_EQ(teller.Output(),
              "Welcome to Wimbrel Console Search Center!\n"
              "(-: one index, teller starts its indexer; +: teller starts this user's warden and its indexes; s: "
              "teller joins the server's running warden)\n"
              "Single-index, multi-indices, or server mode? (-/+/s)\n"
              "\n...done\nbye!\n");
}

TEST_F(TellerTest, ALineOverTheLimitIsRefusedWholeAndTheNextLineRead)
{
    TellerProcess& teller = Start({"-mode", "c"});
    ASSERT_TRUE(teller.Expect("(-/+/s)\n"));
    // "s" followed by 1023 more bytes would read as "s" if it were cut.
    teller.Send("s" + std::string(1023, ' '));
    ASSERT_TRUE(teller.Expect("Error: the line is longer than 1023 bytes\n"));
    teller.Send(std::string(1023, 'z'));  // exactly at the limit: read, and not an answer
    ASSERT_TRUE(teller.Expect("(-/+/s)\n"));
    teller.CloseInput();
    EXPECT_EQ(teller.Finish(), 1);
    EXPECT_EQ(teller.Unread(), "\n...done\nbye!\n");
}

TEST_F(TellerTest, TheClientMenuShowsUSAndQAndRefusesTheAdministrationChoices)
{
    // Server mode without a running starter: the menu still works.
    TellerProcess& teller = Start({"-product", "s", "-mode", "c"});
    const std::string menu = "\nU: Update index\nS: Search\nQ: Quit this console\nChoice: ";
    ASSERT_TRUE(teller.Expect(menu));
    const struct {
        const char* choice;
        const char* error;
    } refused[] = {
        {"A", "Error: Adding a folder is only possible in Admin mode\n"},
        {"c", "Error: Configuring sharing is only possible in Admin mode\n"},
        {"K", "Error: Quitting the sources is only possible in Admin mode\n"},
    };
    for (const auto& r : refused) {
        teller.Send(r.choice);
        ASSERT_TRUE(teller.Expect(std::string(r.error) + menu)) << teller.Output();
    }
    teller.Send("");
    ASSERT_TRUE(teller.Expect(menu));
    teller.Send("x");
    ASSERT_TRUE(teller.Expect(menu));
    teller.Send("q");
    EXPECT_EQ(teller.Finish(), 0);
    EXPECT_EQ(teller.Unread(), "...done\nbye!\n");
}

}  // namespace
