// Run-time libraries named in the configuration: which file a name stands for on Linux, and the
// loaded library itself, owned like any other handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder of the running executable ("" when /proc cannot tell).
std::string ExecutableDir();

// Where an installed tree keeps our own run-time libraries: a folder at a fixed place relative
// to the executable's folder (bin/../lib/quillon), so the tree works wherever it was installed.
std::string PrivateLibraryDir(const std::string& exeDir);

// The files a configured library name may stand for, in the order to try them. A name with a '/'
// stands for itself. Our own libraries are looked for beside the executable (the build tree),
// then in the private library folder at the same place relative to it (an installed tree, e.g.
// /usr/bin/../lib/quillon). "ftvspc.dll" and "ipserial.dll" are our own libraries; "ftd2xx.dll"
// is FTDI's libftd2xx.so where the loader finds it, then ours (libqd2xx.so); any other "X.dll" is
// libX.so where ours are, then wherever the loader finds it. An entry without a '/' is left to
// the loader's search path.
std::vector<std::string> LibraryCandidates(std::string_view name, const std::string& exeDir);

// The first candidate that exists, as a path that can be opened for reading; the first candidate
// when none does, so that the caller's own check reports it.
std::string FindLibrary(std::string_view name, const std::string& exeDir = ExecutableDir());

// Whether a file can be opened for reading (a library the loader would take must be).
bool Readable(const std::string& path);

// A library loaded with every symbol bound at once; unloaded by the destructor.
class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Load(const std::string& path);
  void Close();
  bool Loaded() const { return handle_ != nullptr; }
  // The address of an exported name, or nullptr.
  void* Symbol(const char* name) const;
  // Sets fn to the exported name as a function of its type; false when it is missing.
  template <typename F>
  bool Resolve(const char* name, F*& fn) const {
    fn = reinterpret_cast<F*>(Symbol(name));
    return fn != nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// How far a configured library got.
enum class LibraryStep { Ready, CannotOpen, CannotLoad, MissingEntryPoint };

// The library a configured name stands for, found, checked, loaded and handed to bind, which
// resolves the entry points it needs and says whether every one was there.
template <typename Bind>
LibraryStep LoadConfigured(Library& library, std::string_view name, Bind&& bind) {
  const std::string path = FindLibrary(name);
  if (!Readable(path)) return LibraryStep::CannotOpen;
  if (!library.Load(path)) return LibraryStep::CannotLoad;
  return bind(static_cast<const Library&>(library)) ? LibraryStep::Ready
                                                    : LibraryStep::MissingEntryPoint;
}

}  // namespace platform
