// syscfg: the operator's command for the configuration store.
//
//   syscfg get KEY | set KEY VALUE | unset KEY | list | reset | import [FILE|-]
//
// Exit status: 0 done, 1 the key of `get` has no value, 2 usage or store error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syscfg/store.h"

namespace {

constexpr int kMissing = 1;
constexpr int kError = 2;

constexpr const char* kUsage =
    "usage: syscfg get KEY\n"
    "       syscfg set KEY VALUE\n"
    "       syscfg unset KEY\n"
    "       syscfg list\n"
    "       syscfg reset\n"
    "       syscfg import [FILE|-]   (KEY=VALUE lines; '-' or none: standard input)\n"
    "The store is $SYSCFG_DB (default /var/lib/syscfg/syscfg.db), its factory defaults\n"
    "$SYSCFG_DEFAULTS (default /etc/syscfg.defaults).\n";

int usage(const char* why) {
    std::fprintf(stderr, "syscfg: %s\n%s", why, kUsage);
    return kError;
}

int status_exit(syscfg::Status s) {
    switch (s) {
        case syscfg::Status::ok:
            return 0;
        case syscfg::Status::missing:
            return kMissing;
        default:
            return kError;
    }
}

bool read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

int do_import(const char* file) {
    const bool from_stdin = !file || std::string_view(file) == "-";
    const std::string name = from_stdin ? "<stdin>" : file;
    std::string text;
    int fd = from_stdin ? 0 : ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !read_all(fd, text)) {
        std::fprintf(stderr, "syscfg: cannot read \"%s\": %s\n", name.c_str(),
                     std::strerror(errno));
        if (fd > 0) ::close(fd);
        return kError;
    }
    if (fd > 0) ::close(fd);

    const syscfg::KvText kv = syscfg::parse_kv(text);
    if (!kv.problems.empty()) {
        for (const auto& p : kv.problems)
            std::fprintf(stderr, "syscfg: %s:%d: %s\n", name.c_str(), p.line, p.message.c_str());
        std::fprintf(stderr, "syscfg: nothing imported\n");
        return kError;
    }
    return status_exit(syscfg::set_many(kv.entries));
}

// A key as shown in a message: control bytes as '?', so that the message stays one line.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out;
}

void write_out(std::string_view s) {
    if (!s.empty()) std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("missing command");
    const std::string_view cmd = argv[1];
    const int nargs = argc - 2;
    char** args = argv + 2;

    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "get") {
        if (nargs != 1) return usage("get takes one KEY");
        std::string value;
        const syscfg::Status s = syscfg::get(args[0], value);
        if (s == syscfg::Status::ok) {
            write_out(value);
            std::fputc('\n', stdout);
        }
        return status_exit(s);
    }
    if (cmd == "set") {
        if (nargs != 2) return usage("set takes KEY and VALUE");
        return status_exit(syscfg::set(args[0], args[1]));
    }
    if (cmd == "unset") {
        if (nargs != 1) return usage("unset takes one KEY");
        return status_exit(syscfg::unset(args[0]));
    }
    if (cmd == "list") {
        if (nargs != 0) return usage("list takes no arguments");
        std::vector<std::pair<std::string, std::string>> all;
        const syscfg::Status s = syscfg::list(all);
        for (const auto& [k, v] : all) {
            // Stored before the store refused such entries: listed as they are, with a warning.
            std::string_view why = syscfg::key_problem(k);
            if (why.empty()) why = syscfg::value_problem(v);
            if (!why.empty())
                std::fprintf(stderr, "syscfg: key \"%s\": %.*s; its line will not import back\n",
                             printable(k).c_str(), static_cast<int>(why.size()), why.data());
            write_out(k);
            std::fputc('=', stdout);
            write_out(v);
            std::fputc('\n', stdout);
        }
        return status_exit(s);
    }
    if (cmd == "reset") {
        if (nargs != 0) return usage("reset takes no arguments");
        return status_exit(syscfg::reset());
    }
    if (cmd == "import") {
        if (nargs > 1) return usage("import takes at most one FILE");
        return do_import(nargs == 1 ? args[0] : nullptr);
    }
    return usage(("unknown command \"" + std::string(cmd) + "\"").c_str());
}
