// Program options: a static table of app_option rows, filled from the command line, then the
// configuration files, then the configuration store; the first source that gives an option a
// value wins. Values are read back by the option's long name.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Kinds of option.
enum : int {
    OPT_FLAG = 0,
    OPT_TEXT = 1,
    OPT_NUMBER = 2,
    OPT_COUNTED = 0x80,
    OPT_TEXT_LIST = 0x81,
    OPT_NUMBER_LIST = 0x82,
    OPT_CONFIG_FILE = 127,
};

// One row of a program's option table; the table ends with a row whose name is null. The end
// row's kind says what stray arguments are (OPT_FLAG: they are warned about and ignored).
struct app_option {
    const char* name;       // long name: --name on the command line, key in configuration files
    int short_letter;       // letter after a single dash, 0 for none
    const char* store_key;  // configuration-store key, or null
    int kind;               // one of the kinds above; any other value is a text
    const char* help;       // one-line description, kept only
};

// The values received by one option.
struct app_option_value {
    const char* name = nullptr;  // the table's long name; null for stray arguments
    int kind = 0;
    bool has_text = false;
    std::string text;               // text value (flags: empty)
    std::vector<std::string> list;  // elements of a list kind
    std::vector<int32_t> numbers;   // number: {n}; number list: {count, n1, ...}; counted: {count}
    std::vector<const char*> list_view;  // list elements as a null-ended array
};

// Reads a configuration-store key; the default reader is getsyscfg.
using option_store_reader = std::function<std::optional<std::string>(std::string_view key)>;

// One set of option values over one table. The program's own set is app_options().
class Options {
  public:
    Options() = default;
    explicit Options(const app_option* table) : table_(table) {}

    const app_option* table() const { return table_; }

    // Command-line words after the program name. 0, or -1 after the message on standard error.
    int parse_command_line(int argc, const char* const* argv);
    // The configuration files for program name (the file option, or ~/.NAMErc and /etc/NAME.conf).
    void read_config_files(std::string_view program);
    // One configuration file; false when it cannot be opened.
    bool read_config_file(const std::string& path);
    // Configuration lines from a stream.
    void read_config_stream(std::istream& in);
    // Options still without a text value, from the configuration store.
    void read_store(const option_store_reader& reader);

    // Stores value for the option as its kind says; 0, or -1 when the value does not convert.
    int store(const app_option& opt, std::string_view value);

    const char* getopt(const char* name, int mode, int index) const;
    const void* getoptv(const char* name) const;
    int isset(const char* name) const;

    const app_option_value* find(const char* name) const;

  private:
    const app_option* find_long(std::string_view name) const;
    const app_option* find_short(int letter) const;
    const app_option* end_row() const;
    app_option_value& record_for(const char* name, int kind);
    int store_stray(std::string_view word);
    int store_value(app_option_value& rec, int kind, std::string_view value);

    const app_option* table_ = nullptr;
    std::list<app_option_value> values_;  // newest first; nodes keep their addresses
};

// The program's option values, as app_init filled them.
Options& app_options();

// The option's value as text (mode 0), or element index of a list (mode 1); null when none. A
// set flag reads as "". The text stays valid until the option is stored again.
const char* app_getopt(const char* name, int mode = 0, int index = 0);
// The option's number cell: int32_t* for a number or counted flag, int32_t[] {count, ...} for a
// number list, const char* const* (null-ended) for a text list; null when it has none.
const void* app_getoptv(const char* name);
// 1 when the option's text is "true" or begins with a non-zero number, else 0.
int app_opt_isset(const char* name);

// Converts a whole text as a 32-bit number (leading blanks, 0x hexadecimal, leading-0 octal).
std::optional<int32_t> option_number(std::string_view text);

// Checks a configuration text used as a printf format with one index argument: it may hold
// exactly one %d and any number of %%. Prints a message naming key and returns false otherwise.
bool format_template_ok(std::string_view key, std::string_view format);
// The template with its %d replaced by index and %% by %, or nothing (after the message) when
// the template is not acceptable.
std::optional<std::string> format_template(std::string_view key, std::string_view format,
                                           int index);
