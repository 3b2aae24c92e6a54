#include "vub/sipstack/rfc3264.h"

#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

template <std::size_t N>
int count_used(sdp_media_t* const (&slots)[N]) {
    int n = 0;
    while (n < static_cast<int>(N) && slots[n] != nullptr) ++n;
    return n;
}

template <std::size_t N>
void free_all(sdp_media_t* (&slots)[N]) {
    for (auto& m : slots) {
        if (m != nullptr) sdp_media_free(m);
        m = nullptr;
    }
}

template <std::size_t N>
int add_media(sdp_media_t* (&slots)[N], sdp_media_t* media, int pos) {
    if (pos == -1) {
        for (auto& m : slots)
            if (m == nullptr) {
                m = media;
                return 0;
            }
        return -1;
    }
    if (pos < 0 || pos >= static_cast<int>(N)) return -1;
    slots[pos] = media;
    return 0;
}

template <std::size_t N>
int del_media(sdp_media_t* (&slots)[N], int pos) {
    if (pos < 0 || pos >= static_cast<int>(N)) return -1;
    if (slots[pos] != nullptr) sdp_media_free(slots[pos]);
    slots[pos] = nullptr;
    return 0;
}

// The text of an rtpmap value from its first space on; null when it has none.
const char* after_space(const char* v) {
    return v != nullptr ? std::strchr(v, ' ') : nullptr;
}

const char* first_payload(sdp_media_t* m) {
    return static_cast<const char*>(osip_list_get(&m->m_payloads, 0));
}

template <std::size_t N>
sdp_media_t* find_by_rtpmap(sdp_media_t* const (&slots)[N], const char* payload, const char* rtpmap,
                            bool video) {
    if (rtpmap == nullptr) {
        if (payload == nullptr) return nullptr;
        std::size_t len = std::strlen(payload);
        for (auto* m : slots) {
            if (m == nullptr) continue;
            const char* p = first_payload(m);
            if (p != nullptr && std::strlen(p) == len && osip_strncasecmp(p, payload, len) == 0)
                return m;
        }
        return nullptr;
    }
    const char* offered = after_space(rtpmap);
    if (offered == nullptr) return nullptr;
    for (auto* m : slots) {
        if (m == nullptr) continue;
        for (int i = 0; !osip_list_eol(&m->a_attributes, i); ++i) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, i));
            if (a->a_att_field == nullptr || osip_strcasecmp(a->a_att_field, "rtpmap") != 0 ||
                a->a_att_value == nullptr)
                continue;
            const char* local = after_space(a->a_att_value);
            if (local == nullptr) continue;
            if (video) {
                if (osip_strcasecmp(local, offered) == 0) return m;
                continue;
            }
            std::size_t n = std::min(std::strlen(local), std::strlen(offered));
            if (osip_strncasecmp(local, offered, n) == 0 || str_n_cmp(local, offered, "723") ||
                str_n_cmp(local, offered, "729"))
                return m;
        }
    }
    return nullptr;
}

// The offered rtpmap value for a payload: the first rtpmap attribute whose value begins with it.
const char* offered_rtpmap(sdp_media_t* remote_media, const char* payload) {
    std::size_t len = std::strlen(payload);
    for (int i = 0; !osip_list_eol(&remote_media->a_attributes, i); ++i) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&remote_media->a_attributes, i));
        if (a->a_att_field == nullptr || osip_strncasecmp(a->a_att_field, "rtpmap", 6) != 0)
            continue;
        if (a->a_att_value != nullptr && osip_strncasecmp(a->a_att_value, payload, len) == 0)
            return a->a_att_value;
    }
    return nullptr;
}

using finder = sdp_media_t* (*)(osip_rfc3264*, const char*, const char*);

int match_with(osip_rfc3264* ctx, sdp_media_t* remote_media, sdp_media_t* result[], int size,
               finder find) {
    if (ctx == nullptr || remote_media == nullptr || result == nullptr || size < 1) return -1;
    int n = 0;
    result[0] = nullptr;
    for (int i = 0; !osip_list_eol(&remote_media->m_payloads, i); ++i) {
        auto* payload = static_cast<const char*>(osip_list_get(&remote_media->m_payloads, i));
        if (payload == nullptr) continue;
        sdp_media_t* m = find(ctx, payload, offered_rtpmap(remote_media, payload));
        if (m == nullptr) continue;
        if (n + 1 >= size) break;  // keep room for the null entry
        result[n++] = m;
        result[n] = nullptr;
    }
    return 0;
}

