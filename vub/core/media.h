// Line media helpers: the codec list an account offers (from its codec preference key), the
// table that maps qd's codec names to SDP names and payload types, and the callbacks of a line's
// watch connection to qd.
#pragma once

#include <string>
#include <vector>

#include "vub/core/ksock.h"
#include "vub/core/line_if.h"

struct codec_row {
    const char* name;  // null ends the table
};

// "ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm".
extern const codec_row codec_table[];
inline constexpr int CODEC_TABLE_ROWS = 7;

struct codec_list {
    std::string type = "audio";
    void* arg = nullptr;
    std::vector<const codec_row*> rows;  // in offer order
};

struct qd_item {
    const char* sdp_name;  // null ends the table
    const char* qd_name;
    int payload_type;
    int frame_bytes;
    int frames_per_packet;
    int frame_ms;
    std::string holder;
    int in_use;
};
extern qd_item qd_map[];

codec_list build_qd_info(int account_index, void* arg);
const codec_row* codec_list_find(const std::vector<const codec_row*>& rows, const char* name);
// The next codec name of a preference text, or an empty text at its end; moves the cursor.
std::string codec_pref_next_token(const char* text, size_t* cursor);
qd_item* find_qd_item_by_sdp(const char* name);
qd_item* find_qd_item_by_qd(const char* name);
qd_item* find_qd_item_by_pt(int payload_type);
void qd_map_reset();
void qd_map_print();

int qd_trans_send(ksock* entry);
int qd_trans_recv(ksock* entry);
int qd_trans_error(ksock* entry);

// Connects the line's watch connection to qd_addr (a unix connection is bound locally to
// local_path first), registers it with the qd_trans_* callbacks and replaces the line's qd client
// with a new one on qd_addr. 0, or 1 when anything failed (the caller tries again later).
int qd_watch_connect(line* l, klist* socks, const char* local_path);
