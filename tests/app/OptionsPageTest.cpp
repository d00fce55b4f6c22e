// The options page as a form: its five values go to the page in one message and come back in
// one; a save either writes every value to User/Cfg.xml and the program's settings, or
// changes nothing (refused values, a page that lacks a field, a file that cannot be written).
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "LoopbackShell.h"
#include "Sandbox.h"
#include "app/LogView.h"
#include "app/MainFrame.h"
#include "foundation/Text.h"
#include "store/Settings.h"

namespace {

struct Stored {
  int repeats, jobs, origType, closeLogView;
  std::u16string userAgent;
  bool operator==(const Stored&) const = default;
};

Stored Of(const rz::AppSettings& s) {
  return {s.MaxRepeatCount, s.MaxJobCount, s.OrigType, s.CloseLogView, s.UserAgent};
}

Stored InFile() {
  rz::AppSettings s;
  rz::LoadSettings(s);
  return Of(s);
}

}  // namespace

TEST(OptionsPage, ASaveWritesEveryValueOrChangesNothing) {
  rztest::Sandbox box;
  const rz::AppSettings keep = rz::GlobalSettings();
  rz::CUiLoop loop;
  loop.Start();
  {
    rz::CPageHost host(loop);
    rz::CMainFrame frame(host);
    std::unique_ptr<rz::COptionView> view;
    loop.Send([&] {
      frame.Create();
      rz::GlobalSettings() = rz::AppSettings{};
      rz::GlobalSettings().MaxRepeatCount = 20;
      rz::GlobalSettings().MaxJobCount = 1;
      ASSERT_TRUE(rz::SaveSettings(rz::GlobalSettings()));
      view = std::make_unique<rz::COptionView>(host, frame.Child());
      host.OpenPage(*view, {{"place", "tab"}});
    });
    auto shell = rztest::LoopbackShell::Connect(host);
    loop.Send([] {});
    shell->Ready(view->PageId(), "/Html/OptionView.html");
    loop.Send([] {});
    // Filled from the settings in one message: the empty user agent shows the built-in one.
    EXPECT_EQ(shell->Field("maxRepeatCount"), "20");
    EXPECT_EQ(shell->Field("maxJobCount"), "1");
    EXPECT_EQ(shell->Field("userAgent"), pcutil::Utf16ToUtf8(rz::kDefaultUserAgent));
    EXPECT_EQ(shell->Field("closelogview"), 0);

    const Stored before = Of(rz::GlobalSettings());
    ASSERT_EQ(InFile(), before);
    const auto cfg = box / "User/Cfg.xml";
    const auto aside = box / "User/Cfg.aside";
    struct Case {
      const char* why;
      std::function<void()> change;
      std::function<void()> undo;
    } refused[] = {
        {"a negative job count and letters as the repeat count",
         [&] {
           shell->Field("maxJobCount") = "-5";
           shell->Field("maxRepeatCount") = "abc";
         },
         [] {}},
        {"a user agent with a line break", [&] { shell->Field("userAgent") = "A\r\nX-Evil: 1"; }, [] {}},
        {"a field the page lacks", [&] { shell->Drop("closelogview"); }, [&] { shell->Restore("closelogview"); }},
        {"a settings file that cannot be written",
         [&] {
           // A folder where the file should be: nothing can replace it.
           std::filesystem::rename(cfg, aside);
           std::filesystem::create_directories(cfg / "inside");
         },
         [&] {
           std::filesystem::remove_all(cfg);
           std::filesystem::rename(aside, cfg);
         }},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.why);
      loop.Send([&] {
        rz::OptionTexts texts = rz::OptionTextsOf(rz::GlobalSettings());
        rz::LoadForm(*view, u"options", rz::OptionForm(), texts);
      });
      // Acceptable changes next to the refused one are not saved either.
      shell->Field("maxJobCount") = "3";
      shell->Field("closelogview") = 1;
      shell->Field("origType") = 1;
      c.change();
      bool saved = true;
      loop.Send([&] { saved = view->Save(); });
      c.undo();
      EXPECT_FALSE(saved);
      EXPECT_EQ(Of(rz::GlobalSettings()), before) << "the program's settings changed";
      EXPECT_EQ(InFile(), before) << "the settings file changed";
    }

    // Every value of the page saved at once.
    loop.Send([&] {
      rz::OptionTexts texts = rz::OptionTextsOf(rz::GlobalSettings());
      rz::LoadForm(*view, u"options", rz::OptionForm(), texts);
    });
    shell->Field("maxRepeatCount") = " 300 ";
    shell->Field("maxJobCount") = "4";
    shell->Field("userAgent") = "TestAgent/1.0";
    shell->Field("origType") = 1;
    shell->Field("closelogview") = 1;
    bool saved = false;
    loop.Send([&] { saved = view->Save(); });
    EXPECT_TRUE(saved);
    const Stored after{300, 4, 1, 1, u"TestAgent/1.0"};
    EXPECT_EQ(Of(rz::GlobalSettings()), after);
    EXPECT_EQ(InFile(), after);

    loop.Send([&] { view.reset(); });
    loop.Quit();
    loop.Join();
  }
  rz::GlobalSettings() = keep;
}
