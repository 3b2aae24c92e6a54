// The socket registry and its dispatch, the scheduler, the loops, quit and exit, signals and
// the crash report. Tests that run app_init or app_run do so in a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/sched.h"
#include "framework/sockreg.h"
#include "framework/timer.h"

extern char** environ;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void close_b() {
        close(b);
        b = -1;
    }
};

struct Call {
    int who;
    int flags;
    int fd;
};
std::vector<Call> g_calls;
std::function<void(int who, int flags, int fd)> g_action;

void record(int who, int flags, int fd) {
    g_calls.push_back({who, flags, fd});
    if (g_action) g_action(who, flags, fd);
}
void cb1(void* arg, int flags, int fd) {
    record(1 + 10 * (arg != nullptr ? *static_cast<int*>(arg) : 0), flags, fd);
}
void cb2(void* arg, int flags, int fd) {
    record(2 + 10 * (arg != nullptr ? *static_cast<int*>(arg) : 0), flags, fd);
}

int g_a = 0, g_b = 1, g_c = 2;

class FwRegistry : public testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        g_action = nullptr;
    }
    void TearDown() override {
        for (int* arg : {&g_a, &g_b, &g_c}) unregister_object(arg);
        pfd_defragment();
        g_action = nullptr;
    }
    // One loop cycle without waiting, its log lines captured.
    std::string cycle() {
        testing::internal::CaptureStderr();
        _app_schedule();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(FwRegistry, SameTripleReplacesItsEvents) {
    Pair p;
    int size = sock_registry_size();
    EXPECT_EQ(register_sock(p.a, SOCK_EV_READ, &g_a, cb1), size + 1);
    EXPECT_EQ(register_sock(p.a, SOCK_EV_WRITE, &g_a, cb1), size);
    EXPECT_EQ(sock_registry_size(), size + 1);
    cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].flags, SOCK_EV_WRITE);  // writable, and no longer asked for reading
}

TEST_F(FwRegistry, OneDescriptorWithTwoCallbacks) {
    Pair p;
    register_sock(p.a, SOCK_EV_READ, &g_a, cb1);
    register_sock(p.a, SOCK_EV_READ, &g_a, cb2);
    cycle();
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(write(p.b, "x", 1), 1);
    cycle();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].who, 1);
    EXPECT_EQ(g_calls[1].who, 2);
    EXPECT_EQ(g_calls[0].flags, SOCK_EV_READ);
    EXPECT_EQ(g_calls[0].fd, p.a);
}

TEST_F(FwRegistry, CallbackUnregistersALaterReadyEntry) {
    Pair p, q;
    register_sock(p.a, SOCK_EV_READ, &g_a, cb1);
    register_sock(q.a, SOCK_EV_READ, &g_b, cb2);
    write(p.b, "x", 1);
    write(q.b, "y", 1);
    g_action = [&](int who, int, int) {
        if (who == 1) {
            EXPECT_EQ(unregister_sock(q.a, &g_b, cb2), 0);
        }
    };
    int size = sock_registry_size();
    cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, 1);
    EXPECT_EQ(unregister_sock(q.a, &g_b, cb2), -1);
    EXPECT_FALSE(sock_is_registered(q.a, &g_b, cb2));
    // The removed entry leaves at the next compaction.
    EXPECT_EQ(sock_registry_size(), size);
    g_action = nullptr;
    cycle();
    EXPECT_EQ(sock_registry_size(), size - 1);
}

TEST_F(FwRegistry, EntryAddedDuringDispatchWaitsForTheNextPoll) {
    Pair p, q;
    write(p.b, "x", 1);
    write(q.b, "y", 1);
    register_sock(p.a, SOCK_EV_READ, &g_a, cb1);
    g_action = [&](int who, int, int) {
        if (who == 1) register_sock(q.a, SOCK_EV_READ, &g_b, cb2);
    };
    cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    cycle();
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].who, 12);
}

