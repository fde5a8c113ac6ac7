// Parameterised cases named by their `name` field: the test names and what a failure
// prints, in place of the raw bytes of the case.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vorntest {

template <typename Case>
concept NamedCase = requires(const Case& c) {
    std::string(c.name);
};

// The generator for INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <NamedCase Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

// Found by argument-dependent lookup for cases declared in namespace vorntest.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace vorntest
