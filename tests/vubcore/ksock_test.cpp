#include "vub/core/ksock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vub/core/resolver.h"

namespace {
struct trace {
    std::vector<std::string> calls;
};

int on_recv(ksock* e) {
    static_cast<trace*>(e->arg)->calls.push_back("in" + std::to_string(e->fd));
    char buf[64];
    (void)::recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
    return 0;
}
int on_send(ksock* e) {
    static_cast<trace*>(e->arg)->calls.push_back("out" + std::to_string(e->fd));
    return ksock_send_first(e);
}
int on_error(ksock* e) {
    static_cast<trace*>(e->arg)->calls.push_back("err" + std::to_string(e->fd));
    return 0;
}

class VubcoreKsock : public ::testing::Test {
  protected:
    void SetUp() override { ksock_list_init(&list); }
    void TearDown() override {
        klist_destroy(&list);
        for (int fd : fds) ::close(fd);
    }
    // A connected datagram pair; the first end is registered.
    std::pair<int, int> pair(int type = SOCK_DGRAM) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        ksock_register(&list, sv[0], on_send, on_recv, on_error, &t);
        return {sv[0], sv[1]};
    }
    short events_of(int fd) {
        // The events the next pass will ask for.
        ksock* e = ksock_find(&list, fd);
        return static_cast<short>(POLLIN | (e->send_queue.count > 0 ? POLLOUT : 0));
    }
    klist list;
    trace t;
    std::vector<int> fds;
};

TEST_F(VubcoreKsock, ListIsSortedByDescriptor) {
    auto [a, pa] = pair();
    auto [b, pb] = pair();
    (void)pa;
    (void)pb;
    ASSERT_LT(a, b);
    EXPECT_EQ(static_cast<ksock*>(klist_first(&list))->fd, a);
    EXPECT_EQ(static_cast<ksock*>(klist_last(&list))->fd, b);
}

TEST_F(VubcoreKsock, OneDatagramLeavesPerWritableReportInQueueOrder) {
    auto [a, peer] = pair();
    EXPECT_EQ(events_of(a), POLLIN);
    for (const char* m : {"one", "two", "three"})
        ASSERT_EQ(ksock_send(&list, a, m, std::strlen(m)), 0);
    EXPECT_EQ(events_of(a), POLLIN | POLLOUT);
    std::vector<std::string> got;
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(ksock_run(&list, 0), 0);
        char buf[16];
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0) << "pass " << pass;
        got.emplace_back(buf, static_cast<size_t>(n));
        EXPECT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);  // only one per pass
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(events_of(a), POLLIN);
}

TEST_F(VubcoreKsock, DispatchOrderIsInThenOutThenError) {
    auto [a, peer] = pair(SOCK_STREAM);
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ::close(peer);  // hung up while data is pending
    fds.erase(fds.begin() + 1);
    ksock_send(&list, a, "y", 1);
    ksock_run(&list, 0);
    ASSERT_GE(t.calls.size(), 2u);
    EXPECT_EQ(t.calls.front(), "in" + std::to_string(a));
    EXPECT_EQ(t.calls.back(), "err" + std::to_string(a));
}

TEST_F(VubcoreKsock, SendToUnknownDescriptorQueuesNothing) {
    auto [a, peer] = pair();
    (void)peer;
    EXPECT_EQ(ksock_send(&list, a + 100, "x", 1), -1);
    EXPECT_EQ(ksock_sendto(&list, a + 100, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(ksock_find(&list, a)->send_queue.count, 0);
}

TEST_F(VubcoreKsock, ClosedEntriesLeaveOnePerPass) {
    auto [a, pa] = pair();
    auto [b, pb] = pair();
    (void)pa;
    (void)pb;
    ksock_find(&list, a)->fd = -1;
    ksock_find(&list, b)->fd = -1;
    EXPECT_EQ(list.count, 2);
    ksock_run(&list, 0);
    EXPECT_EQ(list.count, 1);
    ksock_run(&list, 0);
    EXPECT_EQ(list.count, 0);
}

struct adder {
    klist* list;
    int fd;
    trace* t;
    bool added = false;
};

TEST_F(VubcoreKsock, EntryAddedDuringPassWaitsForNextPass) {
    auto [a, peer] = pair();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    ::send(sv[1], "z", 1, 0);  // the new socket is readable at once
    static adder ad;
    ad = adder{&list, sv[0], &t};
    ksock* e = ksock_find(&list, a);
    e->arg = &ad;
    e->recv_cb = [](ksock* self) {
        auto* d = static_cast<adder*>(self->arg);
        char buf[8];
        (void)::recv(self->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (!d->added) ksock_register(d->list, d->fd, on_send, on_recv, on_error, d->t);
        d->added = true;
        return 0;
    };
    ::send(peer, "go", 2, 0);
    ksock_run(&list, 0);
    EXPECT_TRUE(ad.added);
    EXPECT_TRUE(t.calls.empty());  // not dispatched in the pass that added it
    ksock_run(&list, 0);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"in" + std::to_string(sv[0])}));
}