// A descriptor number that is closed and given to a new socket between two waits is waited on
// as the new socket; a file that cannot be waited on through epoll (a regular file) is still
// reported ready; a descriptor closed while a duplicate lives on, and never unregistered, makes
// no endless readiness once unregistered.
TEST_F(FwRegistry, ReusedNumbersFilesAndDuplicatesAreWaitedOnAsPollWould) {
    int number;
    {
        Pair old;
        register_sock(old.a, SOCK_EV_READ, &g_a, cb1);
        cycle();
        unregister_sock(old.a, &g_a, cb1);
        number = old.a;
    }
    Pair p;  // most likely given the numbers just freed
    if (p.a != number) std::swap(p.a, p.b);
    register_sock(p.a, SOCK_EV_READ, &g_b, cb2);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, 12);
    EXPECT_EQ(g_calls[0].fd, p.a);
    unregister_object(&g_b);

    char path[] = "/tmp/fwloop-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    register_sock(file, SOCK_EV_READ, &g_c, cb1);
    g_calls.clear();
    cycle();
    ASSERT_EQ(g_calls.size(), 1u) << "a regular file is always readable";
    EXPECT_EQ(g_calls[0].fd, file);
    unregister_sock(file, &g_c, cb1);
    close(file);

    Pair q;
    int dup_fd = dup(q.a);
    register_sock(q.a, SOCK_EV_READ, &g_c, cb1);
    ASSERT_EQ(write(q.b, "y", 1), 1);
    g_calls.clear();
    cycle();
    EXPECT_EQ(g_calls.size(), 1u);
    int closed = q.a;
    close(q.a);  // the file lives on in dup_fd
    q.a = -1;
    unregister_sock(closed, &g_c, cb1);
    g_calls.clear();
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_TRUE(g_calls.empty());
    // And the loop waits again: a wait with a time-out takes its time.
    pfd_defragment();
    auto start = std::chrono::steady_clock::now();
    sockreg_poll(50);
    sockreg_poll(50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    close(dup_fd);
}

// A connected pair of sockets over loopback TCP.
struct TcpPair {
    int a = -1, b = -1;
    TcpPair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            listen(l, 1) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            return;
        b = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(b, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
            a = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST_F(FwRegistry, ClosedPeerIsUnregisteredOnceNothingIsLeftToRead) {
    struct Case {
        bool tcp;
        const char* left;  // what the peer sent before closing
        bool reads;        // whether the callback reads what is there
        int cycles_registered;
        bool hang_up;  // whether poll reports a hang-up (a unix stream does, TCP only its end)
    } cases[] = {
        {false, "", false, 0, true},     // the callback ignores the end: taken out at once
        {false, "abc", false, 2, true},  // data still waiting is not thrown away
        {false, "abc", true, 0, true},  {true, "", false, 0, false},
        {true, "abc", false, 2, false}, {true, "abc", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tcp ? "tcp " : "unix ") + c.left + (c.reads ? " read" : ""));
        Pair up;
        TcpPair tp;
        int a = c.tcp ? tp.a : up.a;
        int& b = c.tcp ? tp.b : up.b;
        ASSERT_GE(a, 0);
        if (*c.left) {
            ASSERT_EQ(write(b, c.left, strlen(c.left)), (ssize_t)strlen(c.left));
        }
        close(b);
        b = -1;
        // Wait until the end of the stream has arrived.
        pollfd pf{a, POLLRDHUP, 0};
        ASSERT_EQ(poll(&pf, 1, 10000), 1);
        register_sock(a, SOCK_EV_READ, &g_a, cb1);
        g_calls.clear();
        g_action = [&](int, int, int fd) {
            char buf[16];
            if (c.reads)
                while (read(fd, buf, sizeof buf) > 0) {
                }
        };
        int registered = 0;
        std::string log;
        for (int i = 0; i < 2; ++i) {
            log += cycle();
            if (sock_is_registered(a, &g_a, cb1)) ++registered;
        }
        EXPECT_EQ(registered, c.cycles_registered);
        ASSERT_FALSE(g_calls.empty());
        EXPECT_EQ(g_calls[0].flags & SOCK_EV_READ, SOCK_EV_READ);
        if (c.hang_up) {
            EXPECT_EQ(g_calls[0].flags & SOCK_EV_ERROR, SOCK_EV_ERROR);
            EXPECT_NE(log.find("Hang up: " + std::to_string(a)), std::string::npos) << log;
        }
        // Taken out, it gets no further calls.
        EXPECT_EQ(g_calls.size(), static_cast<size_t>(c.cycles_registered == 0 ? 1 : 2));
        unregister_sock(a, &g_a, cb1);
        g_action = nullptr;
    }
}

TEST_F(FwRegistry, InvalidDescriptorIsReportedAndUnregistered) {
    int fd;
    {
        Pair p;
        fd = dup(p.a);
    }
    close(fd);
    register_sock(fd, SOCK_EV_READ, &g_c, cb1);
    std::string log = cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].flags, SOCK_EV_ERROR);
    EXPECT_NE(log.find("Invalid: " + std::to_string(fd) + " callback="), std::string::npos) << log;
    EXPECT_FALSE(sock_is_registered(fd, &g_c, cb1));
    cycle();
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(FwRegistry, UnregisterObjectTakesAllItsEntriesAndTasks) {
    Pair p, q;
    register_sock(p.a, SOCK_EV_WRITE, &g_a, cb1);
    register_sock(q.a, SOCK_EV_WRITE, &g_a, cb2);
    register_sock(q.a, SOCK_EV_WRITE, &g_b, cb2);
    schedule_task(
        &g_a, [](void*) { ADD_FAILURE() << "task of an unregistered object ran"; }, 16);
    unregister_object(&g_a);
    EXPECT_FALSE(sock_is_registered(p.a, &g_a, cb1));
    EXPECT_FALSE(sock_is_registered(q.a, &g_a, cb2));
    EXPECT_TRUE(sock_is_registered(q.a, &g_b, cb2));
    cycle();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].who, 12);
    EXPECT_EQ(unregister_sock(-1, &g_a, cb1), -1);
}

