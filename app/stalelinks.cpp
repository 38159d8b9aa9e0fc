#include "app/stalelinks.h"

#include <filesystem>
#include <string>

#include "platform/vspc/links.h"
#include "src/tconfig.h"

void RemoveStaleLinks(const std::string& iniFileName) {
  for (const char* section : {"Channel0", "Channel1", "Channel2", "Channel3"}) {
    const TConfig config(iniFileName.c_str(), section);
    if (config.ChnlType != CHNL_VSERIAL) continue;
    // Where the virtual-port library puts a port's link: a relative name in the current folder.
    std::filesystem::path path(config.ChnlPort);
    std::error_code ec;
    if (path.is_relative()) path = std::filesystem::current_path(ec) / path;
    vspc::RemoveStaleLink(path.lexically_normal().string());
  }
}
