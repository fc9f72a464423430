// The controls of the simulated volumes behind file_io.hpp (Linux builds only). A folder
// marked here stands for a volume that keeps no permissions (FAT32, exFAT, some network
// shares): what is opened owner only below it is written without being made private, as the
// Windows side does where GetVolumeInformationByHandleW lacks FILE_PERSISTENT_ACLS.
#pragma once

#include <filesystem>

namespace sv::platform::file_io_sim {

void add_volume_without_permissions(const std::filesystem::path& folder);
// Every folder keeps permissions again.
void reset();
// Whether the volume of `path` keeps permissions (false below a marked folder).
bool volume_keeps_permissions(const std::filesystem::path& path);

}  // namespace sv::platform::file_io_sim
