#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-audio-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::filesystem::path path_;
};

// A temporary directory that is the working directory, and so the assets
// root, while alive. Sounds are named relative to it.
class AssetsRoot {
public:
    AssetsRoot() { std::filesystem::current_path(dir_.path()); }
    ~AssetsRoot() {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
    }
    AssetsRoot(const AssetsRoot&) = delete;
    AssetsRoot& operator=(const AssetsRoot&) = delete;

    // Writes the file and returns its name.
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        dir_.write(name, bytes);
        return name;
    }
    // The absolute path of a name.
    std::string path(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;  // removed after the working directory is given back
    std::filesystem::path before_ = std::filesystem::current_path();
};
