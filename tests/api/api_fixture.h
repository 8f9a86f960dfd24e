// A session of the C++ interface and a freshly formatted image, for the
// tests of the interface itself.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api/quivane.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/outcome.h"

namespace quivane {

namespace qtest {

// A 800K image formatted as "Api" in a session of its own.
class ApiVolume : public ::testing::Test {
   protected:
    void SetUp() override {
        Result<MountSession> begun = MountSession::begin();
        ASSERT_TRUE(begun.ok());
        session = std::move(*begun);
        image = dir.file("api.img");
        make_blank_image(image, 1600);
        ASSERT_EQ(outcome(session.format(image.c_str(), 0, "Api")), "ok");
    }

    // The volume mounted for writing; a null one after a failed expectation.
    MountedVolume mount() {
        Result<MountedVolume> mounted = session.mount(image.c_str(), 0, MountAccess::read_write);
        EXPECT_EQ(outcome(mounted.status()), "ok");
        return mounted.ok() ? std::move(*mounted) : MountedVolume();
    }

    ScratchDir dir;
    std::string image;
    MountSession session;
};

inline std::vector<std::byte> bytes_of(const std::string& text) {
    std::vector<std::byte> out(text.size());
    for (size_t i = 0; i < text.size(); i++) out[i] = static_cast<std::byte>(text[i]);
    return out;
}

// What the open file's current fork holds from its position on, or
// "<read failed>".
inline std::string read_rest(OpenFork& file) {
    std::string out;
    std::vector<std::byte> buffer(4096);
    for (;;) {
        Result<size_t> n = file.read(buffer);
        if (!n.ok()) return "<read failed>";
        if (*n == 0) return out;
        for (size_t i = 0; i < *n; i++) out += static_cast<char>(buffer[i]);
    }
}

// The names of a listing's entries, in the order read; "<failed>" last
// when the listing fails.
inline std::vector<std::string> names_of(Result<DirListing> listing) {
    std::vector<std::string> names;
    if (!listing.ok()) return {"<failed>"};
    Entry entry;
    for (;;) {
        Result<bool> next = listing->next(entry);
        if (!next.ok()) names.push_back("<failed>");
        if (!next.ok() || !*next) return names;
        names.push_back(entry.name.str());
    }
}

}  // namespace qtest

}  // namespace quivane
