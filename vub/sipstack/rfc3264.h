// SDP offer/answer matching: the local media (codecs) of an account or a line, and the answer
// to a remote offer built from them.
#pragma once

#include <osipparser2/sdp_message.h>

inline constexpr int osip_rfc3264_max_audio = 100;
inline constexpr int osip_rfc3264_max_video = 100;
inline constexpr int osip_rfc3264_max_t38 = 2;
inline constexpr int osip_rfc3264_max_app = 100;

struct osip_rfc3264 {
    sdp_media_t* audio_medias[osip_rfc3264_max_audio];
    sdp_media_t* video_medias[osip_rfc3264_max_video];
    sdp_media_t* t38_medias[osip_rfc3264_max_t38];
    sdp_media_t* app_medias[osip_rfc3264_max_app];
};

int osip_rfc3264_init(osip_rfc3264** out);
void osip_rfc3264_free(osip_rfc3264* ctx);
int osip_rfc3264_reset_media(osip_rfc3264* ctx);
int osip_rfc3264_add_audio_media(osip_rfc3264* ctx, sdp_media_t* media, int pos);
int osip_rfc3264_add_video_media(osip_rfc3264* ctx, sdp_media_t* media, int pos);
int osip_rfc3264_add_t38_media(osip_rfc3264* ctx, sdp_media_t* media, int pos);
int osip_rfc3264_del_audio_media(osip_rfc3264* ctx, int pos);
int osip_rfc3264_del_video_media(osip_rfc3264* ctx, int pos);
int osip_rfc3264_del_t38_media(osip_rfc3264* ctx, int pos);
int osip_rfc3264_endof_media(osip_rfc3264* ctx, int i);
sdp_media_t* osip_rfc3264_get(osip_rfc3264* ctx, int i);
sdp_media_t* osip_rfc3264_find_audio(osip_rfc3264* ctx, const char* payload, const char* rtpmap);
sdp_media_t* osip_rfc3264_find_video(osip_rfc3264* ctx, const char* payload, const char* rtpmap);
sdp_media_t* osip_rfc3264_find_t38(osip_rfc3264* ctx);
sdp_media_t* osip_rfc3264_find_app(osip_rfc3264* ctx);
// Fills the null-ended result lists for the offered m= line at pos. Each list must have room for
// one entry per offered payload plus the null; `size` gives that room (entries beyond it are not
// written).
int osip_rfc3264_match(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* audio[],
                       sdp_media_t* video[], sdp_media_t* t38[], sdp_media_t* app[], int pos,
                       int size = 100);
int osip_rfc3264_match_audio(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* remote_media,
                             sdp_media_t* result[], int size = 100);
int osip_rfc3264_match_video(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* remote_media,
                             sdp_media_t* result[], int size = 100);
int osip_rfc3264_match_t38(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* remote_media,
                           sdp_media_t* result[]);
int osip_rfc3264_match_app(osip_rfc3264* ctx, sdp_message_t* remote, sdp_media_t* remote_media,
                           sdp_media_t* result[]);
int osip_rfc3264_prepare_answer(osip_rfc3264* ctx, sdp_message_t* remote, char* answer, int size);
int osip_rfc3264_complete_answer(osip_rfc3264* ctx, sdp_message_t* remote, sdp_message_t* answer,
                                 sdp_media_t* local_media, int pos);
int __osip_rfc3264_print_codecs(osip_rfc3264* ctx);
int str_n_cmp(const char* a, const char* b, const char* needle);
int osip_rfc3264_remove(osip_rfc3264* ctx);
int osip_rfc3264_accept_codec(const char* codec);
