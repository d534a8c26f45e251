/*
 * Keeps the pairing identity as JSON in one file under the state directory. Reading, replacing and
 * removing it all go through the same path, so they cannot disagree on its place.
 */
#include "identity/identity.h"

#include "base/file.h"

namespace ravo::identity {

std::string path(const std::string& state_dir) { return file::join(state_dir, "device.json"); }

Result<Identity> load(const std::string& state_dir) {
    auto text = file::read(path(state_dir));
    if (!text) return fail(text.error());
    json::DecodeOptions opt;
    opt.fold_case = true;
    auto id = json::from_json<Identity>(*text, opt);
    if (!id) return fail(id.error());
    // A file can decode and still lack these; an empty worker_url or paired_at does not fail the
    // load.
    if (id->device_id.empty() || id->token.empty()) return fail(kIncomplete);
    return id;
}

std::string encode(const Identity& id) {
    json::Writer::Options opt;
    opt.indent = "  ";
    return json::to_json(id, opt).value_or(std::string());
}

Status save(const std::string& state_dir, const Identity& id) {
    // The directory comes first, since on a new device there may be none to write into.
    auto st = file::mkdir_all(state_dir, 0750);
    if (!st) return st;
    return file::replace(path(state_dir), encode(id), 0600);
}

Status clear(const std::string& state_dir) { return file::remove(path(state_dir)); }

}  // namespace ravo::identity
