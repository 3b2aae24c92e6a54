#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/btrace/btrace.h"

namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kHostClass = ELFCLASS64, kOtherClass = ELFCLASS32;
#else
constexpr unsigned char kHostClass = ELFCLASS32, kOtherClass = ELFCLASS64;
#endif

// A small ELF image made by hand: header, symbols, strings, then the section headers
// [null, .symtab, .strtab, .text].
struct Image {
    Ehdr header{};
    std::vector<Sym> symbols;
    std::string strings = std::string(1, '\0');
    std::vector<Shdr> sections;

    Image() {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = kHostClass;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof(Ehdr);
        header.e_phoff = sizeof(Ehdr);
        header.e_shentsize = sizeof(Shdr);
        symbols.push_back(Sym{});  // symbol 0 is always the null symbol
        sections.resize(4);
        sections[1].sh_type = SHT_SYMTAB;
        sections[1].sh_link = 2;
        sections[1].sh_entsize = sizeof(Sym);
        sections[2].sh_type = SHT_STRTAB;
        sections[3].sh_type = SHT_PROGBITS;
    }
    void add(const char* name, std::uintptr_t value, std::uintptr_t size, int type = STT_FUNC,
             int shndx = 3) {
        Sym s{};
        s.st_name = static_cast<decltype(s.st_name)>(strings.size());
        strings += name;
        strings += '\0';
        s.st_value = value;
        s.st_size = size;
        s.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | type);
        s.st_shndx = static_cast<decltype(s.st_shndx)>(shndx);
        symbols.push_back(s);
    }
    // Lays the image out; fix runs on the finished header and section headers before they are
    // written (to damage them).
    std::vector<unsigned char> bytes(
        const std::function<void(Ehdr&, std::vector<Shdr>&)>& fix = {}) {
        Ehdr h = header;
        std::vector<Shdr> sh = sections;
        const std::size_t sym_off = sizeof(Ehdr);
        const std::size_t sym_size = symbols.size() * sizeof(Sym);
        const std::size_t str_off = sym_off + sym_size;
        const std::size_t sh_off = (str_off + strings.size() + 7) & ~std::size_t{7};
        sh[1].sh_offset = sym_off;
        sh[1].sh_size = sym_size;
        sh[2].sh_offset = str_off;
        sh[2].sh_size = strings.size();
        h.e_shoff = sh_off;
        h.e_shnum = static_cast<decltype(h.e_shnum)>(sh.size());
        if (fix) fix(h, sh);
        std::vector<unsigned char> out(sh_off + sh.size() * sizeof(Shdr));
        std::memcpy(out.data(), &h, sizeof h);
        std::memcpy(out.data() + sym_off, symbols.data(), sym_size);
        std::memcpy(out.data() + str_off, strings.data(), strings.size());
        std::memcpy(out.data() + sh_off, sh.data(), sh.size() * sizeof(Shdr));
        return out;
    }
};

const void* addr(std::uintptr_t a) {
    return reinterpret_cast<const void*>(a);
}

class Loader : public ::testing::Test {
  protected:
    void TearDown() override { btrace_unload(); }
    // Loads an image; returns (result, what was written on standard error).
    static std::pair<int, std::string> load(const std::vector<unsigned char>& image,
                                            std::uintptr_t bias = 0) {
        testing::internal::CaptureStderr();
        const int rc = btrace_load_image(image, bias);
        return {rc, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(Loader, HeaderChecksGiveTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Ehdr&)> damage;
        std::size_t cut;  // keep only this many bytes (0: all)
        const char* message;
    };
    const std::vector<Case> cases = {
        {"bad magic", [](Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; }, 0, "not a valid ELF file\n"},
        {"other class", [](Ehdr& h) { h.e_ident[EI_CLASS] = kOtherClass; }, 0,
         "file class not supported\n"},
        {"no class", [](Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASSNONE; }, 0,
         "file class not supported\n"},
        {"no data encoding", [](Ehdr& h) { h.e_ident[EI_DATA] = ELFDATANONE; }, 0,
         "invalid data encoding\n"},
        {"identification version 0", [](Ehdr& h) { h.e_ident[EI_VERSION] = EV_NONE; }, 0,
         "invalid ELF file version\n"},
        {"relocatable file", [](Ehdr& h) { h.e_type = ET_REL; }, 0, "not an executable ELF file\n"},
        {"core file", [](Ehdr& h) { h.e_type = ET_CORE; }, 0, "not an executable ELF file\n"},
        {"version word 0", [](Ehdr& h) { h.e_version = EV_NONE; }, 0,
         "wrong version number in ELF file\n"},
        {"no program header", [](Ehdr& h) { h.e_phoff = 0; }, 0, "program header not found\n"},
        {"no section header", [](Ehdr& h) { h.e_shoff = 0; }, 0, "section header not found\n"},
        {"three bytes", {}, 3, "not a valid ELF file\n"},
        {"header cut short", {}, sizeof(Ehdr) - 1, "not a valid ELF file\n"},
    };
    Image img;
    img.add("f", 0x1000, 0x10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = img.bytes([&](Ehdr& h, std::vector<Shdr>&) {
            if (c.damage) c.damage(h);
        });
        if (c.cut) bytes.resize(c.cut);
        testing::internal::CaptureStderr();
        EXPECT_EQ(btrace_check_elf(bytes), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(load(bytes).first, -1);
        EXPECT_EQ(addr_to_name(addr(0x1000)), nullptr);
    }
}

TEST_F(Loader, AcceptsExecutablesAndPositionIndependentOnes) {
    Image img;
    img.add("f", 0x1000, 0x10);
    for (auto type : {ET_EXEC, ET_DYN}) {
        img.header.e_type = static_cast<decltype(img.header.e_type)>(type);
        testing::internal::CaptureStderr();
        EXPECT_EQ(btrace_check_elf(img.bytes()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Loader, SectionProblemsGiveTheirMessages) {
    using Fix = std::function<void(Ehdr&, std::vector<Shdr>&)>;
    struct Case {
        const char* name;
        Fix fix;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no symbol table", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_type = SHT_PROGBITS; },
         "no symbols were associated to this file\n"},
        {"no sections", [](Ehdr& h, std::vector<Shdr>&) { h.e_shnum = 0; },
         "no symbols were associated to this file\n"},
        {"symbol table without strings", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_link = 0; },
         "the symbol table didn't have an associated string table, wtf??\n"},
        {"strings of the wrong type", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_link = 3; },
         "the associated string table for the symbol table is not valid!\n"},
        {"strings link past the sections", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_link = 40; },
         "the associated string table for the symbol table is not valid!\n"},
        {"empty symbol table", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_size = 0; },
         "there were no symbols in the symbol table!\n"},
        {"entry size 0", [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_entsize = 0; },
         "the symbol table has entries of an unknown size\n"},
        {"section headers past the end",
         [](Ehdr& h, std::vector<Shdr>&) { h.e_shoff = 0x7fffffff; },
         "the section headers lie outside the file\n"},
        {"section header count past the end",
         [](Ehdr& h, std::vector<Shdr>&) { h.e_shnum = 0xffff; },
         "the section headers lie outside the file\n"},
        {"odd section header size",
         [](Ehdr& h, std::vector<Shdr>&) { h.e_shentsize = sizeof(Shdr) - 4; },
         "section headers of an unknown size\n"},
        {"symbols past the end",
         [](Ehdr&, std::vector<Shdr>& s) { s[1].sh_offset = ~decltype(s[1].sh_offset){0} - 8; },
         "the symbol table lies outside the file\n"},
        {"strings past the end", [](Ehdr&, std::vector<Shdr>& s) { s[2].sh_size = 1u << 30; },
         "the string table lies outside the file\n"},
    };
    Image img;
    img.add("f", 0x1000, 0x10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [rc, err] = load(img.bytes(c.fix));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(addr_to_name(addr(0x1000)), nullptr) << "a failed load leaves no table";
    }
}

