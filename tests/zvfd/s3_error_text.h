// The text of the S3Error that a call throws, for the S3 client's tests: a test
// failure when it throws none.
//
//   EXPECT_NE(message_of([&] { client.check_bucket(); }).find("no bucket"), std::string::npos);
#pragma once

#include "zvfd/s3_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const zvfd::S3Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no S3Error";
    return {};
}
