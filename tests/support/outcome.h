// Returned outcomes as comparable texts, so that a failed expectation shows
// the failure: "ok", "true" / "false", or "<message, located>|<errno>".
#pragma once

#include <string>

#include "util/result.h"

namespace quivane {

namespace qtest {

inline std::string outcome(const Status& s) {
    if (s.ok()) return "ok";
    return (s.message() ? s.located_message() : "(null)") + "|" + std::to_string(s.error());
}

inline std::string outcome(const Result<bool>& r) {
    if (!r.ok()) return outcome(r.status());
    return *r ? "true" : "false";
}

inline std::string outcome(const Result<uint32_t>& r) {
    if (!r.ok()) return outcome(r.status());
    return std::to_string(*r);
}

}  // namespace qtest

}  // namespace quivane
