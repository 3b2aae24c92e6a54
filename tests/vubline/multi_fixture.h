// A line with several calls under test: the multi-call handlers' call operations replaced by a
// recorder that logs what would go out and does to the calls what the phone does (a BYE or a
// CANCEL that goes out ends the call, an INVITE makes the line's current call), with any
// operation made to fail on demand.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/vubline/line_fixture.h"
#include "vub/line/line_callctl.h"
#include "vub/line/line_multi.h"
#include "vub/phone/callobj.h"
#include "vub/sipstack/dialog.h"
#include "vub/sipstack/osip.h"

class MultiFixture : public LineFixture {
  protected:
    void SetUp() override {
        LineFixture::SetUp();
        saved_ = g_line_call_ops;
        self() = this;
        g_line_call_ops = recorder();
    }
    void TearDown() override {
        // The line frees its listed calls and sessions; its current call is the test's.
        if (l_ != nullptr && l_->current_call != nullptr) line_drop_call(l_, current_call_of(*l_));
        g_line_call_ops = saved_;
        self() = nullptr;
        LineFixture::TearDown();
    }

    // A call of the line named by its called number; with a dialog when dialog_id is set.
    PhoneCall* make_call(const char* name, int role = CALL_ROLE_NONE) {
        PhoneCall* c = call_create(l_);
        c->called_number = name;
        c->is_pending = role;
        return c;
    }
    void add_listed(PhoneCall* c) { l_->calls.push_back(c); }
    // Gives the call the dialog of a call this side placed: From local_user;tag=ltag, To
    // remote_user;tag=rtag. False when the answer cannot be parsed.
    static bool give_dialog(PhoneCall* c, const std::string& call_id, const std::string& local_user,
                            const std::string& remote_user, const std::string& ltag = "lt1",
                            const std::string& rtag = "rt1") {
        const std::string text =
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
            "From: <sip:" +
            local_user + "@127.0.0.1>;tag=" + ltag +
            "\r\n"
            "To: <sip:" +
            remote_user + "@127.0.0.1>;tag=" + rtag +
            "\r\n"
            "Call-ID: " +
            call_id +
            "\r\nCSeq: 1 INVITE\r\n"
            "Contact: <sip:" +
            remote_user + "@127.0.0.1:5070>\r\nContent-Length: 0\r\n\r\n";
        osip_message_t* msg = nullptr;
        if (osip_message_init(&msg) != 0) return false;
        const bool ok = osip_message_parse(msg, text.c_str(), text.size()) == 0 &&
                        osip_dialog_init_as_uac(&c->dialog, msg) == 0;
        osip_message_free(msg);
        return ok;
    }
    std::vector<std::string> take_log() {
        std::vector<std::string> out;
        out.swap(log_);
        return out;
    }
    // Every word the UI peer has got so far, without the NUL of each.
    std::vector<std::string> words() {
        std::vector<std::string> out;
        flush();
        std::string w;
        while (peer.recv(&w, 50)) {
            if (!w.empty() && w.back() == '\0') w.pop_back();
            out.push_back(w);
        }
        return out;
    }

    std::vector<std::string> log_;
    std::set<std::string> failing_;  // operation names that fail
    int invite_result_ = 0;

  private:
    static MultiFixture*& self() {
        static MultiFixture* f = nullptr;
        return f;
    }
    static std::string name(const PhoneCall* c) {
        return c != nullptr ? c->called_number : std::string("-");
    }
    static int rec(const std::string& op, const std::string& entry) {
        self()->log_.push_back(entry);
        return self()->failing_.count(op) != 0 ? -1 : 0;
    }
    static LineCallOps recorder() {
        LineCallOps ops{};
        ops.reinvite = [](line* l, int kind) {
            return rec("reinvite",
                       "reinvite " + std::to_string(kind) + " " + name(current_call_of(*l)));
        };
        ops.refer = [](line*, PhoneCall* call, std::string& target, const char* replaces,
                       const char* request_target) {
            return rec("refer", "refer " + name(call) + " " + target + " " +
                                    (replaces != nullptr ? replaces : "-") + " " +
                                    (request_target != nullptr ? request_target : "-"));
        };
        ops.connect = [](line* l) {
            return rec("connect", "connect " + name(current_call_of(*l)));
        };
        ops.unanswer = [](line* l, int status) {
            return rec("unanswer",
                       "unanswer " + name(current_call_of(*l)) + " " + std::to_string(status));
        };
        ops.invite = [](line* l, std::string& number) {
            self()->log_.push_back("invite " + number);
            if (self()->invite_result_ >= 0) {
                PhoneCall* c = call_create(l);
                c->called_number = number;
                l->current_call = c;
            }
            return self()->invite_result_;
        };
        ops.bye = [](line* l, PhoneCall* call) {
            if (rec("bye", "bye " + name(call)) != 0) return -1;
            line_drop_call(l, call);
            return 0;
        };
        ops.cancel = [](line* l, PhoneCall* call) {
            if (rec("cancel", "cancel " + name(call)) != 0) return -1;
            line_drop_call(l, call);
            return 0;
        };
        ops.flashhook = [](line*) { return rec("flashhook", "flashhook"); };
        ops.notify = [](line*, PhoneCall* call, const char* sipfrag) {
            std::string status = sipfrag != nullptr ? sipfrag : "";
            status = status.substr(0, status.find("\r\n"));
            return rec("notify", "notify " + name(call) + " " + status);
        };
        ops.init_media = [](line*, PhoneCall* call, int use_local, int no_enable) {
            return rec("init_media", "init_media " + name(call) + " " + std::to_string(use_local) +
                                         " " + std::to_string(no_enable));
        };
        ops.enable_media = [](line*, PhoneCall* call) {
            return rec("enable_media", "enable_media " + name(call));
        };
        ops.enable_media_conf = [](line*, PhoneCall* call) {
            return rec("enable_media_conf", "enable_media_conf " + name(call));
        };
        ops.close_media = [](line*, PhoneCall* call) {
            return rec("close_media", "close_media " + name(call));
        };
        return ops;
    }

    LineCallOps saved_{};
};
