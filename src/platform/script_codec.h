// One Macintosh script, character by character: Apple's Mac Roman from its
// table, any other through iconv. Private to the host layer.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

#include "platform/charset.h"

namespace quivane {

class ScriptCodec {
   public:
    explicit ScriptCodec(const Charset& cs);
    ~ScriptCodec();
    ScriptCodec(const ScriptCodec&) = delete;
    ScriptCodec& operator=(const ScriptCodec&) = delete;

    // Whether iconv knows the script (always for bytes and Mac Roman).
    bool ready() const;
    // Appends the script's bytes of text to out: the index of the first
    // character without a form (out then holds those before it), or npos.
    size_t encode(std::u32string_view text, std::string& out);
    // Appends the characters of bytes to out, a byte without one as
    // HFS_UNDECODED + byte. Unless at_end, an unfinished character at the end
    // stays unread. The number of bytes read.
    size_t decode(std::string_view bytes, std::u32string& out, bool at_end);

   private:
    CharsetMode mode_;
    iconv_t to_script_ = reinterpret_cast<iconv_t>(-1);
    iconv_t from_script_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace quivane
