// Differential test: on real messages our parse + print and libosip2's own keep the same header
// set and the same body.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/sipstack/helpers.h"

using namespace sipstack_test;

namespace {

std::string reference_print(const std::string& path, int* status) {
    std::string cmd = std::string(SIPSTACK_OSIP_REF) + " '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

class Differential : public ::testing::TestWithParam<const char*> {};

TEST_P(Differential, SameHeadersAndBodyAsTheLibrary) {
    std::string path = fixture_path(std::string("corpus/") + GetParam() + ".sip");
    int status = -1;
    std::string theirs = reference_print(path, &status);
    ASSERT_EQ(status, 0) << path;
    message_ptr m = parse(read_file(path));
    ASSERT_NE(m, nullptr);
    std::string ours = print(m.get());
    EXPECT_EQ(header_set(ours), header_set(theirs)) << "ours:\n"
                                                    << ours << "\nlibosip2:\n"
                                                    << theirs;
    EXPECT_EQ(body_of(ours), body_of(theirs));
}

INSTANTIATE_TEST_SUITE_P(Corpus, Differential,
                         ::testing::Values("register", "register_auth", "401", "407", "invite_sdp",
                                           "200_sdp", "bye", "notify", "message", "200_authinfo",
                                           "info_dtmf"));

}  // namespace