TEST_F(VubcoreKsock, DnsSendtoWaitsForTheAnswerAndDropsWhenEntryIsGone) {
    auto [a, peer] = pair();
    (void)peer;
    resolver r;
    resolver_init(&r, nullptr);
    EXPECT_EQ(ksock_dns_sendto(&list, a, "hi", 2, "sip.test", 5060, &r), 0);
    EXPECT_EQ(ksock_find(&list, a)->send_queue.count, 0);
    ASSERT_EQ(r.waiting.count, 1);
    auto* w = static_cast<wait_item*>(klist_pop(&r.waiting));
    w->cb(0, htonl(0x7f000001), w->arg);  // the look-up ends
    ksock* e = ksock_find(&list, a);
    ASSERT_EQ(e->send_queue.count, 1);
    auto* b = static_cast<send_buf*>(klist_first(&e->send_queue));
    auto* sin = reinterpret_cast<const sockaddr_in*>(b->addr.data());
    EXPECT_EQ(ntohs(sin->sin_port), 5060);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7f000001u);
    delete w;

    // A datagram whose socket was closed and removed meanwhile is dropped, not queued.
    ksock_dns_sendto(&list, a, "hi", 2, "other.test", 5060, &r);
    w = static_cast<wait_item*>(klist_pop(&r.waiting));
    e->fd = -1;
    ksock_run(&list, 0);
    EXPECT_EQ(ksock_find(&list, a), nullptr);
    w->cb(0, htonl(0x7f000001), w->arg);  // must not touch the freed entry (ASan)
    delete w;

    // A timed-out look-up drops its datagram.
    auto [c, pc] = pair();
    (void)pc;
    ksock_dns_sendto(&list, c, "hi", 2, "late.test", 5060, &r);
    w = static_cast<wait_item*>(klist_pop(&r.waiting));
    w->cb(1, 0, w->arg);
    EXPECT_EQ(ksock_find(&list, c)->send_queue.count, 0);
    delete w;
    resolver_destroy(&r);
}

// A UI peer is reached by sendto on an unbound-to-peer datagram socket, which polls writable even
// while the peer's queue is full. Datagrams the peer has no room for wait and go later, in order;
// none is lost.
TEST_F(VubcoreKsock, DatagramsToAFullPeerWaitAndKeepTheirOrder) {
    char dir[] = "/tmp/ksocktestXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string here = std::string(dir) + "/here", there = std::string(dir) + "/there";
    auto bound = [](const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const int a = bound(here), peer = bound(there);
    fds.push_back(a);
    fds.push_back(peer);
    ksock_register(&list, a, on_send, on_recv, on_error, &t);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, there.c_str(), sizeof to.sun_path - 1);
    constexpr int kWords = 200;  // far more than a datagram socket's default queue
    for (int i = 0; i < kWords; ++i) {
        const std::string word = "word " + std::to_string(i);
        ASSERT_EQ(ksock_sendto(&list, a, word.data(), word.size(), reinterpret_cast<sockaddr*>(&to),
                               sizeof to),
                  0);
    }
    std::vector<std::string> got;
    for (int pass = 0; pass < 2000 && static_cast<int>(got.size()) < kWords; ++pass) {
        ksock_run(&list, 20);
        // The peer reads only now and then, so that its queue fills in between.
        if (pass % 3 == 0) {
            char buf[64];
            ssize_t n;
            while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                got.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_EQ(static_cast<int>(got.size()), kWords);
    for (int i = 0; i < kWords; ++i) EXPECT_EQ(got[i], "word " + std::to_string(i));
    ::unlink(here.c_str());
    ::unlink(there.c_str());
    ::rmdir(dir);
}

// A peer that never reads keeps at most the queue's bound, the newest datagrams.
TEST_F(VubcoreKsock, QueueForAPeerThatTakesNothingIsBounded) {
    auto [a, pa] = pair();
    (void)pa;
    for (int i = 0; i < KSOCK_SEND_QUEUE_MAX + 10; ++i) {
        const std::string word = std::to_string(i);
        ASSERT_EQ(ksock_send(&list, a, word.data(), word.size()), 0);
    }
    ksock* e = ksock_find(&list, a);
    ASSERT_EQ(e->send_queue.count, KSOCK_SEND_QUEUE_MAX);
    auto* first = static_cast<send_buf*>(klist_first(&e->send_queue));
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "10");
}
}  // namespace
