// The publish module managers on a page whose fields a loopback shell holds: saving, renaming,
// numbering, deleting and the random values, with the files they leave; a folder that cannot
// be written keeps the old file and says so.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "LoopbackShell.h"
#include "Sandbox.h"
#include "app/MainFrame.h"
#include "app/ModuleManager.h"
#include "foundation/Text.h"
#include "publish/ModuleFiles.h"

namespace fs = std::filesystem;
using pcutil::Utf16ToUtf8;

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// A folder nothing can be written into, even by root (the immutable flag), put back after.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& path) : path_(path) {
    if (::geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  ~ReadOnlyFolder() {
    if (::geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_all);
      return;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  bool Works() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

class ModuleManager : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Start();
    host_ = std::make_unique<rz::CPageHost>(loop_);
    frame_ = std::make_unique<rz::CMainFrame>(*host_);
    loop_.Send([&] { frame_->Create(); });
  }
  void TearDown() override {
    loop_.Send([&] {
      if (view_) host_->ClosePage(view_->PageId());
      view_.reset();
    });
    shell_.reset();
    frame_.reset();
    host_.reset();
    loop_.Quit();
    loop_.Join();
  }
  // Opens a manager on the folder's modules; questions are answered from `answers` (OK when
  // it runs out) and every text asked or said is kept.
  void Open(bool web, const std::u16string& preselect = u"") {
    loop_.Send([&] {
      view_ = std::make_unique<rz::CModuleManagerView>(*host_, *frame_, web, preselect);
      view_->ask = [this](const std::u16string& text, bool) {
        said_.push_back(U8(text));
        if (answers_.empty()) return 1;
        const int a = answers_.front();
        answers_.erase(answers_.begin());
        return a;
      };
      view_->editRandValue = [this](rz::RandValueEntry& e) {
        e.Url = randUrl_;
        e.CodeBegin = u"b";
        e.CodeEnd = u"e";
        return true;
      };
      host_->OpenPage(*view_, {{"place", "dialog"}});
    });
    shell_ = rztest::LoopbackShell::Connect(*host_);
    loop_.Send([] {});
    shell_->Ready(view_->PageId(), web ? "/Html/WebModule.html" : "/Html/DBModule.html");
    loop_.Send([] {});
  }
  template <class F>
  void Ui(F f) {
    loop_.Send(f);
  }
  void Type(const std::string& element, const std::string& text) { shell_->Field(element) = text; }
  std::string Shown(const std::string& element) { return shell_->Field(element).get<std::string>(); }
  fs::path File(const std::string& name, const char* folder = "POST") {
    return box_ / "Data/Module" / folder / (name + ".module");
  }
  // The module as a reader gets it (a saved ".xml" is taken over first).
  rz::PublishModulePtr Load(const std::u16string& name, const char16_t* folder = rz::kModuleFolderPost) {
    return rz::LoadModule(folder, name);
  }

  rztest::Sandbox box_;
  rz::CUiLoop loop_;
  std::unique_ptr<rz::CPageHost> host_;
  std::unique_ptr<rz::CMainFrame> frame_;
  std::unique_ptr<rz::CModuleManagerView> view_;
  std::shared_ptr<rztest::LoopbackShell> shell_;
  std::vector<std::string> said_;
  std::vector<int> answers_;
  std::u16string randUrl_ = u"token.php";
};

TEST(ModuleManagerPage, RandomValueTextsAndRelativeAddresses) {
  EXPECT_EQ(U8(rz::RandValueText({u"[登录随机值1]", u"a#竖线转义符#b", u"", u""})), "[登录随机值1]|a|b||");
  const std::vector<std::pair<std::u16string, bool>> addresses = {
      {u"login.php", false},       {u"admin/post.php?a=1", false}, {u"go.php?u=http://x/", false},
      {u"http://site/login", true}, {u"https://site/login", true},  {u"HTTP://site", true},
      {u"ftp://site/x", true},      {u"//site/x", true},            {u"", false}};
  for (const auto& [text, scheme] : addresses) EXPECT_EQ(rz::HoldsScheme(text), scheme) << U8(text);
  EXPECT_EQ(U8(rz::SitePath(u"http://127.0.0.1:8080/admin/post.php?x=1")), "admin/post.php?x=1");
  EXPECT_EQ(U8(rz::SitePath(u"https://site")), "");
  EXPECT_EQ(U8(rz::FirstFreeName({u"abc", u"abc1"}, u"abc")), "abc2");
}