// Appends text when it fits with its zero byte in size.
bool append(char* answer, int size, const std::string& text) {
    std::size_t len = std::strlen(answer);
    if (len + text.size() + 1 >= static_cast<std::size_t>(size)) return false;
    std::memcpy(answer + len, text.c_str(), text.size() + 1);
    return true;
}

void print_media(sdp_media_t* m, bool with_payload) {
    if (with_payload)
        std::printf("\tm=%s %s %s %s\n", m->m_media ? m->m_media : "", m->m_port ? m->m_port : "",
                    m->m_proto ? m->m_proto : "", first_payload(m) ? first_payload(m) : "");
    else
        std::printf("m=%s %s %s X\n", m->m_media ? m->m_media : "", m->m_port ? m->m_port : "",
                    m->m_proto ? m->m_proto : "");
    for (int i = 0; !osip_list_eol(&m->a_attributes, i); ++i) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, i));
        std::printf("\ta=%s:%s\n", a->a_att_field ? a->a_att_field : "",
                    a->a_att_value ? a->a_att_value : "");
    }
    std::printf("\n");
}

}  // namespace

int osip_rfc3264_init(osip_rfc3264** out) {
    if (out == nullptr) return -1;
    *out = new (std::nothrow) osip_rfc3264{};
    return *out == nullptr ? -1 : 0;
}

void osip_rfc3264_free(osip_rfc3264* ctx) {
    if (ctx == nullptr) return;
    osip_rfc3264_reset_media(ctx);
    delete ctx;
}

int osip_rfc3264_reset_media(osip_rfc3264* ctx) {
    if (ctx == nullptr) return -1;
    free_all(ctx->audio_medias);
    free_all(ctx->video_medias);
    free_all(ctx->t38_medias);
    free_all(ctx->app_medias);
    return 0;
}

int osip_rfc3264_add_audio_media(osip_rfc3264* ctx, sdp_media_t* media, int pos) {
    return ctx == nullptr ? -1 : add_media(ctx->audio_medias, media, pos);
}
int osip_rfc3264_add_video_media(osip_rfc3264* ctx, sdp_media_t* media, int pos) {
    return ctx == nullptr ? -1 : add_media(ctx->video_medias, media, pos);
}
int osip_rfc3264_add_t38_media(osip_rfc3264* ctx, sdp_media_t* media, int pos) {
    return ctx == nullptr ? -1 : add_media(ctx->t38_medias, media, pos);
}
int osip_rfc3264_del_audio_media(osip_rfc3264* ctx, int pos) {
    return ctx == nullptr ? -1 : del_media(ctx->audio_medias, pos);
}
int osip_rfc3264_del_video_media(osip_rfc3264* ctx, int pos) {
    return ctx == nullptr ? -1 : del_media(ctx->video_medias, pos);
}
int osip_rfc3264_del_t38_media(osip_rfc3264* ctx, int pos) {
    return ctx == nullptr ? -1 : del_media(ctx->t38_medias, pos);
}

int osip_rfc3264_endof_media(osip_rfc3264* ctx, int i) {
    if (ctx == nullptr) return -1;
    int total = count_used(ctx->audio_medias) + count_used(ctx->video_medias) +
                count_used(ctx->t38_medias) + count_used(ctx->app_medias);
    return i >= total ? 1 : 0;
}

sdp_media_t* osip_rfc3264_get(osip_rfc3264* ctx, int i) {
    if (ctx == nullptr || i < 0) return nullptr;
    int n = count_used(ctx->audio_medias);
    if (i < n) return ctx->audio_medias[i];
    i -= n;
    n = count_used(ctx->video_medias);
    if (i < n) return ctx->video_medias[i];
    i -= n;
    n = count_used(ctx->t38_medias);
    if (i < n) return ctx->t38_medias[i];
    i -= n;
    n = count_used(ctx->app_medias);
    if (i < n) return ctx->app_medias[i];
    return nullptr;
}

