// Parses a message file with libosip2's own parser and prints it with libosip2's own printer.
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parser_init();
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    if (osip_message_parse(msg, text.data(), text.size()) != 0) return 1;
    char* out = nullptr;
    size_t len = 0;
    if (osip_message_to_str(msg, &out, &len) != 0) return 1;
    std::fwrite(out, 1, len, stdout);
    osip_free(out);
    osip_message_free(msg);
    return 0;
}
