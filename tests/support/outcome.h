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

// A handle, or null when the call failed (a test that looks at the failure
// keeps the result).
template <typename T>
T* or_null(const Result<T*>& r) {
    return r.ok() ? *r : nullptr;
}

// A count or position, or -1 when the call failed.
inline long count(const Result<long>& r) {
    return r.ok() ? *r : -1;
}

}  // namespace qtest

}  // namespace quivane
