/*
 * Keeps one library session in a function-local static, so repeated calls return the same pointer.
 */
#include "support/library_session.h"

#include <stdexcept>

namespace quivane {

namespace qtest {

quivane::Session* library_session() {
    static SessionHandle session(vl_begin_session());
    if (!session) throw std::runtime_error("vl_begin_session: out of memory");
    return session.get();
}

}  // namespace qtest

}  // namespace quivane
