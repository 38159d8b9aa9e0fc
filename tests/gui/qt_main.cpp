// GoogleTest main for the window tests: one application object on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The main window's mailslot goes into a runtime folder of this process: tests running side by
  // side would otherwise take each other's name, and none is to reach a real running program.
  std::string runtime =
      (std::filesystem::temp_directory_path() / "quillon-gui-runtime-XXXXXX").string();
  if (!mkdtemp(runtime.data())) return 1;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return result;
}