TEST_F(ModuleManager, NewModulesSaveRenameAndRefusals) {
  Open(true);
  const size_t shipped = view_->Names().size();
  ASSERT_GE(shipped, 1u);
  // "新建1", then "新建2": each written at once.
  Ui([&] { view_->AddModule(); });
  Ui([&] { view_->AddModule(); });
  ASSERT_EQ(view_->Names().size(), shipped + 2);
  EXPECT_EQ(U8(view_->Names().back()), "新建2");
  auto fresh = Load(u"新建1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(U8(fresh->Type), "POST");  // a new web module is one the category fetch takes
  EXPECT_EQ(Shown("modulename"), "新建2");

  // Changing only the login post writes the module.
  Type("loginpost", "user=a&pass=b");
  Ui([&] { EXPECT_TRUE(view_->Save()); });
  ASSERT_TRUE(Load(u"新建2"));
  EXPECT_EQ(U8(Load(u"新建2")->LoginPost), "user=a&pass=b");

  // A rename writes the new file and removes the old one.
  Type("modulename", "abc");
  Type("articleok", "成功|OK||");
  Type("loginerror", "错误\r\n\r\n失败");
  Ui([&] { EXPECT_TRUE(view_->Save()); });
  auto abc = Load(u"abc");
  ASSERT_TRUE(abc);
  EXPECT_FALSE(Load(u"新建2"));
  EXPECT_EQ(abc->ArticleOkStr, (std::vector<std::u16string>{u"成功", u"OK"}));
  EXPECT_EQ(abc->LoginErrorStr, (std::vector<std::u16string>{u"错误", u"失败"}));
  EXPECT_EQ(U8(view_->Names().back()), "abc");

  // Refused: a name another module has, an address with a scheme of any kind, an empty name.
  said_.clear();
  Type("modulename", "新建1");
  Ui([&] { EXPECT_FALSE(view_->Save()); });
  Type("modulename", "abc");
  Type("refererlisturl", "https://site/admin/");
  Ui([&] { EXPECT_FALSE(view_->Save()); });
  Type("refererlisturl", "");
  Type("modulename", "");
  Ui([&] { EXPECT_FALSE(view_->Save()); });
  ASSERT_EQ(said_.size(), 3u);
  EXPECT_EQ(said_[0], "已经存在相同名称的模块，请修改模块名称！");
  EXPECT_EQ(said_[1], "所有地址只填写网站地址后的后缀,不得以http://开头");
  EXPECT_EQ(said_[2], "网站代码/模块名称禁止为空");
  EXPECT_TRUE(Load(u"abc"));
  EXPECT_TRUE(Load(u"新建1"));

  // Save as: "abc" with "abc1" there becomes "abc2".
  Type("modulename", "abc");
  Ui([&] { view_->SaveAsModule(); });  // the page holds the stored module again
  EXPECT_EQ(U8(view_->Names().back()), "abc1");
  Type("modulename", "abc");
  answers_ = {0};  // the question about the changed name: not written, the copy takes it
  Ui([&] { view_->SaveAsModule(); });
  EXPECT_EQ(U8(view_->Names().back()), "abc2");
  ASSERT_TRUE(Load(u"abc2"));
  EXPECT_EQ(U8(Load(u"abc2")->LoginPost), "user=a&pass=b");
}

TEST_F(ModuleManager, CancelBeforeNewKeepsTheStoredModuleAndUnreadableCountsAsChanged) {
  Open(true);
  Ui([&] { view_->AddModule(); });
  Type("loginpost", "changed");
  answers_ = {0};  // Cancel: the changes are dropped, the new module still made
  Ui([&] { view_->AddModule(); });
  ASSERT_FALSE(said_.empty());
  EXPECT_NE(said_.back().find("您已经更改当前模块数据"), std::string::npos);
  EXPECT_EQ(U8(Load(u"新建1")->LoginPost), "");
  EXPECT_EQ(U8(view_->Names().back()), "新建2");

  // A module file that cannot be read: what the page shows is not dropped by a switch.
  {
    std::ofstream(File("broken")) << "not a module";
  }
  Ui([&] { view_->OnDocumentComplete(u""); });  // the list read again
  const auto& names = view_->Names();
  const int broken = static_cast<int>(std::find(names.begin(), names.end(), u"broken") - names.begin());
  Ui([&] { view_->SwitchModule(broken); });
  EXPECT_EQ(Shown("modulename"), "broken");
  Type("loginurl", "login.php");
  said_.clear();
  answers_ = {1};
  Ui([&] { view_->SwitchModule(broken == 0 ? 1 : 0); });
  ASSERT_EQ(said_.size(), 1u);
  auto repaired = Load(u"broken");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(U8(repaired->LoginUrl), "login.php");
}

TEST_F(ModuleManager, RandomValuesTakeTheFirstFreeNumber) {
  Open(true);
  Ui([&] { view_->AddModule(); });
  // Two entries, the first deleted, one more: it may not repeat the second's name.
  for (int i = 0; i < 2; ++i) Ui([&] { view_->DispatchEvent(rz::kEvClick, "doc", -1, {u"AddRandList", u"", u"button"}); });
  shell_->Field("randlist")["selected"] = 0;
  Ui([&] { view_->DispatchEvent(rz::kEvClick, "doc", -1, {u"DelRandList", u"", u"button"}); });
  randUrl_ = u"a#竖线转义符#b";
  Ui([&] { view_->DispatchEvent(rz::kEvClick, "doc", -1, {u"AddRandList", u"", u"button"}); });
  const auto& entries = view_->Draft().module.RandValue;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(U8(entries[0].Name), "[登录随机值2]");
  EXPECT_EQ(U8(entries[1].Name), "[登录随机值1]");
  EXPECT_EQ(shell_->Field("randlist")["options"][1][0].get<std::string>(), "[登录随机值1]|a|b|b|e");
  // Edited entries make the module changed; Save writes them.
  Ui([&] { EXPECT_TRUE(view_->HasChanges()); });
  Ui([&] { EXPECT_TRUE(view_->Save()); });
  ASSERT_EQ(Load(u"新建1")->RandValue.size(), 2u);
  Ui([&] { EXPECT_FALSE(view_->HasChanges()); });
}

TEST_F(ModuleManager, DeleteKeepsOneAndMovesToThePrevious) {
  // A folder of its own with two modules.
  for (const auto& entry : fs::directory_iterator(box_ / "Data/Module/DB")) fs::remove(entry.path());
  rz::PublishModule a, b;
  a.Name = u"a";
  b.Name = u"b";
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderDb, a));
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderDb, b));
  Open(false, u"b");
  EXPECT_EQ(view_->Current(), 1);
  answers_ = {0};  // Cancel: nothing deleted
  Ui([&] { view_->DeleteModule(); });
  EXPECT_TRUE(Load(u"b", rz::kModuleFolderDb));
  Ui([&] { view_->DeleteModule(); });
  EXPECT_FALSE(Load(u"b", rz::kModuleFolderDb));
  EXPECT_EQ(view_->Names(), (std::vector<std::u16string>{u"a"}));
  EXPECT_EQ(Shown("modulename"), "a");
  said_.clear();
  Ui([&] { view_->DeleteModule(); });
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "至少得保留一个模块！");
  EXPECT_TRUE(Load(u"a", rz::kModuleFolderDb));
  // The shipped MySQL modules show their kind.
  rz::PublishModule mysql;
  mysql.Name = u"m";
  mysql.Type = u"MySql";
  ASSERT_TRUE(rz::SaveModule(rz::kModuleFolderDb, mysql));
  Ui([&] { view_->OnDocumentComplete(u""); });
  Ui([&] { view_->SwitchModule(1); });
  EXPECT_EQ(shell_->Field("moduletype")["text"].get<std::string>(), "发布通过MySQL");
}

