#include "framework/options.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "framework/log.h"
#include "platform/syscfg/syscfg.h"

namespace {

constexpr size_t kPathMax = 128;     // room for a configuration file path, its NUL included
constexpr size_t kLinePiece = 1022;  // configuration lines are read in pieces of this size
constexpr size_t kMaxNumberText = 19;

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool takes_value(int kind) {
    return kind != OPT_FLAG && kind != OPT_COUNTED;
}
bool is_list(int kind) {
    return (kind & 0x80) != 0 && kind != OPT_COUNTED;
}
bool is_number_list(int kind) {
    return (kind & 0x80) != 0 && (kind & 0x7f) == OPT_NUMBER;
}

bool same_name(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

bool has_text(const app_option_value& rec) {
    return is_list(rec.kind) ? !rec.list.empty() : rec.has_text;
}

void append_element(app_option_value& rec, std::string_view element) {
    rec.list.emplace_back(element);
    rec.list_view.clear();
    for (const auto& e : rec.list) rec.list_view.push_back(e.c_str());
    rec.list_view.push_back(nullptr);
}

}  // namespace

std::optional<int32_t> option_number(std::string_view text) {
    std::string copy(text);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 0);
    if (end == begin || *end != '\0' || errno == ERANGE) return std::nullopt;
    // strtoll passes over leading blanks; a text of blanks alone converts nothing.
    if (trim(text).empty()) return std::nullopt;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

const app_option* Options::find_long(std::string_view name) const {
    if (table_ == nullptr) return nullptr;
    for (const app_option* o = table_; o->name != nullptr; ++o)
        if (name == o->name) return o;
    return nullptr;
}

const app_option* Options::find_short(int letter) const {
    if (table_ == nullptr || letter == 0) return nullptr;
    for (const app_option* o = table_; o->name != nullptr; ++o)
        if ((o->short_letter & 0xff) != 0 && (o->short_letter & 0xff) == letter) return o;
    return nullptr;
}

const app_option* Options::end_row() const {
    if (table_ == nullptr) return nullptr;
    const app_option* o = table_;
    while (o->name != nullptr) ++o;
    return o;
}

const app_option_value* Options::find(const char* name) const {
    for (const auto& rec : values_)
        if (same_name(rec.name, name)) return &rec;
    return nullptr;
}

app_option_value& Options::record_for(const char* name, int kind) {
    for (auto& rec : values_)
        if (same_name(rec.name, name)) return rec;
    values_.emplace_front();
    values_.front().name = name;
    values_.front().kind = kind;
    return values_.front();
}

int Options::store_value(app_option_value& rec, int kind, std::string_view value) {
    if (kind == OPT_FLAG) {
        rec.has_text = true;
        rec.text.clear();
        return 0;
    }
    if (kind == OPT_COUNTED) {
        if (rec.numbers.empty()) rec.numbers.push_back(0);
        ++rec.numbers[0];
        return 0;
    }
    if (kind == OPT_NUMBER) {
        auto n = option_number(value);
        if (!n) return -1;
        rec.has_text = true;
        rec.text.assign(value);
        rec.numbers.assign(1, *n);
        return 0;
    }
    if (is_list(kind)) {
        if (value.empty()) return 0;
        bool numbers = is_number_list(kind);
        if (numbers && rec.numbers.empty()) rec.numbers.push_back(0);
        size_t pos = 0;
        while (true) {
            size_t comma = value.find(',', pos);
            std::string_view element = value.substr(
                pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
            append_element(rec, element);
            if (numbers) {
                std::string_view t = trim(element);
                if (t.empty() || t.size() > kMaxNumberText) return -1;
                auto n = option_number(t);
                if (!n) return -1;
                rec.numbers.push_back(*n);
                ++rec.numbers[0];
            }
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
        return 0;
    }
    rec.has_text = true;
    rec.text.assign(value);
    return 0;
}

int Options::store(const app_option& opt, std::string_view value) {
    try {
        app_option_value& rec = record_for(opt.name, opt.kind);
        return store_value(rec, opt.kind, value);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int Options::store_stray(std::string_view word) {
    const app_option* end = end_row();
    if (end == nullptr) return 0;
    if (end->kind == OPT_FLAG) std::fputs("Warning: no argument needed!\n", stderr);
    return store(*end, word);
}

int Options::parse_command_line(int argc, const char* const* argv) {
    if (table_ == nullptr) return 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i] ? argv[i] : "";
        if (w.size() >= 2 && w[0] == '-' && w[1] == '-') {
            if (w.size() == 2) {  // "--": the next word is a stray argument
                if (i + 1 < argc && store_stray(argv[++i]) < 0) return -1;
                continue;
            }
            std::string_view body = w.substr(2);
            size_t eq = body.find('=');
            const app_option* opt = find_long(body.substr(0, eq));
            if (opt == nullptr) return 0;  // unknown: stop reading, no message
            if (!takes_value(opt->kind)) {
                if (eq != std::string_view::npos)
                    std::fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n",
                                 opt->name);
                if (store(*opt, "") < 0) return -1;
                continue;
            }
            std::string_view value;
            if (eq != std::string_view::npos) {
                value = body.substr(eq + 1);
            } else if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
                value = argv[++i];
            } else {
                std::fprintf(stderr, "option \"%s\" require an argument\n", opt->name);
                return -1;
            }
            if (store(*opt, value) < 0) return -1;
            continue;
        }
        if (w.size() >= 2 && w[0] == '-') {
            for (size_t j = 1; j < w.size(); ++j) {
                int letter = static_cast<unsigned char>(w[j]);
                const app_option* opt = find_short(letter);
                if (opt == nullptr) return 0;
                if (!takes_value(opt->kind)) {
                    if (store(*opt, "") < 0) return -1;
                    continue;
                }
                if (j + 1 < w.size() || i + 1 >= argc) {
                    std::fprintf(stderr, "option \"-%c\" require an argument\n", letter);
                    return -1;
                }
                if (store(*opt, argv[++i]) < 0) return -1;
                break;
            }
            continue;
        }
        if (store_stray(w) < 0) return -1;
    }
    return 0;
}

void Options::read_config_stream(std::istream& in) {
    int lineno = 0;
    std::string piece;
    std::streambuf* sb = in.rdbuf();
    if (sb == nullptr) return;
    while (true) {
        piece.clear();
        int c = 0;
        while (piece.size() < kLinePiece) {
            c = sb->sbumpc();
            if (c == std::char_traits<char>::eof()) break;
            piece.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        if (piece.empty()) break;
        ++lineno;
        std::string_view line = trim(piece);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        const app_option* opt = find_long(name);
        if (opt == nullptr) {
            std::fprintf(stderr, "invalid line %d\n", lineno);
            continue;
        }
        if (find(opt->name) != nullptr) continue;  // an earlier source or line won
        if (eq == std::string_view::npos) {
            if (takes_value(opt->kind)) continue;  // its value is missing: the line is ignored
            store(*opt, "");
            continue;
        }
        std::string_view value = line.substr(eq + 1);
        if (store(*opt, value) < 0)
            std::fprintf(stderr, "invalid value for %s at line %d\n", opt->name, lineno);
    }
}

bool Options::read_config_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    read_config_stream(in);
    return true;
}

void Options::read_config_files(std::string_view program) {
    if (table_ == nullptr) return;
    for (const app_option* o = table_; o->name != nullptr; ++o) {
        if (o->kind != OPT_CONFIG_FILE) continue;
        const app_option_value* rec = find(o->name);
        if (rec != nullptr && rec->has_text) {
            read_config_file(rec->text);
            return;
        }
    }
    // Paths that would not fit the 128-byte path buffer are passed over.
    if (const char* home = std::getenv("HOME")) {
        std::string path = std::string(home) + "/." + std::string(program) + "rc";
        if (path.size() < kPathMax) read_config_file(path);
    }
    const char* etc = std::getenv("GW_ETC_DIR");
    std::string path =
        std::string(etc && *etc ? etc : "/etc") + "/" + std::string(program) + ".conf";
    if (path.size() < kPathMax) read_config_file(path);
}

void Options::read_store(const option_store_reader& reader) {
    if (table_ == nullptr || !reader) return;
    for (const app_option* o = table_; o->name != nullptr; ++o) {
        if (o->store_key == nullptr) continue;
        std::optional<std::string> v = reader(o->store_key);
        if (!v || v->empty()) continue;
        const app_option_value* rec = find(o->name);
        if (rec != nullptr && has_text(*rec)) continue;
        if (store(*o, *v) < 0)
            std::fprintf(stderr, "invalid value for %s in configuration key %s\n", o->name,
                         o->store_key);
    }
}

const char* Options::getopt(const char* name, int mode, int index) const {
    const app_option_value* rec = find(name);
    if (rec == nullptr) return nullptr;
    if (is_list(rec->kind)) {
        size_t i = mode == 1 ? static_cast<size_t>(index) : 0;
        if (index < 0 && mode == 1) return nullptr;
        return i < rec->list.size() ? rec->list[i].c_str() : nullptr;
    }
    if (!rec->has_text) return nullptr;
    if (mode == 1 && index != 0) return nullptr;
    return rec->text.c_str();
}

const void* Options::getoptv(const char* name) const {
    const app_option_value* rec = find(name);
    if (rec == nullptr) return nullptr;
    if (is_list(rec->kind) && !is_number_list(rec->kind))
        return rec->list_view.empty() ? nullptr : rec->list_view.data();
    return rec->numbers.empty() ? nullptr : rec->numbers.data();
}

int Options::isset(const char* name) const {
    const char* text = getopt(name, 0, 0);
    bool set = false;
    if (text != nullptr) {
        if (strcasecmp(text, "true") == 0) {
            set = true;
        } else {
            char* end = nullptr;
            set = std::strtoll(text, &end, 0) != 0;
        }
    }
    dlog(0, __func__, __FILE_NAME__, __LINE__, set ? "%s is set" : "%s not set", name ? name : "");
    return set ? 1 : 0;
}

Options& app_options() {
    static Options options;
    return options;
}

const char* app_getopt(const char* name, int mode, int index) {
    return app_options().getopt(name, mode, index);
}

const void* app_getoptv(const char* name) {
    return app_options().getoptv(name);
}

int app_opt_isset(const char* name) {
    return app_options().isset(name);
}

bool format_template_ok(std::string_view key, std::string_view format) {
    int conversions = 0;
    bool ok = true;
    for (size_t i = 0; i < format.size() && ok; ++i) {
        if (format[i] != '%') continue;
        char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (next == '%') {
            ++i;
        } else if (next == 'd') {
            ++conversions;
            ++i;
        } else {
            ok = false;
        }
    }
    if (ok && conversions == 1) return true;
    std::fprintf(stderr, "%.*s: \"%.*s\" must hold exactly one %%d (and no other %% but %%%%)\n",
                 static_cast<int>(key.size()), key.data(), static_cast<int>(format.size()),
                 format.data());
    return false;
}

std::optional<std::string> format_template(std::string_view key, std::string_view format,
                                           int index) {
    if (!format_template_ok(key, format)) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            if (format[i + 1] == 'd')
                out += std::to_string(index);
            else
                out += '%';
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}
