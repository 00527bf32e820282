// Helpers shared by the INI tests: the sample files beside the tests and
// whole-file byte access to them.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ini_test {

inline std::string FixturePath(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ini_test
