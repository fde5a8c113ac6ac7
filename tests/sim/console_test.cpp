// The console goes to its echo as it is printed, and the machine keeps only its tail:
// a run of any length holds the same memory, and a console shorter than the tail is
// kept whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/machine/machine.h"

namespace vorntest {
namespace {

TEST(ConsoleTest, TheEchoGetsEverythingAndTheMachineKeepsTheTail) {
    constexpr size_t Tail = sim::Machine::ConsoleTail;
    const struct {
        size_t lineLength;
        size_t lines;
    } cases[] = {
        {30, 10},             // shorter than the tail: kept whole
        {64, Tail / 64},      // exactly the tail
        {37, 5 * Tail / 37},  // several tails, lines across the cut
        {Tail + 11, 3},       // every line longer than the tail
        {Tail / 3 + 5, 7},    // lines that fill the tail in a few prints
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines of " << c.lineLength);
        sim::Machine machine;
        std::string echoed;
        machine.SetConsoleEcho([&](const std::string& text) { echoed += text; });
        std::string printed;
        for (size_t n = 0; n < c.lines; ++n) {
            std::string line(c.lineLength - 1, static_cast<char>('a' + n % 26));
            line += '\n';
            machine.Print(line);
            printed += line;
        }
        EXPECT_EQ(echoed, printed);
        EXPECT_EQ(machine.ConsoleBytes(), printed.size());
        const std::string kept = machine.Console();
        EXPECT_EQ(kept, printed.size() > Tail ? printed.substr(printed.size() - Tail) : printed);
        machine.ClearConsole();
        EXPECT_EQ(machine.Console(), "");
        EXPECT_EQ(machine.ConsoleBytes(), 0U);
    }
}

}  // namespace
}  // namespace vorntest