TEST_F(FwRegistry, ManyEntriesKeepTheirOrderThroughCompaction) {
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<int> args(40);
    for (int i = 0; i < 40; ++i) {
        args[i] = i;
        pairs.push_back(std::make_unique<Pair>());
        register_sock(pairs.back()->a, SOCK_EV_WRITE, &args[i], cb1);
    }
    for (int i = 0; i < 40; i += 3) unregister_sock(pairs[i]->a, &args[i], cb1);
    cycle();
    std::vector<int> seen;
    for (const Call& c : g_calls) seen.push_back((c.who - 1) / 10);
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i)
        if (i % 3 != 0) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    for (int i = 0; i < 40; ++i) unregister_sock(pairs[i]->a, &args[i], cb1);
    pfd_defragment();
}

// Scheduler: one task per loop cycle, lower priorities first.
std::vector<std::string> g_ran;
void task_f(void* arg) {
    g_ran.push_back(std::string("f") + static_cast<const char*>(arg));
}
void task_g(void* arg) {
    g_ran.push_back(std::string("g") + static_cast<const char*>(arg));
}
char kA[] = "a", kB[] = "b", kC[] = "c";

class FwScheduler : public testing::Test {
  protected:
    void SetUp() override { g_ran.clear(); }
    void TearDown() override {
        for (char* arg : {kA, kB, kC}) cancel_all_task(arg);
    }
    std::vector<std::string> cycles(int n) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; ++i) {
            _app_schedule();
            g_ran.push_back("|");
        }
        testing::internal::GetCapturedStderr();
        return g_ran;
    }

  public:
    void add(char* arg, task_callback cb, int prio) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(schedule_task(arg, cb, prio), 0);
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(FwScheduler, OrderAndReplacement) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(FwScheduler&)> setup;
        V expected;
    } cases[] = {
        {"lower priority first, one per cycle",
         [](FwScheduler& s) {
             s.add(kA, task_f, 256);
             s.add(kB, task_g, 16);
         },
         V{"gb", "|", "fa", "|", "|"}},
        {"same pair twice is one task",
         [](FwScheduler& s) {
             s.add(kA, task_f, 16);
             s.add(kA, task_f, 16);
         },
         V{"fa", "|", "|", "|"}},
        {"equal priorities in adding order",
         [](FwScheduler& s) {
             s.add(kA, task_f, 16);
             s.add(kB, task_f, 16);
         },
         V{"fa", "|", "fb", "|", "|"}},
        {"16, 100, 256",
         [](FwScheduler& s) {
             s.add(kA, task_f, 16);
             s.add(kB, task_f, 256);
             s.add(kC, task_f, 100);
         },
         V{"fa", "|", "fc", "|", "fb", "|"}},
        {"delete all of one argument",
         [](FwScheduler& s) {
             s.add(kA, task_f, 16);
             s.add(kA, task_g, 16);
             s.add(kB, task_f, 16);
             scheduler_delete_all(&__app_thread_scheduler, kA);
         },
         V{"fb", "|", "|", "|"}},
        {"re-adding moves a task to its new priority",
         [](FwScheduler& s) {
             s.add(kA, task_f, 16);
             s.add(kB, task_f, 100);
             s.add(kA, task_f, 200);
         },
         V{"fb", "|", "fa", "|", "|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_ran.clear();
        c.setup(*this);
        int n = 0;
        for (const auto& e : c.expected)
            if (e == "|") ++n;
        EXPECT_EQ(cycles(n), c.expected);
    }
}

TEST_F(FwScheduler, DeleteAndRelease) {
    add(kA, task_f, 16);
    EXPECT_EQ(cancel_task(kA, task_g), -1);
    EXPECT_EQ(cancel_task(kA, task_f), 0);
    EXPECT_EQ(cancel_task(kA, task_f), -1);
    EXPECT_EQ(cycles(2), (std::vector<std::string>{"|", "|"}));

    scheduler own;
    scheduler_init(&own);
    testing::internal::CaptureStderr();
    scheduler_add_task(&own, kA, task_f, 1);
    scheduler_add_task(&own, kB, task_f, 2);
    testing::internal::GetCapturedStderr();
    scheduler_release(&own);
    g_ran.clear();
    EXPECT_EQ(cycles(2), (std::vector<std::string>{"|", "|"}));
    destroy_timer(own.tmr);
}

void requeue(void* arg) {
    g_ran.push_back("r");
    if (g_ran.size() < 5) schedule_task(arg, requeue, 16);
}

TEST_F(FwScheduler, TaskQueuesItselfForTheNextCycle) {
    testing::internal::CaptureStderr();
    schedule_task(kA, requeue, 16);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cycles(4), (std::vector<std::string>{"r", "|", "r", "|", "r", "|", "|"}));
}

