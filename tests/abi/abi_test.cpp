// The shared library seen from outside: exactly one exported symbol, and a working factory when
// loaded at run time as a host loads it.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "vlt/engine.h"

namespace {

// Names of the symbols the library defines in its dynamic symbol table (what a loader can bind).
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return names;
    }
    const Elf64_Ehdr* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return names;
    }
    const Elf64_Shdr* sections =
        reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const char* text = image.data() + strings.sh_offset;
        const Elf64_Sym* symbols =
            reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 1; s < count; ++s) {
            const unsigned binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF || binding == STB_LOCAL) {
                continue;
            }
            names.insert(text + symbols[s].st_name);
        }
    }
    return names;
}

TEST(SharedLibraryTest, ExportsOnlyTheFactory) {
    const std::set<std::string> names = DefinedDynamicSymbols(VLT_LIBRARY_PATH);
    EXPECT_EQ(std::set<std::string>{"VLT_Create"}, names);
}

class CountingEngineHandler : public vlt::IEngineHandler {
  public:
    bool OnStartup() override {
        ++startups;
        return true;
    }
    void OnShutdown() override { ++shutdowns; }
    void OnUpdate() override { ++updates; }
    std::atomic<int> startups{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> updates{0};
};

TEST(SharedLibraryTest, FactoryRoundTripThroughDlopen) {
    void* library = dlopen(VLT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    typedef vlt::IEngine* (*CreateFn)(int32_t);
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(library, "VLT_Create"));
    ASSERT_NE(nullptr, create);

    EXPECT_EQ(nullptr, create(63));
    EXPECT_EQ(nullptr, create(66));
    vlt::IEngine* first = create(64);
    ASSERT_NE(nullptr, first);
    vlt::IEngine* second = create(64);
    EXPECT_EQ(first, second);
    // Version 65: the same engine, as its IEngine2.
    vlt::IEngine* newer = create(65);
    ASSERT_EQ(first, newer);
    EXPECT_EQ(30, static_cast<vlt::IEngine2*>(newer)->GetSetting(vlt::ES_TICKS_PER_SECOND));
    newer->Release();

    CountingEngineHandler handler;
    EXPECT_FALSE(first->IsRunning());
    ASSERT_TRUE(first->Start(&handler));
    EXPECT_TRUE(first->IsRunning());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.updates.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(handler.updates.load(), 3);
    EXPECT_TRUE(first->Stop());
    EXPECT_FALSE(first->IsRunning());
    EXPECT_EQ(1, handler.startups.load());
    EXPECT_EQ(1, handler.shutdowns.load());

    second->Release();  // one reference left
    vlt::IEngine* again = create(64);
    EXPECT_EQ(first, again);
    again->Release();
    first->Release();  // the last: the engine is destroyed

    vlt::IEngine* fresh = create(64);
    ASSERT_NE(nullptr, fresh);
    EXPECT_FALSE(fresh->IsRunning());
    EXPECT_FALSE(fresh->Stop());
    fresh->Release();
    // The library stays loaded: its memory pools live as long as the process (they are never
    // torn down), so unloading it would strand them.
    (void)library;
}

// Two host programs against the same library build, at the same time: a version-65 echo server
// and version-64 clients built against the header as it was first published. The server's
// statistics count exactly what the clients sent.
TEST(SharedLibraryTest, HostsOfBothVersionsRunSideBySide) {
    vlt_test::Watchdog dog(120);
    const int kClients = 3;
    const int kLines = 50;
    examples_test::ChildProcess server;
    ASSERT_TRUE(server.Start({VLT_HOST_V65_PATH, std::to_string(kClients)}));
    std::string line;
    ASSERT_TRUE(server.WaitFor("listening on 127.0.0.1:", 20000, &line)) << server.Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    const std::string port = m[1];
    ASSERT_NE("0", port);

    std::vector<std::unique_ptr<examples_test::ChildProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new examples_test::ChildProcess());
        ASSERT_TRUE(clients.back()->Start({VLT_HOST_V64_PATH, port, std::to_string(kLines)}));
    }
    size_t bytes = 0;
    for (auto& client : clients) {
        EXPECT_EQ(0, client->Wait(60000)) << client->Output();
        std::smatch echoed;
        const std::string out = client->Output();
        ASSERT_TRUE(std::regex_search(out, echoed, std::regex("echoed ([0-9]+) bytes\n"))) << out;
        bytes += std::stoul(echoed[1]);
    }
    EXPECT_EQ(0, server.Wait(60000)) << server.Output();
    // Every line is "line N from a version-64 host\n".
    size_t expected = 0;
    for (int i = 0; i < kLines; ++i) {
        expected += std::string("line " + std::to_string(i) + " from a version-64 host\n").size();
    }
    EXPECT_EQ(expected * kClients, bytes);
    const std::string stats = "stats accepted=" + std::to_string(kClients) +
                              " refused=0 received=" + std::to_string(bytes) +
                              " sent=" + std::to_string(bytes) + " connections=0";
    EXPECT_NE(std::string::npos, server.Output().find(stats)) << server.Output();
}

}  // namespace
