// Loading the function symbols of the running executable from its ELF file.
//
// The file is read for this host's own ELF class; every offset and size taken from it is checked
// against the file's size before it is used, so a damaged or hostile file is refused with a
// message instead of being read out of bounds.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "framework/btrace/btrace.h"
#include "framework/btrace/symtab.h"

namespace btrace_detail {
Table g_table;
}

namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kHostClass = ELFCLASS64;
#else
constexpr unsigned char kHostClass = ELFCLASS32;
#endif

void say(const char* text) {
    std::fputs(text, stderr);
}

// Whether [offset, offset + size) lies inside an image of image_size bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::size_t image_size) {
    return offset <= image_size && size <= image_size - offset;
}

template <class T>
T read_at(std::span<const unsigned char> image, std::size_t offset) {
    T v;
    std::memcpy(&v, image.data() + offset, sizeof v);
    return v;
}

// The index of the first symbol table section, 0 when there is none.
std::size_t btrace_find_symtab(const std::vector<Shdr>& sections) {
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i].sh_type == SHT_SYMTAB) return i;
    return 0;
}

// The string table linked to the symbol table, or nothing after a message.
std::optional<std::size_t> btrace_strtab_index(const Shdr& symtab,
                                               const std::vector<Shdr>& sections) {
    if (symtab.sh_link == 0) {
        say("the symbol table didn't have an associated string table, wtf??\n");
        return std::nullopt;
    }
    if (symtab.sh_link >= sections.size() || sections[symtab.sh_link].sh_type != SHT_STRTAB) {
        say("the associated string table for the symbol table is not valid!\n");
        return std::nullopt;
    }
    return symtab.sh_link;
}

// The number of entries of the symbol table, 0 after a message.
std::size_t btrace_symbol_count(const Shdr& symtab) {
    if (symtab.sh_size != 0 && symtab.sh_entsize != sizeof(Sym)) {
        say("the symbol table has entries of an unknown size\n");
        return 0;
    }
    const std::size_t count = symtab.sh_size == 0 ? 0 : symtab.sh_size / sizeof(Sym);
    if (count == 0) say("there were no symbols in the symbol table!\n");
    return count;
}

// The table of defined function symbols 1 .. count - 1, in symbol order, moved by bias.
btrace_detail::Table btrace_build_table(std::span<const unsigned char> symbols, std::size_t count,
                                        std::span<const unsigned char> strings,
                                        std::uintptr_t bias) {
    btrace_detail::Table t;
    for (std::size_t i = 1; i < count; ++i) {
        const Sym s = read_at<Sym>(symbols, i * sizeof(Sym));
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
        if (s.st_name >= strings.size()) continue;  // name outside the string table
        const char* name = reinterpret_cast<const char*>(strings.data()) + s.st_name;
        const std::size_t len = strnlen(name, strings.size() - s.st_name);
        const auto start = static_cast<std::uintptr_t>(s.st_value) + bias;
        t.symbols.push_back(
            {start, start + static_cast<std::uintptr_t>(s.st_size), t.names.size()});
        t.names.append(name, len);
        t.names.push_back('\0');
    }
    return t;
}

// The load bias of the running executable (0 unless it is position-independent).
std::uintptr_t own_load_bias() {
    std::uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
            return 1;  // the first object is the executable
        },
        &bias);
    return bias;
}

}  // namespace

int btrace_check_elf(std::span<const unsigned char> image) {
    if (image.size() < SELFMAG || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        say("not a valid ELF file\n");
        return -1;
    }
    if (image.size() < EI_NIDENT || image[EI_CLASS] != kHostClass) {
        say("file class not supported\n");
        return -1;
    }
    if (image.size() < sizeof(Ehdr)) {
        say("not a valid ELF file\n");
        return -1;
    }
    const Ehdr h = read_at<Ehdr>(image, 0);
    if (h.e_ident[EI_DATA] == ELFDATANONE) {
        say("invalid data encoding\n");
        return -1;
    }
    if (h.e_ident[EI_VERSION] == EV_NONE) {
        say("invalid ELF file version\n");
        return -1;
    }
    // Position-independent executables (the host's default) are of the shared-object type.
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) {
        say("not an executable ELF file\n");
        return -1;
    }
    if (h.e_version == EV_NONE) {
        say("wrong version number in ELF file\n");
        return -1;
    }
    if (h.e_phoff == 0) {
        say("program header not found\n");
        return -1;
    }
    if (h.e_shoff == 0) {
        say("section header not found\n");
        return -1;
    }
    return 0;
}

int btrace_load_image(std::span<const unsigned char> image, std::uintptr_t load_bias) {
    btrace_unload();
    if (btrace_check_elf(image) != 0) return -1;
    const Ehdr h = read_at<Ehdr>(image, 0);

    if (h.e_shnum != 0 && h.e_shentsize != sizeof(Shdr)) {
        say("section headers of an unknown size\n");
        return -1;
    }
    if (!inside(h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Shdr), image.size())) {
        say("the section headers lie outside the file\n");
        return -1;
    }
    std::vector<Shdr> sections(h.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        sections[i] = read_at<Shdr>(image, h.e_shoff + i * sizeof(Shdr));

    const std::size_t symtab_index = btrace_find_symtab(sections);
    if (symtab_index == 0) {
        say("no symbols were associated to this file\n");
        return -1;
    }
    const Shdr& symtab = sections[symtab_index];
    const auto strtab_index = btrace_strtab_index(symtab, sections);
    if (!strtab_index) return -1;
    const std::size_t count = btrace_symbol_count(symtab);
    if (count == 0) return -1;
    const Shdr& strtab = sections[*strtab_index];
    if (!inside(symtab.sh_offset, symtab.sh_size, image.size())) {
        say("the symbol table lies outside the file\n");
        return -1;
    }
    if (!inside(strtab.sh_offset, strtab.sh_size, image.size())) {
        say("the string table lies outside the file\n");
        return -1;
    }
    btrace_detail::g_table =
        btrace_build_table(image.subspan(symtab.sh_offset, symtab.sh_size), count,
                           image.subspan(strtab.sh_offset, strtab.sh_size), load_bias);
    return 0;
}

void btrace_unload() {
    btrace_detail::g_table = {};
}

int btrace_load_symbols(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::perror("fstat");
        return -1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return -1;
    }
    const std::span<const unsigned char> image(static_cast<const unsigned char*>(map), size);
    std::uintptr_t bias = 0;
    if (image.size() >= sizeof(Ehdr) && read_at<Ehdr>(image, 0).e_type == ET_DYN)
        bias = own_load_bias();
    int rc = btrace_load_image(image, bias);
    if (::munmap(map, size) != 0) {
        std::perror("munmap");
        rc = -1;
    }
    return rc;
}

std::string btrace_exe_path() {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(::getpid()));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n < 0) {
        std::perror("readlink");
        return {};
    }
    if (static_cast<std::size_t>(n) >= sizeof buf) {
        std::fprintf(stderr, "readlink: %s: path too long\n", link);
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

int btrace_init() {
#ifdef BTRACE_NO_SYMBOLS
    return 0;  // the framework's programs name no functions
#else
    const std::string path = btrace_exe_path();
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, " couldn't open \"%s\"\n", path.c_str());
        return -1;
    }
    (void)btrace_load_symbols(fd);  // its failures are reported and leave the table empty
    ::close(fd);
    return 0;
#endif
}