sdp_media_t* osip_rfc3264_find_audio(osip_rfc3264* ctx, const char* payload, const char* rtpmap) {
    return ctx == nullptr ? nullptr : find_by_rtpmap(ctx->audio_medias, payload, rtpmap, false);
}
sdp_media_t* osip_rfc3264_find_video(osip_rfc3264* ctx, const char* payload, const char* rtpmap) {
    return ctx == nullptr ? nullptr : find_by_rtpmap(ctx->video_medias, payload, rtpmap, true);
}
sdp_media_t* osip_rfc3264_find_t38(osip_rfc3264*) {
    return nullptr;
}
sdp_media_t* osip_rfc3264_find_app(osip_rfc3264*) {
    return nullptr;
}

int str_n_cmp(const char* a, const char* b, const char* needle) {
    if (a == nullptr || b == nullptr || needle == nullptr) return 0;
    return (std::strstr(a, needle) != nullptr && std::strstr(b, needle) != nullptr) ? 1 : 0;
}

int osip_rfc3264_match_audio(osip_rfc3264* ctx, sdp_message_t*, sdp_media_t* remote_media,
                             sdp_media_t* result[], int size) {
    return match_with(ctx, remote_media, result, size, &osip_rfc3264_find_audio);
}
int osip_rfc3264_match_video(osip_rfc3264* ctx, sdp_message_t*, sdp_media_t* remote_media,
                             sdp_media_t* result[], int size) {
    return match_with(ctx, remote_media, result, size, &osip_rfc3264_find_video);
}
int osip_rfc3264_match_t38(osip_rfc3264* ctx, sdp_message_t*, sdp_media_t*, sdp_media_t* result[]) {
    if (result != nullptr) result[0] = nullptr;
    return ctx == nullptr ? -1 : 0;
}
int osip_rfc3264_match_app(osip_rfc3264* ctx, sdp_message_t*, sdp_media_t*, sdp_media_t* result[]) {
    if (result != nullptr) result[0] = nullptr;
    return ctx == nullptr ? -1 : 0;
}

int osip_rfc3264_match(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* audio[],
                       sdp_media_t* video[], sdp_media_t* t38[], sdp_media_t* app[], int pos,
                       int size) {
    for (sdp_media_t** r : {audio, video, t38, app})
        if (r != nullptr) r[0] = nullptr;
    if (ctx == nullptr || remote == nullptr || pos < 0 || osip_list_eol(&remote->m_medias, pos))
        return -1;
    auto* m = static_cast<sdp_media_t*>(osip_list_get(&remote->m_medias, pos));
    if (m->m_media == nullptr) return 0;
    if (osip_strcasecmp(m->m_media, "audio") == 0)
        return osip_rfc3264_match_audio(ctx, remote, m, audio, size);
    if (osip_strcasecmp(m->m_media, "video") == 0)
        return osip_rfc3264_match_video(ctx, remote, m, video, size);
    if (osip_strcasecmp(m->m_media, "image") == 0)
        return osip_rfc3264_match_t38(ctx, remote, m, t38);
    if (osip_strcasecmp(m->m_media, "application") == 0)
        return osip_rfc3264_match_app(ctx, remote, m, app);
    return 0;
}