TEST_F(Loader, AddressRanges) {
    Image img;
    img.add("first", 0x1000, 0x10);
    img.add("second", 0x1010, 0x10);  // starts where first ends
    img.add("lonely", 0x2000, 0x8);
    img.add("data", 0x3000, 0x100, STT_OBJECT);
    img.add("undefined", 0x4000, 0x100, STT_FUNC, SHN_UNDEF);
    img.add("alias_of_lonely", 0x2000, 0x8);  // the first entry wins
    const auto [rc, err] = load(img.bytes());
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(err, "");

    struct Probe {
        std::uintptr_t address;
        const char* name;  // null: none
    };
    const std::vector<Probe> probes = {
        {0x0fff, nullptr},  {0x1000, "first"}, {0x100f, "first"},  {0x1010, "second"},
        {0x101f, "second"}, {0x1020, nullptr}, {0x2000, "lonely"}, {0x2008, nullptr},
        {0x3000, nullptr},  {0x4000, nullptr},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.address);
        const char* got = addr_to_name(addr(p.address));
        if (p.name)
            EXPECT_STREQ(got, p.name);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST_F(Loader, LoadBiasMovesEveryRange) {
    Image img;
    img.add("f", 0x1000, 0x10);
    ASSERT_EQ(load(img.bytes(), 0x555500000000 & UINTPTR_MAX).first, 0);
    EXPECT_EQ(addr_to_name(addr(0x1000)), nullptr);
    EXPECT_STREQ(addr_to_name(addr((0x555500000000 & UINTPTR_MAX) + 0x1008)), "f");
}

TEST_F(Loader, NameOutsideTheStringTableIsSkipped) {
    Image img;
    img.add("good", 0x1000, 0x10);
    img.add("bad", 0x2000, 0x10);
    img.symbols.back().st_name = 0x7fffffff;
    ASSERT_EQ(load(img.bytes()).first, 0);
    EXPECT_STREQ(addr_to_name(addr(0x1000)), "good");
    EXPECT_EQ(addr_to_name(addr(0x2000)), nullptr);
}

TEST_F(Loader, NameWithoutTerminatorStaysInsideTheTable) {
    Image img;
    img.add("abc", 0x1000, 0x10);
    img.strings.pop_back();  // the last name loses its NUL
    ASSERT_EQ(load(img.bytes()).first, 0);
    EXPECT_STREQ(addr_to_name(addr(0x1000)), "abc");
}

// Files that are not executables: the loader reports and leaves the table empty.
TEST_F(Loader, FilesThatAreNotExecutables) {
    struct Case {
        const char* name;
        std::string content;
        const char* needle;
    };
    const std::vector<Case> cases = {
        {"text", "#!/bin/sh\necho hi\n", "not a valid ELF file\n"},
        {"empty", "", "mmap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/btrace-test-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(btrace_load_symbols(fd), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.needle), std::string::npos) << err;
        close(fd);
        unlink(path);
    }
}

TEST_F(Loader, ExePathIsThisProgram) {
    const std::string p = btrace_exe_path();
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p.find("test_btrace"), std::string::npos) << p;
}

}  // namespace
