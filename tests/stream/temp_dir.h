// A fresh directory per test under the system's temporary directory, removed afterwards.
#ifndef TESTS_STREAM_TEMP_DIR_H
#define TESTS_STREAM_TEMP_DIR_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

// Each test gets its own directory, made in SetUp and deleted with its content in TearDown, so
// tests cannot meet each other's files. The helpers for checking use the standard library and not
// the functions under test.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counter separates tests within one process, and the clock value helps to separate
        // processes that run side by side.
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_dir = std::filesystem::temp_directory_path() /
                ("vlt_stream_" + std::to_string(stamp) + "_" + std::to_string(counter++));
        // create_directory returns false for a directory that already exists, so a name clash
        // fails the test instead of sharing files.
        ASSERT_TRUE(std::filesystem::create_directory(m_dir));
    }
    void TearDown() override {
        // With an error code remove_all reports a failed removal without throwing.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::string Dir() const { return m_dir.string(); }

    static void WriteFile(const std::string& path, const std::string& content) {
        // Binary mode keeps line ends from being translated, so sizes match the string.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  private:
    std::filesystem::path m_dir;
};

#endif  // TESTS_STREAM_TEMP_DIR_H
