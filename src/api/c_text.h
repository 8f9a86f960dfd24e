// A path or name of the C++ interface as the NUL-terminated text the lower
// interface takes: copied onto the stack (a path of 255 bytes or less,
// every name), so that a call costs no allocation.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quivane {

class CText {
   public:
    explicit CText(std::string_view text) {
        if (text.size() < sizeof small_) {
            std::memcpy(small_, text.data(), text.size());
            small_[text.size()] = '\0';
            text_ = small_;
        } else {
            large_.assign(text);
            text_ = large_.c_str();
        }
        whole_ = std::memchr(text.data(), '\0', text.size()) == nullptr;
    }
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;

    // Whether the text reaches the lower interface whole: it holds no NUL
    // byte, where the lower interface would cut it short, into another name.
    bool whole() const { return whole_; }
    const char* c_str() const { return text_; }

    // The failure of a text that is not whole.
    static Status cut_failure() {
        return Status::failure("a path or name of the volume cannot hold a NUL byte", EINVAL);
    }

   private:
    char small_[256];
    std::string large_;
    const char* text_;
    bool whole_;
};

}  // namespace quivane