TEST_F(ModuleManager, AFolderThatCannotBeWrittenKeepsTheOldFileAndSaysSo) {
  Open(true);
  Ui([&] { view_->AddModule(); });
  Type("loginpost", "first");
  Ui([&] { ASSERT_TRUE(view_->Save()); });
  ASSERT_TRUE(Load(u"新建1"));  // now stored as "新建1.module"
  const std::string before = [&] {
    std::ifstream in(File("新建1"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  said_.clear();
  {
    ReadOnlyFolder locked(box_ / "Data/Module/POST");
    if (!locked.Works()) GTEST_SKIP() << "cannot make a folder read-only here";
    // A rename and a plain save both fail: told, the old file as it was, the list unchanged.
    Type("modulename", "renamed");
    Ui([&] { EXPECT_FALSE(view_->Save()); });
    Type("modulename", "新建1");
    Type("loginpost", "second");
    Ui([&] { EXPECT_FALSE(view_->Save()); });
    Ui([&] { view_->DeleteModule(); });
  }
  ASSERT_EQ(said_.size(), 4u);  // two failed saves, the delete question, the failed delete
  EXPECT_NE(said_[0].find("保存失败"), std::string::npos) << said_[0];
  EXPECT_NE(said_[1].find("保存失败"), std::string::npos);
  EXPECT_NE(said_[3].find("删除失败"), std::string::npos);
  std::ifstream in(File("新建1"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_FALSE(fs::exists(File("renamed")));
  EXPECT_EQ(U8(view_->Names().back()), "新建1");
  // The page still holds the edit: it counts as changed and can be saved now.
  Ui([&] { EXPECT_TRUE(view_->HasChanges()); });
  Ui([&] { EXPECT_TRUE(view_->Save()); });
  EXPECT_EQ(U8(Load(u"新建1")->LoginPost), "second");
}

}  // namespace
