#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>

#ifndef QUILLON_PRIVATE_LIBDIR
#define QUILLON_PRIVATE_LIBDIR "../lib/quillon"
#endif

namespace platform {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Beside(const std::string& exeDir, const std::string& file) {
  return exeDir.empty() ? file : exeDir + "/" + file;
}

// Our own libraries: beside the executable in the build tree, in the private folder once
// installed.
std::vector<std::string> Ours(const std::string& exeDir, const std::string& file) {
  if (exeDir.empty()) return {file};
  return {Beside(exeDir, file), PrivateLibraryDir(exeDir) + "/" + file};
}

// Where the loader finds a bare name: loading it is the only way to ask.
std::string LoaderFinds(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return {};
  std::string path;
  link_map* map = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  ::dlclose(h);
  return path;
}

}  // namespace

std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string PrivateLibraryDir(const std::string& exeDir) {
  // The executable's folder is real (from /proc/self/exe), so ".." may be taken lexically.
  return std::filesystem::path(exeDir + "/" QUILLON_PRIVATE_LIBDIR).lexically_normal().string();
}

std::vector<std::string> LibraryCandidates(std::string_view name, const std::string& exeDir) {
  if (name.find('/') != std::string_view::npos) return {std::string(name)};
  const std::string lower = Lower(name);
  if (lower == "ftvspc.dll") return Ours(exeDir, "libftvspc.so");
  if (lower == "ipserial.dll") return Ours(exeDir, "libipserial.so");
  std::vector<std::string> candidates;
  if (lower == "ftd2xx.dll") {
    candidates = Ours(exeDir, "libqd2xx.so");
    candidates.insert(candidates.begin(), "libftd2xx.so");
    return candidates;
  }
  std::string file(name);
  if (lower.size() > 4 && lower.ends_with(".dll"))
    file = "lib" + std::string(name.substr(0, name.size() - 4)) + ".so";
  candidates = Ours(exeDir, file);
  if (candidates.back() != file) candidates.push_back(file);
  return candidates;
}

std::string FindLibrary(std::string_view name, const std::string& exeDir) {
  const std::vector<std::string> candidates = LibraryCandidates(name, exeDir);
  for (const std::string& c : candidates) {
    if (c.find('/') != std::string::npos) {
      if (::access(c.c_str(), R_OK) == 0) return c;
    } else if (std::string found = LoaderFinds(c); !found.empty()) {
      return found;
    }
  }
  return candidates.front();
}

bool Readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool Library::Load(const std::string& path) {
  Close();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle_ != nullptr;
}

void Library::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* Library::Symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace platform