// ---- child processes: app_init, app_run, quit, exit, signals ----

// Runs body in a child whose exit status comes back; out_fd is a pipe the child writes to.
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's pipe
    int status = 0;
    std::string text;

    static Child start(const std::function<void(int out_fd)>& body, bool stdout_to_pipe = false) {
        Child c;
        int fds[2];
        if (pipe(fds) != 0) return c;
        c.pid = fork();
        if (c.pid == 0) {
            close(fds[0]);
            if (stdout_to_pipe) dup2(fds[1], 1);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        c.out = fds[0];
        return c;
    }
    // Reads until text holds what, or the pipe ends, or 10 s pass.
    bool read_until(const std::string& what) {
        while (text.find(what) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void finish() {
        read_until("\x01never");
        close(out);
        waitpid(pid, &status, 0);
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

int g_out_fd = -1;
void say(const char* s) {
    ssize_t r = write(g_out_fd, s, strlen(s));
    (void)r;
}
char kProgram[] = "jorvat";
char* kArgv[] = {kProgram, nullptr};

void init_child(int out) {
    g_out_fd = out;
    app_init(1, kArgv, nullptr, "jorvat");
}

TEST(FwAppRun, QuitFromASignalHandlerWhileThePollWaits) {
    Child c = Child::start([](int out) {
        init_child(out);
        struct sigaction sa {};
        sa.sa_handler = [](int) { app_quit(3); };
        sigaction(SIGUSR1, &sa, nullptr);
        app_on_quit(nullptr, [](void*) { say("A"); });
        app_on_quit(nullptr, [](void*) { say("B"); });
        static unique_timer ready(create_timer(0, nullptr, [](void*) { say("ready;"); }));
        start_timer(ready.get(), 1);
        int rc = app_run();
        char buf[32];
        std::snprintf(buf, sizeof buf, ";rc=%d;", rc);
        say(buf);
        std::exit(0);  // the exit hook runs the quit handlers once more
    });
    ASSERT_TRUE(c.read_until("ready;"));
    kill(c.pid, SIGUSR1);
    c.finish();
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_EQ(c.text, "ready;BA;rc=3;BA");
}

TEST(FwAppRun, SigquitEndsTheLoopWithCodeZero) {
    Child c = Child::start([](int out) {
        init_child(out);
        static unique_timer ready(create_timer(0, nullptr, [](void*) { say("ready;"); }));
        start_timer(ready.get(), 1);
        _exit(app_run() == 0 ? 40 : 41);
    });
    ASSERT_TRUE(c.read_until("ready;"));
    kill(c.pid, SIGQUIT);
    c.finish();
    EXPECT_EQ(c.exit_code(), 40);
}

int g_quit_code = 0;
TEST(FwAppRun, QuitCodeIsItsLowByte) {
    struct Case {
        int code;
        int result;
    } cases[] = {{0, 0}, {3, 3}, {256, 0}, {0x1ff, 255}, {-1, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        g_quit_code = c.code;
        Child child = Child::start([](int out) {
            init_child(out);
            static unique_timer t(create_timer(0, nullptr, [](void*) { app_quit(g_quit_code); }));
            start_timer(t.get(), 1);
            _exit(app_run());
        });
        child.finish();
        EXPECT_EQ(child.exit_code(), c.result);
    }
}

int g_firings = 0;
TEST(FwAppRun, QuitPhaseRunsAThousandDrainCycles) {
    Child c = Child::start([](int out) {
        init_child(out);
        static unique_timer t(create_timer(0, nullptr, [](void*) {
            if (++g_firings == 5) app_quit(7);
        }));
        start_timer(t.get(), -1);
        int rc = app_run();
        _exit(rc == 7 && g_firings == 1005 ? 0 : 1);
    });
    c.finish();
    EXPECT_EQ(c.exit_code(), 0);
}

// The fixed-interval loop drains ready sockets before it runs timers; the default loop runs
// timers after every poll.
int g_consumed = 0;
int g_consumed_at_timer = -1;
TEST(FwAppRun, LoopTypes) {
    struct Case {
        int type;
        int consumed_at_timer;
    } cases[] = {{0, 1}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        static int loop_type;
        loop_type = c.type;
        Child child = Child::start([](int out) {
            init_child(out);
            int32_t interval = 5;
            if (app_set_loop_type(2, &interval) != -1) _exit(90);
            if (app_set_loop_type(loop_type, &interval) != 0) _exit(91);
            static Pair p;
            write(p.b, "xyz", 3);
            register_sock(p.a, SOCK_EV_READ, nullptr, [](void*, int, int fd) {
                char ch;
                if (read(fd, &ch, 1) == 1) ++g_consumed;
            });
            static unique_timer t(create_timer(0, nullptr, [](void*) {
                if (g_consumed_at_timer < 0) g_consumed_at_timer = g_consumed;
                if (g_consumed == 3) app_quit(0);
            }));
            start_timer(t.get(), -1);
            app_run();
            _exit(g_consumed_at_timer);
        });
        child.finish();
        EXPECT_EQ(child.exit_code(), c.consumed_at_timer);
    }
}

TEST(FwAppProcess, PeerThatClosedGivesAnErrorNotADeadProcess) {
    Child c = Child::start([](int out) {
        init_child(out);
        Pair p;
        p.close_b();
        ssize_t n = write(p.a, "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 1);
    });
    c.finish();
    EXPECT_TRUE(WIFEXITED(c.status)) << "ended by signal " << WTERMSIG(c.status);
    EXPECT_EQ(c.exit_code(), 0);
}

TEST(FwAppProcess, ExitHookKeepsBufferedOutputAndLogsItsExit) {
    Child c = Child::start(
        [](int out) {
            init_child(out);
            dup2(out, 2);
            app_on_quit(nullptr, [](void*) { std::fputs("handler;", stdout); });
            std::fputs("buffered;", stdout);  // still in stdio's buffer at exit
            std::exit(0);
        },
        true);
    c.finish();
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_NE(c.text.find("buffered;handler;"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("app_atexit(): "), std::string::npos) << c.text;
    EXPECT_NE(c.text.find(": exiting ...\n"), std::string::npos) << c.text;
}

TEST(FwAppProcess, DebugServerGetsTheDatagram) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(rx, reinterpret_cast<sockaddr*>(&sin), &len);
    static std::string value;
    struct Case {
        std::string env;  // empty: unset
        long sent;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(ntohs(sin.sin_port)), 5},
        {" 127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "junk", 5},
        {"", 0},
        {"300.0.0.1:9", 0},
        {"127.0.0:9", 0},
        {"127.0.0.1:70000", 0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.env);
        value = cs.env;
        Child c = Child::start([](int out) {
            if (value.empty())
                unsetenv("DEBUG_SERVER");
            else
                setenv("DEBUG_SERVER", value.c_str(), 1);
            init_child(out);
            dup2(out, 2);
            long r = send_debug_message("hello", 5);
            _exit(static_cast<int>(r));
        });
        c.finish();
        EXPECT_EQ(c.exit_code(), cs.sent);
        if (cs.sent > 0) {
            EXPECT_NE(c.text.find("jorvat: sending info to debug server..."), std::string::npos);
            pollfd p{rx, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            char buf[16];
            EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 5);
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
    }
    close(rx);
}

// ---- crash report ----

struct Crash {
    std::string out, err;
    int status = 0;
};

Crash run_probe(const char* what) {
    Crash r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const char* argv[] = {CRASH_PROBE, what, nullptr};
    pid_t pid = -1;
    // Let the probe's own signal end it, also in the sanitizer build.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_text.emplace_back(*e);
    env_text.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_abort=0");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid, CRASH_PROBE, &fa, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        for (auto [fd, text] : {std::pair{out[0], &r.out}, std::pair{err[0], &r.err}}) {
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
        }
        waitpid(pid, &r.status, 0);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

TEST(FwCrashHandler, PrintsTheTraceAndDiesOfItsSignal) {
    struct Case {
        const char* what;
        int sig;
        const char* text;
    } cases[] = {
        {"segv", SIGSEGV, "sighandler: Sigment fault\n"},
        {"abort", SIGABRT, "sighandler: Aborted\n"},
        {"ill", SIGILL, "sighandler: Illegal instruction\n"},
        {"bus", SIGBUS, "sighandler: Bus error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crash r = run_probe(c.what);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
        EXPECT_EQ(WTERMSIG(r.status), c.sig);
        ASSERT_EQ(r.err.rfind(c.text, 0), 0u) << r.err;
        std::string trace = r.err.substr(std::strlen(c.text));
        std::regex line("#([0-9]+): 0x([0-9a-f]{8,})\n");
        int expected_index = 0;
        auto it = std::sregex_iterator(trace.begin(), trace.end(), line);
        size_t covered = 0;
        uintptr_t pc = 0, second = 0;
        for (; it != std::sregex_iterator(); ++it, ++expected_index) {
            EXPECT_EQ(std::stoi((*it)[1]), expected_index);
            if (expected_index == 0) pc = std::stoull((*it)[2], nullptr, 16);
            if (expected_index == 1) second = std::stoull((*it)[2], nullptr, 16);
            covered += static_cast<size_t>(it->length());
        }
        EXPECT_GE(expected_index, 1);
        EXPECT_LE(expected_index, 20);
        EXPECT_EQ(covered, trace.size()) << trace;
        if (c.sig == SIGSEGV) {
            // Entry 0 is the faulting instruction inside fault_here, entry 1 the return into
            // its caller.
            uintptr_t fn = 0, caller = 0;
            ASSERT_EQ(std::sscanf(r.out.c_str(), "fault_here=%lx call_fault=%lx", &fn, &caller), 2)
                << r.out;
            EXPECT_GE(pc, fn);
            EXPECT_LT(pc, fn + 256);
            ASSERT_GE(expected_index, 2) << trace;
            EXPECT_GE(second, caller);
            EXPECT_LT(second, caller + 256);
        }
    }
}

}  // namespace
