// The commands of the main window in one table: id, the texts of the menu bar, the toolbar
// and the tree's context menu, who handles it and when it is enabled. The menus, the toolbar,
// the context menu and the dispatch all read it.
#pragma once

#include <string>
#include <vector>

namespace rz {

// What the tree's selection resolves to (recomputed after every click and selection change).
struct TreeSelection {
  bool any = false;
  bool siteRow = false;
  std::vector<std::u16string> siteIds;  // selected site rows
  std::vector<std::u16string> jobIds;   // a site row stands for all of its jobs
  bool active = false;                  // with exactly one job: it is active
  bool paused = false;                  // ... and paused
};

struct CommandInfo {
  int id = 0;
  const char16_t* text = u"";         // menu bar
  const char16_t* toolText = u"";     // toolbar caption; empty: not on the toolbar
  const char16_t* contextText = u"";  // tree context menu; empty: not there
  bool tree = false;                  // handled by the tree page
  bool (*enabled)(const TreeSelection&) = nullptr;  // null: always
};

// Every command that exists, toolbar ones in toolbar order first.
const std::vector<CommandInfo>& Commands();
const CommandInfo* FindCommand(int id);
// Whether a command is enabled for the tree's selection; unknown ids are not.
bool CommandEnabled(int id, const TreeSelection& selection);

// The menu bar (menus of command ids, 0 a separator) and the tree's context menu.
struct MenuInfo {
  const char16_t* text;
  std::vector<int> items;
};
const std::vector<MenuInfo>& MenuBarLayout();
const std::vector<int>& TreeContextLayout();

}  // namespace rz
