// Offer/answer matching on any remote SDP: every m= line is matched against a fixed local codec
// set, and the answer is prepared (into a small buffer as well) and completed.
#include <osipparser2/osip_port.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/sipstack/local_codecs.h"
#include "vub/sipstack/rfc3264.h"

namespace {

osip_rfc3264* local_codecs() {
    osip_rfc3264* ctx = nullptr;
    osip_rfc3264_init(&ctx);
    sipstack_test::add_local_codecs(ctx);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static osip_rfc3264* ctx = local_codecs();
    // The agent parses SDP from message bodies, which keep zero bytes after their content (the
    // library's SDP parser may read a byte past the end of a malformed text).
    std::string text(reinterpret_cast<const char*>(data), size);
    text.append(8, '\0');
    sdp_message_t* remote = nullptr;
    sdp_message_init(&remote);
    if (sdp_message_parse(remote, text.c_str()) == 0) {
        static char answer[4096];
        static char small[64];
        osip_rfc3264_prepare_answer(ctx, remote, small, sizeof small);
        if (osip_rfc3264_prepare_answer(ctx, remote, answer, sizeof answer) == 0) {
            sdp_message_t* local = nullptr;
            sdp_message_init(&local);
            bool parsed = sdp_message_parse(local, answer) == 0;
            for (int pos = 0; pos < 16; ++pos) {
                sdp_media_t* audio[8];
                sdp_media_t* video[8];
                sdp_media_t* t38[8];
                sdp_media_t* app[8];
                if (osip_rfc3264_match(ctx, remote, audio, video, t38, app, pos, 8) != 0) break;
                for (int i = 0; parsed && audio[i] != nullptr; ++i)
                    osip_rfc3264_complete_answer(ctx, remote, local, audio[i], pos);
                for (int i = 0; parsed && video[i] != nullptr; ++i)
                    osip_rfc3264_complete_answer(ctx, remote, local, video[i], pos);
            }
            sdp_message_free(local);
        }
    }
    sdp_message_free(remote);
    return 0;
}
