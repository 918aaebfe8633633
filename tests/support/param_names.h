// Name generators for INSTANTIATE_TEST_SUITE_P (its fourth argument), so
// each case of a parameterised test has a readable name of its own. CTest
// takes the names alone (gtest_discover_tests with NO_PRETTY_VALUES): a
// suite without a generator shows only the index of each case.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace rig {

// `text` as a test name: letters and digits kept, every other run of
// characters one underscore between them ("vorlek, Roland": vorlek_Roland).
inline std::string test_name(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !name.empty()) name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

// The parameter as GoogleTest prints it (its PrintTo, or the value itself)
// made a test name; "Case" and the index where nothing is left.
struct PrintedName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        const std::string name = test_name(::testing::PrintToString(info.param));
        return name.empty() ? "Case" + std::to_string(info.index) : name;
    }
};

// The `name` field of a case in a table of cases, as it is written there.
struct FieldName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return std::string(info.param.name);
    }
};

// A byte parameter as two upper-case hexadecimal digits: F0, 0A.
struct ByteName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        const auto byte = static_cast<uint8_t>(info.param);
        return {DIGITS[byte >> 4], DIGITS[byte & 0x0F]};
    }
};

} // namespace rig
