#pragma once
// A private run folder for one test: LYR_RUN_DIR points at a fresh folder under /tmp (short, so
// socket paths stay far below their limit) and is removed with everything in it afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace lyr::host::test_support {

class TempRunDir {
public:
    TempRunDir() {
        char templ[] = "/tmp/lyrt-XXXXXX";
        const char* made = ::mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "";
        ::setenv("LYR_RUN_DIR", m_path.c_str(), 1);
    }
    ~TempRunDir() {
        ::unsetenv("LYR_RUN_DIR");
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace lyr::host::test_support
