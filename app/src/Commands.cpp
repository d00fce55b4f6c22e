/*
 * Keeps the command table behind the menus, the toolbar and the tree's context menu, and decides
 * from the tree selection which commands are enabled. Each entry pairs an id with its texts and an
 * optional test on the TreeSelection. CommandEnabled finds the entry by a linear scan and runs
 * that test, so an unknown id is disabled and an entry without a test is always enabled. The two
 * layout functions give ids in display order, with 0 between groups.
 */
#include "app/Commands.h"

namespace rz {

namespace {

bool One(const TreeSelection& s) { return s.jobIds.size() == 1; }
// Several jobs always qualify; a single job qualifies when it is idle or paused, so a paused job
// can be started again. For example, one active, unpaused job gives false, and so does a site row
// with one job.
bool Start(const TreeSelection& s) {
  return s.any && (s.jobIds.size() > 1 || (One(s) && !s.siteRow && (!s.active || s.paused)));
}
// Stop also accepts a paused job, where Pause requires an unpaused one.
bool Stop(const TreeSelection& s) { return One(s) && !s.siteRow && s.active; }
bool Pause(const TreeSelection& s) { return One(s) && !s.siteRow && s.active && !s.paused; }
// Only a lone active job blocks editing: two selected jobs, even both active, make One false and
// leave Edit enabled.
bool Edit(const TreeSelection& s) { return s.any && !s.siteRow && !s.jobIds.empty() && !(One(s) && s.active); }
// OneIdle rejects site rows; OneNotActive accepts them.
bool OneIdle(const TreeSelection& s) { return One(s) && !s.active && !s.siteRow; }
bool OneNotActive(const TreeSelection& s) { return One(s) && !s.active; }
bool Copy(const TreeSelection& s) { return s.any && !s.siteRow && !s.jobIds.empty(); }
bool SiteRow(const TreeSelection& s) { return s.siteRow; }
// Unlike the other tests, Delete needs no job ids and accepts site rows.
bool Delete(const TreeSelection& s) { return s.any && !(One(s) && s.active); }
bool Plan(const TreeSelection& s) { return One(s) && !s.siteRow; }
bool Any(const TreeSelection& s) { return s.any; }

}  // namespace

const std::vector<CommandInfo>& Commands() {
  // Built once on first use; FindCommand hands out pointers into this static table, and they stay
  // valid until the program ends.
  static const std::vector<CommandInfo> table = {
      {10007, u"新建站点", u"新建站点", u"新建站点", true, nullptr},
      {10002, u"新建规则", u"新建规则", u"新建规则", true, nullptr},
      {10001, u"编辑规则", u"编辑规则", u"编辑规则", true, Edit},
      {9500, u"开始采集", u"开始", u"采集", true, Start},
      {9503, u"暂停采集", u"暂停", u"暂停", true, Pause},
      {9502, u"停止采集", u"停止", u"停止", true, Stop},
      {10009, u"复制为新规则", u"", u"复制为新规则", true, Copy},
      {10019, u"以此规则为模板批量创建规则", u"", u"以此规则为模板批量创建规则", true, Plan},
      {10012, u"导入规则", u"", u"导入规则", true, nullptr},
      {10013, u"导出规则", u"", u"导出规则", true, Any},
      {9501, u"挂机设置", u"", u"挂机设置", true, Plan},
      {10008, u"修改站点名", u"", u"修改站点名", true, SiteRow},
      {10003, u"删除规则&&站点", u"", u"删除规则&&站点", true, Delete},
      {10005, u"标记发布状态为未发", u"", u"标记发布状态为未发", true, OneIdle},
      {10004, u"标记发布状态为已发", u"", u"标记发布状态为已发", true, OneIdle},
      {10006, u"删除已发布内容", u"", u"删除已发布内容", true, OneIdle},
      {10014, u"删除未发布内容", u"", u"删除未发布内容", true, OneIdle},
      {10010, u"清空采集数据", u"", u"清空采集数据", true, OneIdle},
      {10017, u"清空网址库", u"", u"清空网址库", true, OneIdle},
      {10018, u"本地编辑采集数据", u"", u"本地编辑采集数据", true, OneNotActive},
      {10011, u"文章组合（伪原创）", u"", u"文章组合（伪原创）", true, OneNotActive},
      {57665, u"退出(&X)"},
      {32783, u"左边任务列表栏"},
      {32784, u"工具栏"},
      {59393, u"状态栏(&S)"},
      {32796, u"Web发布模块管理器"},
      {32795, u"Http请求工具"},
      {32799, u"提取网页全部链接"},
      {32803, u"数据库入库模块管理器"},
      {32800, u"中文分词效果测试"},
      {32802, u"编辑同义词库"},
      {32806, u"完成任务后关机"},
      {32788, u"选项"},
      {32773, u"帮助"},
      {32779, u"官方主页"},
      {32778, u"官方论坛"},
      {32777, u"在线升级"},
      {57664, u"关于..."},
  };
  return table;
}

const CommandInfo* FindCommand(int id) {
  for (const auto& c : Commands())
    if (c.id == id) return &c;
  return nullptr;
}

bool CommandEnabled(int id, const TreeSelection& selection) {
  const CommandInfo* c = FindCommand(id);
  if (!c) return false;
  return !c->enabled || c->enabled(selection);
}

// The commands of the import and export dialogs, the data manager, the module managers and the
// tools come with those features; until then they are left out, not shown dead.
const std::vector<MenuInfo>& MenuBarLayout() {
  // Every nonzero id here and in TreeContextLayout has an entry in Commands(); an id added without
  // one would always be reported disabled.
  static const std::vector<MenuInfo> menus = {
      {u"文件(&F)", {10007, 10002, 10001, 0, 9500, 9503, 9502, 0, 10012, 10013, 0, 57665}},
      {u"视图(&V)", {32783, 32784, 59393}},
      {u"工具(&T)", {32796, 32803, 32795, 32799, 0, 32800, 32802, 0, 32806, 32788}},
      {u"帮助(&H)", {32773, 32779, 32778, 32777, 0, 57664}},
  };
  return menus;
}

const std::vector<int>& TreeContextLayout() {
  static const std::vector<int> items = {9500, 9503, 9502, 0, 10018, 10005, 10004, 10006, 10014, 0, 10010, 10017, 0,
                                         10002, 10001, 10009, 10019, 10007, 10008, 10003, 0, 9501, 10011, 0,
                                         10012, 10013};
  return items;
}

}  // namespace rz
