// Sessions: making and ending them, the notifications and settings they
// carry for the mounts and formats made in them, and their volumes by name.
#include "hfs/volume/session.h"

#include <memory>
#include <new>

#include "hfs/library.h"
#include "hfs/volume/volume.h"
#include "util/codec.h"

namespace quivane {

Session* vl_begin_session() {
    // The caller holds the session through its handle (SessionHandle), which
    // gives it back to vl_end_session.
    try {
        return std::make_unique<Session>().release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void vl_end_session(Session* session) {
    if (!session) return;
    std::unique_ptr<Session> owned(session);
    static_cast<void>(vl_umountall(session));
}

Volume* vl_getvol(Session* session, const char* name) {
    if (!name) return nullptr;
    for (const std::unique_ptr<Volume>& v : session->volumes) {
        if (mac_name_compare(v->mdb.drVN, name) == 0) return v.get();
    }
    return nullptr;
}

void vl_on_lock_wait(Session* session, void (*notify)(void* context, const char* path),
                     void* context) {
    session->lock_wait = {notify, context};
}

void vl_set_synced_write_out(Session* session, bool synced) {
    session->synced_write_out = synced;
}

void vl_set_open_wrappers(Session* session, bool open) {
    session->open_wrappers = open;
}

void vl_on_journal_set_aside(Session* session,
                             void (*notify)(void* context, const char* path, const char* aside,
                                            const char* why),
                             void* context) {
    session->journal_aside = {notify, context};
}

void vl_set_journal_dir(Session* session, const char* dir) {
    session->journal_dir = dir ? dir : "";
    session->journal_dir_source = {};
}

void vl_on_journal_dir(Session* session, std::string (*find)(void* context), void* context) {
    session->journal_dir_source = {find, context};
}

void vl_on_bitmap_repair(Session* session,
                         void (*notify)(void* context, const char* path, uint32_t blocks),
                         void* context) {
    session->bitmap_repair = {notify, context};
}

}  // namespace quivane
