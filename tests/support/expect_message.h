#pragma once
// Checks that a call fails with exactly the message the user would read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.h"

namespace pelk::testing {

inline void expect_failure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure; expected: " << message;
    } catch (const PelkError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace pelk::testing
