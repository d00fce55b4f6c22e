/*
 * Saves and deletes publish modules, kept per name as a .module and a .xml file in a module
 * folder. A rename saves under the new name first, and only then removes the old name's files.
 */
#include "publish/ModuleFiles.h"

#include <filesystem>

#include "foundation/Text.h"

namespace rz {

bool SaveRenamedModule(const std::u16string& folder, const std::u16string& oldName,
                       const PublishModule& module) {
  if (!SaveModule(folder, module)) return false;
  if (oldName.empty() || oldName == module.Name) return true;
  std::error_code ec;
  for (const char16_t* ext : {u".module", u".xml"})
    std::filesystem::remove(pcutil::ToFsPath(ModuleFolderPath(folder) + oldName + ext), ec);
  return true;
}

bool RemoveModule(const std::u16string& folder, const std::u16string& name) {
  // A name holding a path separator is refused, so removal stays inside the module folder.
  if (name.empty() || name.find_first_of(u"/\\") != std::u16string::npos) return false;
  bool ok = true;
  for (const char16_t* ext : {u".module", u".xml"}) {
    std::error_code ec;
    const auto path = pcutil::ToFsPath(ModuleFolderPath(folder) + name + ext);
    if (std::filesystem::remove(path, ec); ec) ok = false;
  }
  return ok;
}

}  // namespace rz
