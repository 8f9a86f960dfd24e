// A check of a volume, and its repair: the parts in their order, the repair
// of what they found, and a second check after a repair, whose findings
// decide whether the volume counts as repaired.
#include "hfs/check/check.h"

#include <memory>
#include <string>
#include <utility>

#include "hfs/check/volume_check.h"

namespace quivane {

namespace {

// What the summary says was checked.
std::string checked_parts(const VolumeCheck& check, bool layout) {
    std::string parts = "MDB";
    if (!layout) return parts;
    parts += ", extents tree (" + counted(check.extents.nodes, "node", "nodes") + ")";
    parts += ", catalog tree (" + counted(check.catalog.nodes, "node", "nodes");
    if (check.catalog.walkable)
        parts += ", " + counted(check.files, "file", "files") + ", " +
                 counted(check.folders, "folder", "folders");
    parts += "), bitmap (" +
             counted(check.vol->mdb.drNmAlBlks, "allocation block", "allocation blocks") + ")";
    return parts;
}

// Runs the parts of the check: whether the MDB's layout allowed the rest.
bool run_checks(VolumeCheck* check) {
    CheckLog& log = *check->log;
    log.step("checking the MDB");
    if (!check_mdb_layout(check)) return false;
    check->layout_sound = true;
    log.step("checking the extents tree");
    check_extents_tree(check);
    log.step("checking the catalog tree");
    check_catalog_tree(check);
    if (!check->catalog.walkable) {
        log.problem("catalog tree: cannot be walked; its records were not checked");
        return true;
    }
    log.step("checking the catalog records");
    check_catalog_records(check);
    check_unclaimed_overflow(check);
    log.step("checking the bitmap");
    check_bitmap(check);
    check_mdb_counts(check);
    return true;
}

// Rounds a repair may take: each repair that changes a tree's shape is
// checked again before the next repairs, which rely on the tree.
constexpr int REPAIR_ROUNDS = 5;

// Runs one round over the open volume, repairing when asked (the MDB as
// opening found it: from is the check that opened the volume, or null).
bool run_round(VolumeCheck* check, const VolumeCheck* from, uint32_t medium_end) {
    check->medium_end = medium_end;
    if (from) {
        check->truncated = from->truncated;
        check->mdb_from_alternate = from->mdb_from_alternate;
        check->alternate_wrong = from->alternate_wrong;
        check->mdb_wrong = from->mdb_wrong;
    }
    return run_checks(check);
}

}  // namespace

Result<CheckReport> check_volume_medium(const Session& session, const char* path, int partition,
                                        const CheckRequest& request) {
    CheckLog first(request.verbose);
    VolumeCheck opening;
    opening.log = &first;
    opening.repair = request.repair;
    opening.private_copy = request.private_copy;
    Result<std::unique_ptr<Volume>> opened =
        open_checked_volume(session, path, partition, &opening);
    if (!opened.ok()) return opened.status();
    std::unique_ptr<Volume> vol = std::move(*opened);
    std::string parts;
    size_t left = 0;
    std::vector<std::string> left_lines;
    Status failure;
    for (int round = 0; round < REPAIR_ROUNDS; ++round) {
        CheckLog later(false);
        CheckLog& log = round == 0 ? first : later;
        VolumeCheck check;
        check.log = &log;
        check.repair = request.repair;
        check.vol = vol.get();
        bool layout = run_round(&check, round == 0 ? &opening : nullptr, opening.medium_end);
        if (round == 0) parts = checked_parts(check, layout);
        left = log.problems();
        if (left == 0) break;
        if (round > 0) left_lines = log.problem_lines();
        if (!request.repair || round + 1 == REPAIR_ROUNDS) break;
        size_t before = log.repairs();
        failure = repair_volume(&check);
        if (!failure.ok()) break;
        if (round > 0)
            for (const std::string& line : log.repair_lines()) first.repaired(line);
        if (log.repairs() == before) break;  // nothing more can be repaired
    }
    // A repair that failed writes nothing: the volume stays as it was.
    Status closed = close_checked_volume(std::move(vol), failure.ok());
    if (!failure.ok()) return failure;
    if (!closed.ok()) return closed;
    CheckReport report;
    const bool found = first.problems() > 0;
    report.lines = first.finish(parts, request.repair);
    if (!found) return report;
    if (!request.repair) {
        report.verdict = CheckVerdict::problems_left;
        return report;
    }
    if (left == 0) {
        report.verdict = CheckVerdict::repaired;
        report.lines.back() += ", volume repaired";
        return report;
    }
    report.verdict = CheckVerdict::problems_left;
    report.lines.back() += ", " + counted(left, "problem", "problems") + " left";
    for (std::string& line : left_lines) report.lines.push_back("left: " + std::move(line));
    return report;
}

}  // namespace quivane
