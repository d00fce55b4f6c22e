// The tree page's pure parts: page building, selection from the page's rows, command
// enabling; and the job run page's log line script.
#include <gtest/gtest.h>

#include "app/LeftView.h"
#include "app/LogView.h"

namespace {

// Builds a selection with `jobs` generated ids "j0", "j1" and so on; each id takes one character
// from u'0' + i, so the ids are single digits only for up to ten jobs.
rz::TreeSelection Sel(bool any, bool siteRow, int jobs, bool active = false, bool paused = false) {
  rz::TreeSelection s;
  s.any = any;
  s.siteRow = siteRow;
  for (int i = 0; i < jobs; ++i) s.jobIds.push_back(u"j" + std::u16string(1, char16_t(u'0' + i)));
  s.active = active;
  s.paused = paused;
  return s;
}

// Each row pairs a command number with a selection and the expected enabled state; the why text
// names the row when a check fails.
TEST(TreeCommands, EnablingTable) {
  const auto none = Sel(false, false, 0);
  const auto idle = Sel(true, false, 1);
  const auto running = Sel(true, false, 1, true);
  const auto paused = Sel(true, false, 1, true, true);
  const auto two = Sel(true, false, 2);
  // Three site rows with two, one and no jobs: the table expects start enabled for the two-job
  // site only.
  const auto site = Sel(true, true, 2);
  const auto siteOne = Sel(true, true, 1);
  const auto emptySite = Sel(true, true, 0);
  struct Case {
    int command;
    rz::TreeSelection selection;
    bool enabled;
    const char* why;
  } cases[] = {
      {9500, none, false, "start: nothing selected"},
      {9500, idle, true, "start: one idle job"},
      {9500, running, false, "start: one running job"},
      {9500, paused, true, "start: one paused job resumes"},
      {9500, two, true, "start: several jobs"},
      {9500, site, true, "start: a site of two jobs"},
      {9500, siteOne, false, "start: a site row with one job"},
      {9500, emptySite, false, "start: a site without jobs"},
      {9502, running, true, "stop: running"},
      {9502, paused, true, "stop: paused"},
      {9502, idle, false, "stop: idle"},
      {9502, siteOne, false, "stop: site row"},
      {9503, running, true, "pause: running"},
      {9503, paused, false, "pause: already paused"},
      {9503, two, false, "pause: two jobs"},
      {10007, none, true, "new site: always"},
      {10007, running, true, "new site: always, whatever is selected"},
      {10008, site, true, "rename site: site row"},
      {10008, idle, false, "rename site: job row"},
      {10003, none, false, "delete: nothing"},
      {10003, running, false, "delete: the running job"},
      {10003, site, true, "delete: site (refused later when it has jobs)"},
      {10003, two, true, "delete: two jobs"},
      {10005, idle, true, "mark unpublished: one idle job"},
      {10005, running, false, "mark unpublished: running"},
      {10010, siteOne, false, "clear data: site row"},
      {10017, idle, true, "clear links: one idle job"},
      {10018, idle, true, "data manager: one idle job"},
      {10018, two, false, "data manager: two jobs"},
      {10009, two, true, "copy: jobs"},
      {10009, site, false, "copy: site row"},
      {9501, idle, true, "plan settings: one job"},
      {9501, siteOne, false, "plan settings: site row"},
      {10001, idle, true, "edit job: one idle job"},
      {10001, two, true, "edit job: several jobs"},
      {10001, running, false, "edit job: the running job"},
      {10001, site, false, "edit job: a site row"},
      {10001, none, false, "edit job: nothing selected"},
      {10002, none, true, "new job: always"},
      {10002, running, true, "new job: always, whatever is selected"},
      {10012, none, true, "import: always"},
      {10013, none, false, "export: nothing selected"},
      {10013, site, true, "export: a site row"},
      {10019, idle, true, "batch: one job"},
      {10019, two, false, "batch: two jobs"},
      {10019, siteOne, false, "batch: a site row"},
      {10011, idle, true, "combination: one idle job"},
      {10011, running, false, "combination: the running job"},
  };
  // Every case is checked on its own, so one wrong row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(rz::TreeCommandEnabled(c.command, c.selection), c.enabled) << c.why;
}

// Four sites: S1 with a publishing job and a non-publishing one, S2 with no jobs, S3 of Type 2
// with one job, and S4 whose name holds "_".
rz::SiteStore Store() {
  rz::SiteStore store;
  auto a = store.AddSite(u"S1", u"新闻站");
  auto j1 = a->AddJob(u"J1");
  // The angle brackets must come out escaped in the built page (&lt;国内&gt;).
  j1->JobName = u"<国内>";
  j1->IsPublish = 1;
  auto j2 = a->AddJob(u"J2");
  j2->JobName = u"国际";
  j2->IsPublish = 0;
  auto b = store.AddSite(u"S2", u"空站");
  (void)b;
  auto k = store.AddSite(u"S3", u"站群");
  // A Type 2 site is shown only when the page is built in view mode 2.
  k->Type = 2;
  k->AddJob(u"K1")->JobName = u"关键字";
  auto u = store.AddSite(u"S4", u"a_b");  // "_" in the name: rows not recognised
  u->AddJob(u"U1");
  return store;
}

TEST(TreePage, SelectionFromRows) {
  rz::SiteStore store = Store();
  const std::u16string html =
      u"<table id=\"jobtable\"><tbody><tr id=\"jobhead\"><th>x</th></tr>"
      u"<tr id=\"jobtable_S1_新闻站\" class=\"site\" selectstate=\"yes\"><td>a</td></tr>"
      u"<tr id=\"jobtable_S1_新闻站_J1\" selectstate=\"no\"><td>b</td></tr>"
      u"<TR ID=\"jobtable_S3_站群_K1\" selectState=\"yes\"><td>c</td></TR>"
      u"<tr id=\"jobtable_S4_a_b_U1\" selectstate=\"yes\"><td>d</td></tr>"
      u"<tr id=\"jobtable_S4_a_b\" selectstate=\"yes\"><td>d</td></tr></tbody></table>";
  // Four rows carry selectstate "yes", including the upper-case TR/ID/selectState row, so the row
  // and attribute names are matched without regard to case; the "no" row and the head row are left
  // out.
  auto ids = rz::SelectedRowIds(html);
  ASSERT_EQ(ids.size(), 4u);
  // The ids are split on "_" into site id, site name and job id, and each is looked up in the
  // store.
  auto s = rz::ResolveSelection(ids, store);
  EXPECT_TRUE(s.any);
  EXPECT_TRUE(s.siteRow);
  EXPECT_EQ(s.siteIds, (std::vector<std::u16string>{u"S1"}));
  // The site row stands for its two jobs; the "_" site's rows are ignored ("a_b" makes the
  // job row five parts; the site row four parts names job "b" of site "S4", which is unknown
  // as a job but counted as the designed split says).
  EXPECT_EQ(s.jobIds, (std::vector<std::u16string>{u"J1", u"J2", u"K1", u"b"}));

  // A lone job row leaves siteRow false and yields just that job.
  auto jobOnly = rz::ResolveSelection({u"jobtable_S1_新闻站_J2"}, store);
  EXPECT_FALSE(jobOnly.siteRow);
  EXPECT_EQ(jobOnly.jobIds, (std::vector<std::u16string>{u"J2"}));
  // Ids that do not match the row pattern, such as the head row or "x_y", give an empty selection
  // with any false.
  EXPECT_FALSE(rz::ResolveSelection({u"jobhead", u"x_y"}, store).any);
}

TEST(TreePage, BuildsSiteBlocksForTheViewMode) {
  rz::SiteStore store = Store();
  *store.FindJob(u"J2")->PlanJob = rz::PlanJob{0, 3, u"5", 0, 1709629447};
  const std::u16string page = u"<table><tr>{jobs.tab}</tr><tr>{jobs.head}</tr>{site.repeat}</table>";
  // The site template repeats the Ischeck placeholders so that the test can see which boxes the
  // site block receives.
  const std::u16string site = u"<S id=\"{siteid}\" n=\"{sitename}\" c=\"{Ischeck1}{Ischeck2}{Ischeck3}\">";
  const std::u16string job = u"<J s=\"{siteid}\" id=\"{jobid}\" n=\"{jobname}\" p=\"{Ischeck3}\">";
  // Mode 1 lists the regular sites; S2 still gets a block with empty boxes although it has no
  // jobs.
  std::u16string regular = rz::BuildTreePage(store, 1, page, site, job);
  // c="checkedchecked" has two marks, not three: the site takes its boxes from J2, its last job,
  // whose IsPublish is 0, so Ischeck3 is empty.
  EXPECT_NE(regular.find(u"<S id=\"S1\" n=\"新闻站\" c=\"checkedchecked\">"), std::u16string::npos)
      << "the site's boxes are those of its last job (not publishing)";
  EXPECT_NE(regular.find(u"<J s=\"S1\" id=\"J1\" n=\"&lt;国内&gt;\" p=\"checked\">"), std::u16string::npos);
  EXPECT_NE(regular.find(u"id=\"J2_HandUp\""), std::u16string::npos) << "the plan marker";
  EXPECT_NE(regular.find(u"<S id=\"S2\" n=\"空站\" c=\"\">"), std::u16string::npos);
  EXPECT_EQ(regular.find(u"关键字\""), std::u16string::npos) << "keyword sites only in mode 2";
  EXPECT_NE(regular.find(u"站点规则"), std::u16string::npos);
  // In mode 2 only the Type 2 site is built, so no trace of S1 remains and the heading changes to
  // the keyword-site one.
  std::u16string keyword = rz::BuildTreePage(store, 2, page, site, job);
  EXPECT_NE(keyword.find(u"<J s=\"S3\" id=\"K1\" n=\"关键字\""), std::u16string::npos);
  EXPECT_EQ(keyword.find(u"S1"), std::u16string::npos);
  EXPECT_NE(keyword.find(u"站群规则"), std::u16string::npos);
}

TEST(LogPage, LogLineRecordKeepsValuesAsTextAndLinksApart) {
  // The three %s are filled in order: the link address, the link text and the trailing text.
  const auto line = pcutil::MarkupLine(
      u"<font color=\"red\"><strong>错误</strong>：<a href=\"%s\" target=\"_blank\">%s</a></font><br/>%s",
      u"file:///x/WebPostLog/1.html", u"<b>名</b>", u"尾");
  // The callback rewrites each link address; file: addresses become "/preview/1" and any other
  // address is kept as it is.
  const rz::Json record = rz::LogLineRecord(line, [](const std::u16string& a) {
    return a.rfind(u"file:", 0) == 0 ? u"/preview/1" : a;
  });
  // The font colour is copied onto every part inside it, strong becomes a flag, the link text
  // "<b>名</b>" stays literal text rather than markup, <br/> becomes its own part, and the text
  // after the font element has no colour.
  EXPECT_EQ(record.dump(),
            R"({"parts":[{"color":"red","strong":true,"text":"错误"},{"color":"red","text":"："},)"
            R"({"color":"red","link":"/preview/1","text":"<b>名</b>"},{"br":true},{"text":"尾"}]})");
}

}  // namespace