int osip_rfc3264_prepare_answer(osip_rfc3264* ctx, sdp_message_t* remote, char* answer, int size) {
    if (ctx == nullptr || remote == nullptr || answer == nullptr || size <= 0) return -1;
    answer[0] = '\0';
    if (osip_list_size(&remote->t_descrs) > 0 &&
        !append(
            answer, size,
            "v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\nc=IN IP4 TOREPLACE\r\n"))
        return -1;
    for (int i = 0; !osip_list_eol(&remote->t_descrs, i); ++i) {
        auto* t = static_cast<sdp_time_descr_t*>(osip_list_get(&remote->t_descrs, i));
        std::string line = (t->t_start_time != nullptr && t->t_stop_time != nullptr)
                               ? "t=" + std::string(t->t_start_time) + " " + t->t_stop_time + "\r\n"
                               : std::string("t=0 0\r\n");
        if (!append(answer, size, line)) return -1;
        for (int j = 0; !osip_list_eol(&t->r_repeats, j); ++j) {
            auto* r = static_cast<const char*>(osip_list_get(&t->r_repeats, j));
            if (r != nullptr && !append(answer, size, "r=" + std::string(r) + "\r\n")) return -1;
        }
    }
    for (int i = 0; !osip_list_eol(&remote->m_medias, i); ++i) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&remote->m_medias, i));
        char port = 'X';
        const char* direction = "\r\n";
        for (int j = 0; !osip_list_eol(&m->a_attributes, j); ++j) {
            auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, j));
            if (a->a_att_field == nullptr || a->a_att_value != nullptr ||
                std::strlen(a->a_att_field) != 8)
                continue;
            std::string f = a->a_att_field;
            if (f == "sendonly") {
                direction = "\r\na=recvonly\r\n";
            } else if (f == "recvonly") {
                direction = "\r\na=sendonly\r\n";
            } else if (f == "sendrecv") {
                direction = "\r\n";
            } else if (f == "inactive") {
                direction = "\r\na=inactive\r\n";
                port = '0';
            } else {
                continue;
            }
            break;
        }
        if (m->m_media == nullptr || m->m_proto == nullptr || m->m_number_of_port != nullptr)
            return -1;
        std::string line =
            "m=" + std::string(m->m_media) + " " + port + " " + m->m_proto + " " + direction;
        if (!append(answer, size, line)) return -1;
    }
    return 0;
}

int osip_rfc3264_complete_answer(osip_rfc3264* ctx, sdp_message_t* remote, sdp_message_t* answer,
                                 sdp_media_t* local_media, int pos) {
    if (ctx == nullptr || remote == nullptr || answer == nullptr || local_media == nullptr ||
        pos < 0)
        return -1;
    if (osip_list_eol(&remote->m_medias, pos) || osip_list_eol(&answer->m_medias, pos)) return -1;
    auto* am = static_cast<sdp_media_t*>(osip_list_get(&answer->m_medias, pos));
    sdp_attribute_t* rtpmap = nullptr;
    for (int i = 0; !osip_list_eol(&local_media->a_attributes, i); ++i) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&local_media->a_attributes, i));
        if (a->a_att_field != nullptr && osip_strcasecmp(a->a_att_field, "rtpmap") == 0 &&
            a->a_att_value != nullptr) {
            rtpmap = a;
            break;
        }
    }
    const char* payload = first_payload(local_media);
    if (rtpmap == nullptr || payload == nullptr) return -1;
    char* p = osip_strdup(payload);
    sdp_attribute_t* attr = nullptr;
    if (p == nullptr || sdp_attribute_init(&attr) != 0) {
        osip_free(p);
        return -1;
    }
    attr->a_att_field = osip_strdup(rtpmap->a_att_field);
    attr->a_att_value = osip_strdup(rtpmap->a_att_value);
    if (attr->a_att_field == nullptr || attr->a_att_value == nullptr) {
        osip_free(p);
        sdp_attribute_free(attr);
        return -1;
    }
    osip_list_add(&am->m_payloads, p, -1);
    osip_list_add(&am->a_attributes, attr, -1);
    return 0;
}

int __osip_rfc3264_print_codecs(osip_rfc3264* ctx) {
    if (ctx == nullptr) return -1;
    std::printf("Audio codecs Supported:\n");
    for (auto* m : ctx->audio_medias)
        if (m != nullptr) print_media(m, true);
    std::printf("Video codecs Supported:\n");
    for (auto* m : ctx->video_medias)
        if (m != nullptr) print_media(m, true);
    std::printf("t38 configs Supported:\n");
    for (auto* m : ctx->t38_medias)
        if (m != nullptr) print_media(m, false);
    std::printf("Application config Supported:\n");
    for (auto* m : ctx->app_medias)
        if (m != nullptr) print_media(m, false);
    return 0;
}

int osip_rfc3264_remove(osip_rfc3264* ctx) {
    return ctx == nullptr ? -1 : 0;
}
int osip_rfc3264_accept_codec(const char* codec) {
    return codec == nullptr ? -1 : 0;
}
