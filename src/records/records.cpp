/*
 * Wraps the JSON templates of the base library in three functions, two decoding text and one
 * encoding a message.
 */
#include "records/records.h"

namespace ravo::records {

Result<Inbound> decode_inbound(std::string_view text) { return json::from_json<Inbound>(text); }

Result<std::string> encode_outbound(const Outbound& msg) {
    auto out = json::to_json(msg);
    // The error names the message type but none of its values.
    if (!out) return fail("json: unsupported value in " + msg.type + " message");
    return std::move(*out);
}

Result<PairingStart> decode_pairing_start(std::string_view text) {
    json::Document::Options popt;
    popt.allow_trailing = true;
    return json::from_json<PairingStart>(text, {}, popt);
}

}  // namespace ravo::records
